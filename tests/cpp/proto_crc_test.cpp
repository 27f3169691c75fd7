#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/crc16.hpp"

namespace orvia {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The CRC as polynomial division, one message bit at a time: bits go in as they are sent (least
// significant first), through a most-significant-first register with x^16 + x^15 + x^2 + 1, and
// the remainder comes out bit-reversed. Written against the definition, not the tables' shape.
struct BitwiseCrc {
    std::uint16_t reg = 0xFFFF;

    void add(std::uint8_t byte) {
        for (int bit = 0; bit < 8; ++bit) {
            const bool top = ((reg >> 15) ^ (byte >> bit)) & 1u;
            reg = static_cast<std::uint16_t>(reg << 1);
            if (top) reg ^= 0x8005;
        }
    }
    std::uint16_t value() const {
        std::uint16_t out = 0;
        for (int bit = 0; bit < 16; ++bit)
            out |= static_cast<std::uint16_t>(((reg >> bit) & 1u) << (15 - bit));
        return out;
    }
};

std::uint16_t crc_bitwise(std::span<const std::uint8_t> bytes) {
    BitwiseCrc crc;
    for (std::uint8_t b : bytes)
        crc.add(b);
    return crc.value();
}

Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

using CrcFn = std::uint16_t (*)(std::span<const std::uint8_t>);

struct Kernel {
    std::string name;
    CrcFn crc;
    bool available;
};

void PrintTo(const Kernel& kernel, std::ostream* out) {
    *out << kernel.name;
}

std::vector<Kernel> kernels() {
    std::vector<Kernel> out{{"dispatched", &proto::crc16_modbus, true},
                            {"table", &proto::detail::crc16_table, true}};
#if ORVIA_CRC16_CLMUL
    out.push_back({"clmul", &proto::detail::crc16_clmul, proto::detail::crc16_clmul_supported()});
#else
    out.push_back({"clmul", nullptr, false});
#endif
    return out;
}

class ProtoCrcKernel : public ::testing::TestWithParam<Kernel> {
  protected:
    void SetUp() override {
        if (!GetParam().available) GTEST_SKIP() << "this CPU lacks carry-less multiply";
    }
    std::uint16_t crc(std::span<const std::uint8_t> bytes) const { return GetParam().crc(bytes); }
};

TEST_P(ProtoCrcKernel, CheckValue) {
    const std::string_view check = "123456789";
    EXPECT_EQ(crc(Bytes(check.begin(), check.end())), 0x4B37);
    EXPECT_EQ(crc({}), 0xFFFF);
}

// Every length through the 16-byte blocks, the 64-byte lanes and the 0..15-byte tail, at every
// start offset within a 16-byte load.
TEST_P(ProtoCrcKernel, MatchesBitwiseAtEveryLengthAndOffset) {
    constexpr std::size_t kMaxLength = 1100;
    constexpr std::size_t kOffsets = 16;
    const Bytes data = random_bytes(kMaxLength + kOffsets, 11);
    for (std::size_t offset = 0; offset < kOffsets; ++offset) {
        BitwiseCrc expected;
        for (std::size_t length = 0; length <= kMaxLength; ++length) {
            const auto slice = std::span(data).subspan(offset, length);
            ASSERT_EQ(crc(slice), expected.value()) << "offset " << offset << " length " << length;
            if (length < kMaxLength) expected.add(data[offset + length]);
        }
    }
}

// Uniform buffers: all zeros keep only the initial value moving through the folds; all ones
// cancel it in the first two bytes, leaving a zero register.
TEST_P(ProtoCrcKernel, MatchesBitwiseOnUniformBuffers) {
    for (const std::uint8_t fill : {0x00, 0xFF}) {
        const Bytes data(1100, fill);
        BitwiseCrc expected;
        for (std::size_t length = 0; length <= data.size(); ++length) {
            ASSERT_EQ(crc(std::span(data).first(length)), expected.value())
                << "fill " << int{fill} << " length " << length;
            if (length < data.size()) expected.add(fill);
        }
    }
}

// The largest frames: a 65535-byte payload with its 11-byte header, and 64 KiB.
TEST_P(ProtoCrcKernel, MatchesBitwiseOnLargestFrames) {
    struct Case {
        Bytes data;
        std::size_t offset, length;
    };
    const Case cases[] = {
        {random_bytes(65536, 1), 0, 65536},       {random_bytes(65546 + 3, 2), 3, 65546},
        {random_bytes(65536 + 15, 3), 15, 65536}, {Bytes(65536, 0x00), 0, 65536},
        {Bytes(65536 + 7, 0xFF), 7, 65536},
    };
    for (const Case& c : cases) {
        const auto slice = std::span(c.data).subspan(c.offset, c.length);
        EXPECT_EQ(crc(slice), crc_bitwise(slice))
            << "offset " << c.offset << " length " << c.length;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ProtoCrcKernel, ::testing::ValuesIn(kernels()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvia
