#include "proto/msg_builder.hpp"

#include <array>

#include "log/bytes.hpp"
#include "log/log.hpp"

namespace orvia::proto {
namespace {

constexpr std::string_view kTarget = "orvia_sdk::proto::msg_builder";

// Slicing-by-8 tables: kCrcTable[0] is the classic byte table (entry i is the CRC of byte i);
// kCrcTable[k][i] is the CRC of byte i followed by k zero bytes.
constexpr auto kCrcTable = [] {
    std::array<std::array<std::uint16_t, 256>, 8> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u)
                             : static_cast<std::uint16_t>(crc >> 1);
        }
        table[0][i] = crc;
    }
    for (std::size_t k = 1; k < table.size(); ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            const std::uint16_t prev = table[k - 1][i];
            table[k][i] = static_cast<std::uint16_t>((prev >> 8) ^ table[0][prev & 0xFFu]);
        }
    }
    return table;
}();
static_assert(kCrcTable[0][1] == 0xC0C1 && kCrcTable[0][255] == 0x4040);

HeaderTemplate make_header_template() {
    HeaderTemplate header;
    const auto& info = msg_type_info(header.builder_type);
    header.header_prefix.assign(info.prefix.begin(), info.prefix.end());
    log::debug(kTarget,
               "BuilderType: {}, Project ID: 0x{:02X}, Header version: {}, header_prefix: {}",
               info.name, static_cast<unsigned>(header.builder_type), header.header_version,
               log::hex_list_upper(header.header_prefix));
    return header;
}

}  // namespace

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) {
    const auto& t = kCrcTable;
    std::uint32_t crc = 0xFFFF;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    // Eight bytes per step: the running CRC folds into the first two, the rest enter directly.
    for (; n >= 8; n -= 8, p += 8) {
        crc = t[7][(p[0] ^ crc) & 0xFFu] ^ t[6][(p[1] ^ (crc >> 8)) & 0xFFu] ^ t[5][p[2]] ^
              t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; --n, ++p)
        crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFFu];
    return static_cast<std::uint16_t>(crc);
}

const HeaderTemplate& header_template() {
    // Never destroyed: threads the process does not join (daemon threads inside a call, the run
    // time's workers) use it until the process ends, after static destructors have run.
    static const auto& instance = *new HeaderTemplate(make_header_template());
    return instance;
}

Result<std::vector<std::uint8_t>> build_frame(std::span<const std::uint8_t> payload,
                                              OrviaModuleId destination) {
    if (payload.size() > kMaxPayloadLength) {
        return Error{fmt::format("payload of {} bytes exceeds the frame limit of {} bytes",
                                 payload.size(), kMaxPayloadLength)};
    }
    const HeaderTemplate& header = header_template();
    std::vector<std::uint8_t> frame;
    frame.reserve(header.header_prefix.size() + 2 + 3 + payload.size() + 2);
    frame.insert(frame.end(), header.header_prefix.begin(), header.header_prefix.end());
    const auto length = static_cast<std::uint16_t>(payload.size());
    frame.push_back(static_cast<std::uint8_t>(length & 0xFFu));
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    if (header.header_version == 2) {
        frame.push_back(static_cast<std::uint8_t>(OrviaModuleId::APP));
        frame.push_back(static_cast<std::uint8_t>(destination));
        frame.push_back(header.reserved);
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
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
    return msg_id_counter().fetch_add(1, std::memory_order_seq_cst);
}

}  // namespace orvia::proto
