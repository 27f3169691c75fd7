// The firmware image file: the whole file is the image, checked only for its size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace orvia::dfu {

// Images must be larger than this.
inline constexpr std::uint64_t kMinImageSize = 1024;
// Image lengths and offsets travel as unsigned 32-bit values: larger images are refused.
inline constexpr std::uint64_t kMaxImageSize = 0xFFFF'FFFFULL;

// The whole file at `path`, without ever waiting for a writer or a device. Fails with "Not a
// regular file: {path}" (a directory, FIFO, device or socket), "Failed to open file: {}" (the
// system's text), "File size is too small" (1024 bytes or less), "File size is too large" (4 GiB
// or more) or the system's text of a failed seek or read.
Result<std::vector<std::uint8_t>> load_dfu_file(const std::string& path);

}  // namespace orvia::dfu
