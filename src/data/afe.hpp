// Front-end (AFE) sample blocks: four chips of 27 bytes, each a 3-byte status word and eight
// 24-bit big-endian two's-complement channel samples; conversion to 32 microvolt values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvia::data {

inline constexpr std::size_t AFE_BLOCK_LEN = 108;
inline constexpr std::size_t AFE_CHANNELS = 32;

// Amplifier gain of a gain index (`EegGain` code): 1..7 -> 1, 2, 4, 6, 8, 12, 24; any other -> 6.
double afe_gain(std::uint32_t gain_index);

// Microvolts per code at a gain index.
double afe_scale(std::uint32_t gain_index);

// Converts one 108-byte block into `out`; false (and `out` untouched) for any other length.
// Logs nothing: the hot path of the EEG stream uses it directly.
bool convert_afe_block_into(std::span<const std::uint8_t> block, std::uint32_t gain_index,
                            std::span<float, AFE_CHANNELS> out);

// The ERROR line of `convert_afe_block` for a block of `size` bytes, which is not a front-end
// block; one per block, limited with the stream's other lines (`log::admit_here`).
void log_invalid_afe_block(std::size_t size);

namespace detail {
// The two forms of the conversion of one 108-byte block; the SSSE3 one exists on x86-64 only and
// needs a processor that has SSSE3.
void convert_afe_codes_portable(const std::uint8_t* block, double scale, float* out);
#if defined(__x86_64__)
void convert_afe_codes_ssse3(const std::uint8_t* block, double scale, float* out);
#endif
}  // namespace detail

// 32 microvolt values in channel order, or an empty list (after the ERROR line of
// `log_invalid_afe_block`) for a block that is not 108 bytes long.
std::vector<float> convert_afe_block(std::span<const std::uint8_t> block, std::uint32_t gain_index);

}  // namespace orvia::data
