/*
 * Pins how a 108-byte block of front-end samples becomes 32 floats, and how the buffer sizes are
 * stored. A block is 36 big-endian 24-bit words: four groups of one status word and eight channel
 * words. The tests place known codes in such blocks and compare the results with fixed values,
 * with the gain formula and, on x86-64, between the portable and SSSE3 forms. The configuration
 * test changes process-wide sizes and puts the defaults back at its end.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "data/afe.hpp"
#include "data/config.hpp"
#include "support/data_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvia::data {
namespace {

using testing::LogCapture;

// Counts the words before output 10: ten channels, the first status word and 10 / 8 = 1 more, so
// 12 words, or byte 36.
constexpr std::size_t kChip2Channel3Offset = 3 * (10 + 1 + 10 / 8);  // output value 10

std::vector<std::uint8_t> block_with(std::size_t offset, std::array<std::uint8_t, 3> bytes) {
    std::vector<std::uint8_t> block(AFE_BLOCK_LEN, 0);
    std::copy(bytes.begin(), bytes.end(), block.begin() + static_cast<std::ptrdiff_t>(offset));
    return block;
}

TEST(DataAfe, ZeroBlockGivesZeros) {
    EXPECT_EQ(convert_afe_block(std::vector<std::uint8_t>(108, 0), 4),
              std::vector<float>(32, 0.0f));
}

TEST(DataAfe, SignedCodesAndGains) {
    struct Case {
        std::array<std::uint8_t, 3> bytes;
        std::uint32_t gain_index;
        float expected;
    };
    // Bytes 80 00 00 are code -8388608. At index 4, which is gain 6, one step is 9 / 6 / 2^24 V,
    // about 0.0894 microvolts, which gives -750000; gain 1 makes it six times as large.
    const Case cases[] = {
        {{0x80, 0x00, 0x00}, 4, -750000.0f},
        {{0x80, 0x00, 0x00}, 1, -4500000.0f},
        {{0x00, 0x00, 0x01}, 4, static_cast<float>(0.08940696716308594)},
        {{0x7f, 0xff, 0xff},
         7,
         static_cast<float>(8388607 * (9.0 / 24 * 5.960464477539063e-08) * 1e6)},
        {{0xff, 0xff, 0xff}, 0, static_cast<float>(-0.08940696716308594)},  // index 0 -> gain 6
        {{0xff, 0xff, 0xff}, 9, static_cast<float>(-0.08940696716308594)},  // out of table -> 6
    };
    for (const auto& c : cases) {
        const auto values =
            convert_afe_block(block_with(kChip2Channel3Offset, c.bytes), c.gain_index);
        ASSERT_EQ(values.size(), 32u);
        EXPECT_EQ(values[10], c.expected) << "gain index " << c.gain_index;
        for (std::size_t i = 0; i < 32; ++i) {
            if (i != 10) {
                EXPECT_EQ(values[i], 0.0f);
            }
        }
    }
}

// Every gain setting over the code's whole range, against the front end's own formula: its 9 V
// full-scale span divided by the gain and by the 2^24 codes of a 24-bit converter.
TEST(DataAfe, EveryGainOverTheWholeCodeRange) {
    constexpr double kSpanVolts = 9.0;
    constexpr double kCodes = 16777216.0;  // 2^24
    struct Setting {
        std::uint32_t gain_index;
        double gain;
    };
    const Setting settings[] = {{1, 1}, {2, 2}, {3, 4}, {4, 6}, {5, 8}, {6, 12}, {7, 24},
                                // no gain set, and indices past the last one: gain 6
                                {0, 6}, {8, 6}, {255, 6}, {0xFFFFFFFF, 6}};
    const std::int32_t codes[] = {0, 1, -1, 8388607, -8388608};  // zero, one step, full scale
    // Channels cycle through the five codes: channel 0 gets 0, channel 4 gets -8388608 and channel
    // 5 gets 0 again, so one block covers them all.
    const auto code_of = [&](std::size_t channel) { return codes[channel % std::size(codes)]; };
    const auto block = testing::afe_block(code_of);
    for (const auto& s : settings) {
        const auto values = convert_afe_block(block, s.gain_index);
        ASSERT_EQ(values.size(), AFE_CHANNELS);
        for (std::size_t i = 0; i < AFE_CHANNELS; ++i) {
            const std::int32_t code = code_of(i);
            const double volts = code * (kSpanVolts / s.gain) / kCodes;
            // Allows a few float steps of difference, because this formula multiplies and divides
            // in its own order and may round differently.
            EXPECT_FLOAT_EQ(values[i], static_cast<float>(volts * 1e6))
                << "gain index " << s.gain_index << ", code " << code;
        }
    }
}

TEST(DataAfe, ChannelLayoutSkipsStatusWords) {
    std::vector<std::uint8_t> block(AFE_BLOCK_LEN);
    // Only the low byte of each word is set, so word g holds code g and a result tells which word
    // it was read from.
    for (std::size_t g = 0; g < 36; ++g)
        block[3 * g + 2] = static_cast<std::uint8_t>(g);
    const auto values = convert_afe_block(block, 1);
    const double scale = afe_scale(1);
    for (std::size_t i = 0; i < 32; ++i) {
        // Output 7 comes from word 8, but output 8 from word 10, since word 9 is a status word.
        EXPECT_EQ(values[i], static_cast<float>(static_cast<double>(i + 1 + i / 8) * scale));
    }
    // Status words do not reach any output.
    for (std::size_t status : {0u, 27u, 54u, 81u}) {
        // Status words start 27 bytes apart: nine words of three bytes.
        auto changed = block;
        changed[status] = changed[status + 1] = changed[status + 2] = 0xAB;
        EXPECT_EQ(convert_afe_block(changed, 1), values);
    }
}

#if defined(__x86_64__)
// The vector form gives the portable form's bits for every gain, on random blocks and on the
// extreme codes of every channel.
TEST(DataAfe, VectorFormMatchesThePortableForm) {
    if (!__builtin_cpu_supports("ssse3")) GTEST_SKIP() << "no SSSE3";
    std::mt19937 rng(3);
    std::vector<std::array<std::uint8_t, AFE_BLOCK_LEN>> blocks(200);
    for (auto& block : blocks) {
        for (auto& byte : block)
            byte = static_cast<std::uint8_t>(rng());
    }
    // The repeated bytes give codes 0, 8355711, -8355712 and -1, so both values of the sign bit
    // occur.
    for (std::uint8_t fill : {0x00, 0x7F, 0x80, 0xFF}) {
        blocks.emplace_back().fill(fill);
    }
    for (std::uint32_t gain_index = 0; gain_index < 9; ++gain_index) {
        for (const auto& block : blocks) {
            std::array<float, AFE_CHANNELS> portable{}, vector{};
            detail::convert_afe_codes_portable(block.data(), afe_scale(gain_index),
                                               portable.data());
            detail::convert_afe_codes_ssse3(block.data(), afe_scale(gain_index), vector.data());
            // Comparing bytes is stricter than ==, which would accept -0.0 for 0.0.
            ASSERT_EQ(std::memcmp(portable.data(), vector.data(), sizeof portable), 0)
                << "gain index " << gain_index;
        }
    }
}
#endif

TEST(DataAfe, WrongLengthIsRefusedWithOneErrorLine) {
    for (std::size_t len : {0u, 107u, 109u}) {
        LogCapture capture;
        EXPECT_TRUE(convert_afe_block(std::vector<std::uint8_t>(len, 1), 4).empty());
        EXPECT_EQ(capture.messages(log::Level::Error, "orvia_sdk::data_handler::afe_handler"),
                  std::vector<std::string>{
                      fmt::format("Invalid EEG data length: {}, expected 108", len)});
    }
}

TEST(DataConfig, SetCfgStoresSizesAndRefusesZero) {
    LogCapture capture;
    ASSERT_TRUE(set_cfg(500, 50, 125).ok());
    EXPECT_EQ(capture.messages(log::Level::Info, "orvia_sdk::orvia::data"),
              std::vector<std::string>{"Setting buffer config: EEG=500, IMU=50, IMP=125"});
    EXPECT_EQ(EEG_BUFFER_LEN().get(), 500u);
    EXPECT_EQ(IMU_BUFFER_LEN().get(), 50u);
    EXPECT_EQ(IMP_WIN_LEN().get(), 125u);

    capture.clear();
    // Each triple has a single zero, so each argument is checked by itself.
    for (auto [e, i, p] : {std::tuple{0, 1, 1}, {1, 0, 1}, {1, 1, 0}}) {
        const auto status = set_cfg(e, i, p);
        ASSERT_FALSE(status.ok());
        EXPECT_NE(status.error().message.find("must be at least 1"), std::string::npos);
    }
    EXPECT_TRUE(capture.records().empty());
    // A refusal stores nothing: the valid 1s passed beside the zero have not replaced the earlier
    // sizes.
    EXPECT_EQ(EEG_BUFFER_LEN().get(), 500u);
    EXPECT_EQ(IMU_BUFFER_LEN().get(), 50u);
    EXPECT_EQ(IMP_WIN_LEN().get(), 125u);
    // The sizes outlive this test, so the defaults go back for tests that run later in the
    // process.
    ASSERT_TRUE(set_cfg(DEFAULT_EEG_BUFFER_LEN, DEFAULT_IMU_BUFFER_LEN, DEFAULT_IMP_WIN_LEN).ok());
}

}  // namespace
}  // namespace orvia::data
