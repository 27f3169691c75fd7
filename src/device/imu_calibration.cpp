/*
 * Averages gyroscope samples taken at rest into a per-axis offset, which `apply_offset` can send
 * as a correction.
 */
#include "device/imu_calibration.hpp"

#include <array>

#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvia::device {
namespace {

constexpr std::string_view kDataTarget = log::target::data;

}  // namespace

std::optional<Xyz> gyro_offset(std::span<const Xyz> samples) {
    // The comparison keeps the unsigned subtraction from wrapping: 30 samples give 0, 59 give 9
    // and abort, 60 give 10 and pass.
    const std::size_t usable =
        samples.size() >= kGyroSkippedNewest ? samples.size() - kGyroSkippedNewest : 0;
    if (usable < kGyroMinUsable) {
        log::warn(kDataTarget, "IMU gyro calibration: only {} samples (need ≥ 10), aborting",
                  usable);
        return std::nullopt;
    }
    std::array<double, 3> sum{};
    // `first` drops the tail, so the samples must be ordered oldest to newest.
    for (const Xyz& sample : samples.first(usable)) {
        for (std::size_t axis = 0; axis < 3; ++axis)
            sum[axis] += static_cast<double>(sample[axis]);
    }
    Xyz offset;
    for (std::size_t axis = 0; axis < 3; ++axis)
        offset[axis] = static_cast<float>(sum[axis] / static_cast<double>(usable));
    log::info(kDataTarget, "IMU gyro calibration: offset [{}, {}, {}] computed from {} samples",
              offset[0], offset[1], offset[2], usable);
    return offset;
}

}  // namespace orvia::device
