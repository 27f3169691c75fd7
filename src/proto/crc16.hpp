// CRC-16/MODBUS, the check value that closes every frame: reflected polynomial 0xA001 (0x8005),
// initial value 0xFFFF, no final XOR.
#pragma once

#include <cstdint>
#include <span>

#if defined(__x86_64__)
#define ORVIA_CRC16_CLMUL 1
#else
#define ORVIA_CRC16_CLMUL 0
#endif

namespace orvia::proto {

// Picks the fastest kernel this CPU runs for the length (chosen once per process).
std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes);

// The kernels behind crc16_modbus, callable one by one so that each can be checked on its own.
namespace detail {

// Slicing-by-8 tables: any length, any CPU.
std::uint16_t crc16_table(std::span<const std::uint8_t> bytes);

#if ORVIA_CRC16_CLMUL
// True when the CPU has carry-less multiply (PCLMULQDQ) and SSE4.1.
bool crc16_clmul_supported();
// Folds whole 16-byte blocks with carry-less multiplies, the last 0..15 bytes through the
// tables. Any length; call only where crc16_clmul_supported().
std::uint16_t crc16_clmul(std::span<const std::uint8_t> bytes);
#endif

}  // namespace detail
}  // namespace orvia::proto
