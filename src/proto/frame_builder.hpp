// Frame assembly shared by every command the host sends: the process-wide header template, frame
// building and the message-id counter. The CRC that closes a frame lives in crc16.hpp.
//
// Frame layout: "VLDR", header version 2, project id 11, payload length (u16 LE), source module,
// destination module, reserved byte 0, payload, CRC-16/MODBUS of all preceding bytes (u16 LE).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "proto/crc16.hpp"
#include "proto/enums.hpp"

namespace orvia::proto {

// The largest payload the 16-bit length field can express.
inline constexpr std::size_t kMaxPayloadLength = 0xFFFF;
// Bytes of a frame around its payload: 11 header bytes and the 2-byte CRC.
inline constexpr std::size_t kFrameOverhead = 13;

// Built once per process on first use, never changed.
struct HeaderTemplate {
    std::vector<std::uint8_t> header_prefix;  // "VLDR", header version, project id
    MsgType builder_type = MsgType::Orvia;
    std::uint8_t header_version = 2;
    std::uint8_t reserved = 0;
};

const HeaderTemplate& header_template();

// One frame from `APP` to `destination` around `payload`. A payload longer than 65535 bytes
// cannot be framed and is refused.
Result<std::vector<std::uint8_t>> build_frame(std::span<const std::uint8_t> payload,
                                              OrviaModuleId destination);

// Process-wide message-id counter, first value 1; wraps from 4294967295 to 0.
std::atomic<std::uint32_t>& msg_id_counter();
// Takes the counter's current value and advances it in one atomic step.
std::uint32_t take_msg_id();

}  // namespace orvia::proto
