// Renderings of byte strings used in log lines: "[0A, FF]", "[0a, ff]" and "[10, 255]".
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvia::log {

std::string hex_list_upper(std::span<const std::uint8_t> bytes);
std::string hex_list_lower(std::span<const std::uint8_t> bytes);
std::string decimal_list(std::span<const std::uint8_t> bytes);

}  // namespace orvia::log
