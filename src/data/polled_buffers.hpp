// Polling of the samples that the data paths still hold.
#pragma once

#include <cstddef>
#include <vector>

namespace orvia::data {

using FloatRows = std::vector<std::vector<float>>;

// The oldest `take` waiting EEG records (all of them for 0 or more than wait), each as its
// counter followed by its 32 microvolt values (the counter alone for a malformed block);
// removed from the buffer when `clean`.
FloatRows get_eeg_buffer(std::size_t take, bool clean);

// The newest `take` waiting IMU records as IMU rows. They are removed from the buffer even when
// `clean` is false; `clean` empties the buffer.
FloatRows get_imu_buffer(std::size_t take, bool clean);

}  // namespace orvia::data
