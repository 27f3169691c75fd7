#include "data/afe.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvia::data {
namespace {

constexpr std::string_view kTarget = log::target::afe;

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

namespace detail {

void convert_afe_codes_portable(const std::uint8_t* block, double scale, float* out) {
    for (std::size_t i = 0; i < AFE_CHANNELS; ++i) {
        const std::uint8_t* p = block + sample_offset(i);
        std::int32_t code = (std::int32_t{p[0]} << 16) | (std::int32_t{p[1]} << 8) | p[2];
        if (code & 0x800000) code -= 0x1000000;
        out[i] = static_cast<float>(static_cast<double>(code) * scale);
    }
}

#if defined(__x86_64__)
// Four channels per step: one byte shuffle puts each big-endian 24-bit code in the top of a
// 32-bit lane, an arithmetic shift extends its sign, and the product is formed in double and
// rounded to float as in the portable form, so that both give the same bits.
__attribute__((target("ssse3"))) void convert_afe_codes_ssse3(const std::uint8_t* block,
                                                              double scale, float* out) {
    // Each step loads the 16 bytes from its first code on; the last step's would run 4 bytes past
    // the block, so it loads the 16 bytes ending at the block's end and picks 4 bytes further.
    const __m128i order = _mm_setr_epi8(-1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9);
    const __m128i last_order =
        _mm_setr_epi8(-1, 6, 5, 4, -1, 9, 8, 7, -1, 12, 11, 10, -1, 15, 14, 13);
    const __m128d factor = _mm_set1_pd(scale);
    for (std::size_t i = 0; i < AFE_CHANNELS; i += 4) {
        const bool last = i + 4 == AFE_CHANNELS;
        const std::uint8_t* first = block + sample_offset(i) - (last ? 4 : 0);
        const auto* at = reinterpret_cast<const __m128i*>(first);
        const __m128i codes =
            _mm_srai_epi32(_mm_shuffle_epi8(_mm_loadu_si128(at), last ? last_order : order), 8);
        const __m128d low = _mm_mul_pd(_mm_cvtepi32_pd(codes), factor);
        const __m128d high = _mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(codes, codes)), factor);
        _mm_storeu_ps(out + i, _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
    }
}
#endif

}  // namespace detail

bool convert_afe_block_into(std::span<const std::uint8_t> block, std::uint32_t gain_index,
                            std::span<float, AFE_CHANNELS> out) {
    if (block.size() != AFE_BLOCK_LEN) return false;
    const double scale = afe_scale(gain_index);
#if defined(__x86_64__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) {
        detail::convert_afe_codes_ssse3(block.data(), scale, out.data());
        return true;
    }
#endif
    detail::convert_afe_codes_portable(block.data(), scale, out.data());
    return true;
}

void log_invalid_afe_block(std::size_t size) {
    if (log::admit_here(log::Level::Error, kTarget, "Invalid EEG data length")) {
        log::error(kTarget, "Invalid EEG data length: {}, expected {}", size, AFE_BLOCK_LEN);
    }
}

std::vector<float> convert_afe_block(std::span<const std::uint8_t> block,
                                     std::uint32_t gain_index) {
    std::vector<float> values(AFE_CHANNELS);
    if (!convert_afe_block_into(block, gain_index, std::span<float, AFE_CHANNELS>(values))) {
        log_invalid_afe_block(block.size());
        return {};
    }
    return values;
}

}  // namespace orvia::data
