#include "proto/crc16.hpp"

#include <array>
#include <cstddef>

namespace orvia::proto {
namespace {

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

}  // namespace orvia::proto
