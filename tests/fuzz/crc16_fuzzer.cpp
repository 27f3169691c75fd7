// Fuzzes the CRC kernels against each other and against the bit-at-a-time definition.
//
// Input: the data. Every suffix starting at offsets 0..15 (every alignment of a 16-byte load) must
// give the same CRC through the dispatched function, the table kernel, the carry-less-multiply
// kernel where the CPU has it, and a bitwise loop.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "proto/crc16.hpp"

namespace {

using namespace orvia;

using fuzz::check;

// One message bit per step, least significant bit of each byte first, through the reflected
// register.
std::uint16_t crc_bitwise(std::span<const std::uint8_t> bytes) {
    unsigned crc = 0xFFFF;
    for (std::size_t bit = 0; bit < 8 * bytes.size(); ++bit) {
        const unsigned in = (bytes[bit / 8] >> (bit % 8)) & 1u;
        crc = ((crc ^ in) & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    }
    return static_cast<std::uint16_t>(crc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#if ORVIA_CRC16_CLMUL
    static const bool clmul = proto::detail::crc16_clmul_supported();
#endif
    const std::span<const std::uint8_t> input(data, size);
    for (std::size_t offset = 0; offset < 16 && offset <= size; ++offset) {
        const auto bytes = input.subspan(offset);
        const std::uint16_t expected = crc_bitwise(bytes);
        check(proto::crc16_modbus(bytes) == expected);
        check(proto::detail::crc16_table(bytes) == expected);
#if ORVIA_CRC16_CLMUL
        if (clmul) check(proto::detail::crc16_clmul(bytes) == expected);
#endif
    }
    return 0;
}
