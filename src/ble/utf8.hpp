// UTF-8 decoding that never fails: every invalid sequence becomes U+FFFD.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvia::ble {

// Each maximal invalid subpart (Unicode's "substitution of maximal subparts") is replaced by one
// U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace orvia::ble
