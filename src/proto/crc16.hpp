// CRC-16/MODBUS, the check value that closes every frame: reflected polynomial 0xA001 (0x8005),
// initial value 0xFFFF, no final XOR.
#pragma once

#include <cstdint>
#include <span>

namespace orvia::proto {

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes);

}  // namespace orvia::proto
