// Renderings of byte strings used in log lines: "[0A, FF]", "[0a, ff]" and "[10, 255]". A string
// longer than `shown` bytes shows its first `shown` bytes and its total length,
// "[0A, FF, ...] (1000 bytes)", so that hostile input cannot make the log many times its size.
// Bytes that may carry a secret (a frame's payload) are rendered with `shown` covering at most a
// frame's header, or 0: "[56, 4C, ...] (15 bytes)", "[...] (2 bytes)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace orvia::log {

inline constexpr std::size_t kLoggedBytes = 64;

std::string hex_list_upper(std::span<const std::uint8_t> bytes, std::size_t shown);
std::string hex_list_lower(std::span<const std::uint8_t> bytes, std::size_t shown);
std::string decimal_list(std::span<const std::uint8_t> bytes, std::size_t shown);

inline std::string hex_list_upper(std::span<const std::uint8_t> bytes) {
    return hex_list_upper(bytes, kLoggedBytes);
}
inline std::string hex_list_lower(std::span<const std::uint8_t> bytes) {
    return hex_list_lower(bytes, kLoggedBytes);
}
inline std::string decimal_list(std::span<const std::uint8_t> bytes) {
    return decimal_list(bytes, kLoggedBytes);
}

}  // namespace orvia::log
