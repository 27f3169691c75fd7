// The gyroscope zero-bias offset that the device client computes from the collected samples.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "device/commands.hpp"

namespace orvia::device {

// Newest samples left out of the mean (the headset may still be settling when collection stops).
inline constexpr std::size_t kGyroSkippedNewest = 50;
// Fewest samples the mean is taken over.
inline constexpr std::size_t kGyroMinUsable = 10;

// The per-axis mean of every sample but the newest 50, summed in double and rounded to float;
// absent (with a warning) when fewer than 10 are left. Logs under the data module's target.
std::optional<Xyz> gyro_offset(std::span<const Xyz> samples);

}  // namespace orvia::device
