// The firmware-update driver record, as far as building the update's configuration command
// needs it: the target module and the digests of the image.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace orvia::dfu {

// Which module is updated. Any non-zero byte is taken as `Mcu`.
enum class DfuMode : std::uint8_t { Ble = 0, Mcu = 1 };

// Takes one byte string (one frame, or several back to back); returns at once and does not
// report write errors.
using ByteSink = std::function<void(std::vector<std::uint8_t>)>;

// Lower-case hexadecimal digests of `bytes`.
std::string md5_hex_of(std::span<const std::uint8_t> bytes);
std::string sha256_hex_of(std::span<const std::uint8_t> bytes);

struct DfuManager {
    DfuMode mode = DfuMode::Ble;
    std::string md5_hex;     // of the image, lower-case hexadecimal
    std::string sha256_hex;  // of the image, lower-case hexadecimal

    bool targets_mcu() const { return mode != DfuMode::Ble; }
    // Fills both digests from the image.
    void set_image_digests(std::span<const std::uint8_t> image);
};

}  // namespace orvia::dfu
