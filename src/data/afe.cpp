#include "data/afe.hpp"

#include "log/log.hpp"

namespace orvia::data {
namespace {

constexpr std::string_view kTarget = "orvia_sdk::data_handler::afe_handler";

// 2^-24: one code of the 24-bit converter relative to its full span.
constexpr double kCodeFraction = 5.960464477539063e-08;
constexpr double kFullScaleVolts = 9.0;

constexpr std::array<double, 8> kGainTable = {6.0, 1.0, 2.0, 4.0, 6.0, 8.0, 12.0, 24.0};

// Byte offset of output value i: group i + 1 + (i div 8), skipping each chip's status word.
constexpr std::size_t sample_offset(std::size_t i) {
    return 3 * (i + 1 + i / 8);
}

}  // namespace

double afe_gain(std::uint32_t gain_index) {
    return gain_index < kGainTable.size() ? kGainTable[gain_index] : 6.0;
}

double afe_scale(std::uint32_t gain_index) {
    return ((kFullScaleVolts / afe_gain(gain_index)) * kCodeFraction) * 1000000.0;
}

bool convert_afe_block_into(std::span<const std::uint8_t> block, std::uint32_t gain_index,
                            std::span<float, AFE_CHANNELS> out) {
    if (block.size() != AFE_BLOCK_LEN) return false;
    const double scale = afe_scale(gain_index);
    for (std::size_t i = 0; i < AFE_CHANNELS; ++i) {
        const std::uint8_t* p = block.data() + sample_offset(i);
        std::int32_t code = (std::int32_t{p[0]} << 16) | (std::int32_t{p[1]} << 8) | p[2];
        if (code & 0x800000) code -= 0x1000000;
        out[i] = static_cast<float>(static_cast<double>(code) * scale);
    }
    return true;
}

std::vector<float> convert_afe_block(std::span<const std::uint8_t> block,
                                     std::uint32_t gain_index) {
    std::vector<float> values(AFE_CHANNELS);
    if (!convert_afe_block_into(block, gain_index, std::span<float, AFE_CHANNELS>(values))) {
        log::error(kTarget, "Invalid EEG data length: {}, expected {}", block.size(),
                   AFE_BLOCK_LEN);
        return {};
    }
    return values;
}

}  // namespace orvia::data
