// Raw frames for parser tests, built independently of the encoders: any variant's header, any
// module pair, optionally a broken CRC.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "proto/enums.hpp"
#include "proto/frame_builder.hpp"

namespace orvia::testing {

using ByteVec = std::vector<std::uint8_t>;

// Lays out the prefix, a two-byte payload length, zero padding up to the variant's header length,
// the payload and a CRC over everything before it.
inline ByteVec raw_frame(proto::MsgType type, std::uint8_t source, std::uint8_t destination,
                         std::span<const std::uint8_t> payload, bool break_crc = false) {
    const auto& info = proto::msg_type_info(type);
    ByteVec frame(info.prefix.begin(), info.prefix.end());
    frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    // Low byte first: 300 payload bytes give 0x2C, 0x01. Two bytes hold at most 65535, so longer
    // payloads do not fit the field.
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    if (frame.size() < info.header_length) frame.resize(info.header_length, 0);
    // The module pair is written only if the header has at least three bytes beyond the length
    // field. It takes the first two of the last three, and the final header byte stays zero.
    if (info.header_length >= info.prefix.size() + 5) {
        frame[info.header_length - 3] = source;
        frame[info.header_length - 2] = destination;
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::uint16_t crc = proto::crc16_modbus(frame);
    // Flips one bit after the calculation, so the CRC is certain to differ; only the frame's last
    // byte changes.
    if (break_crc) crc ^= 0x0100;
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// An Orvia frame from the main controller to the host.
inline ByteVec mcu_frame(std::span<const std::uint8_t> payload, bool break_crc = false) {
    return raw_frame(proto::MsgType::Orvia, 0, 2, payload, break_crc);
}

inline ByteVec concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    ByteVec out;
    for (auto part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline ByteVec bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace orvia::testing
