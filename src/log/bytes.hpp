// Renderings of byte strings used in log lines: "[0A, FF]", "[0a, ff]" and "[10, 255]". A string
// longer than `kLoggedBytes` shows its first `kLoggedBytes` bytes and its total length,
// "[0A, FF, ...] (1000 bytes)", so that hostile input cannot make the log many times its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace orvia::log {

inline constexpr std::size_t kLoggedBytes = 64;

std::string hex_list_upper(std::span<const std::uint8_t> bytes);
std::string hex_list_lower(std::span<const std::uint8_t> bytes);
std::string decimal_list(std::span<const std::uint8_t> bytes);

}  // namespace orvia::log
