// The host's firmware-update messages, framed for the module an update targets: an `AppMain` to
// the main controller, an `AppBle` to the BLE module. Each takes the next message id.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "dfu/dfu_manager.hpp"

namespace orvia::dfu {

// The update's start command, handed to `sink` exactly once. To the main controller it carries
// the image's first 40 bytes: a shorter image fails with "desc length must be 40 bytes" and
// sends nothing; to the BLE module it carries the manager's digests.
Status build_ota_config_frame(const DfuManager& manager, std::uint32_t file_size,
                              std::span<const std::uint8_t> image, const DfuSink& sink);

// One image chunk at `offset`; `finished` when it reaches the end of the image.
Result<std::vector<std::uint8_t>> build_ota_data_frame(DfuMode mode, std::uint32_t offset,
                                                       std::span<const std::uint8_t> chunk,
                                                       bool finished);

// The command to restart into the new image.
Result<std::vector<std::uint8_t>> build_ota_reboot_frame(DfuMode mode);

}  // namespace orvia::dfu
