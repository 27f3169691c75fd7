/*
 * Builds outgoing frames in wire order, closing each with a CRC over the bytes already written.
 * The leading bytes come from a template that is filled from the variant table on first use and
 * then shared. The message-id counter stands apart: framing neither reads nor advances it.
 */
#include "proto/frame_builder.hpp"

#include "common/leaked.hpp"
#include "log/bytes.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvia::proto {
namespace {

constexpr std::string_view kTarget = log::target::frame_builder;

HeaderTemplate make_header_template() {
    HeaderTemplate header;
    const auto& info = msg_type_info(header.builder_type);
    // The prefix already holds the version and project id bytes, so build_frame does not write
    // them separately.
    header.header_prefix.assign(info.prefix.begin(), info.prefix.end());
    log::debug(kTarget,
               "BuilderType: {}, Project ID: 0x{:02X}, Header version: {}, header_prefix: {}",
               info.name, static_cast<unsigned>(header.builder_type), header.header_version,
               log::hex_list_upper(header.header_prefix));
    return header;
}

}  // namespace

const HeaderTemplate& header_template() {
    // Initialisation of a local static runs once, even when several threads make the first call
    // together.
    static const auto& instance = leaked(make_header_template);
    return instance;
}

Result<std::vector<std::uint8_t>> build_frame(std::span<const std::uint8_t> payload,
                                              OrviaModuleId destination) {
    // Must come before the cast to 16 bits, which would turn a length of 65536 into 0.
    if (payload.size() > kMaxPayloadLength) {
        return Error{fmt::format("payload of {} bytes exceeds the frame limit of {} bytes",
                                 payload.size(), kMaxPayloadLength)};
    }
    const HeaderTemplate& header = header_template();
    std::vector<std::uint8_t> frame;
    // With the 6-byte prefix this is the payload plus 13, the final size, so the appends below do
    // not reallocate.
    frame.reserve(header.header_prefix.size() + 2 + 3 + payload.size() + 2);
    frame.insert(frame.end(), header.header_prefix.begin(), header.header_prefix.end());
    const auto length = static_cast<std::uint16_t>(payload.size());
    // Low byte first: 300 (0x012C) goes out as 2C 01.
    frame.push_back(static_cast<std::uint8_t>(length & 0xFFu));
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    if (header.header_version == 2) {
        frame.push_back(static_cast<std::uint8_t>(OrviaModuleId::APP));
        frame.push_back(static_cast<std::uint8_t>(destination));
        frame.push_back(header.reserved);
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Taken before the CRC's own bytes are appended, so it covers exactly the header and payload.
    const std::uint16_t crc = crc16_modbus(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFFu));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

std::atomic<std::uint32_t>& msg_id_counter() {
    static std::atomic<std::uint32_t> counter{1};
    return counter;
}

std::uint32_t take_msg_id() {
    // A separate load and store could give two threads the same id.
    return msg_id_counter().fetch_add(1, std::memory_order_seq_cst);
}

}  // namespace orvia::proto
