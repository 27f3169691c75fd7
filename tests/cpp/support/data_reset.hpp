// Puts the process-wide data-path cells back to their fresh state between tests: default sizes,
// empty buffers, the default EEG sample rate, no EDF recording fed, no last sample, no reported
// EEG configuration, lead-off idle and no switch callback. Shared by the C++ fixtures and the test-only Python module.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "data/config.hpp"
#include "data/edf_offer.hpp"
#include "data/eeg_stream.hpp"
#include "data/imu.hpp"
#include "data/leadoff.hpp"

namespace orvia::testing {

// Returns whether the default sizes were accepted.
inline bool reset_data_cells() {
    const bool sizes_ok = data::set_cfg(data::DEFAULT_EEG_BUFFER_LEN, data::DEFAULT_IMU_BUFFER_LEN,
                                        data::DEFAULT_IMP_WIN_LEN)
                              .ok();
    data::clear_eeg_buffer();
    data::clear_imu_buffer();
    {
        auto& cell = data::LAST_EEG_SAMPLE();
        std::lock_guard lock(cell.mutex);
        cell.sample.reset();
    }
    {
        auto& cell = data::EEG_CONFIG();
        std::unique_lock lock(cell.mutex);
        cell.codes = {};
    }
    data::eeg_sample_rate_hz().store(data::DEFAULT_EEG_SAMPLE_RATE_HZ);
    {
        auto& cell = data::EdfSender();
        std::lock_guard lock(cell.mutex);
        cell.sender.reset();
        cell.stop = nullptr;
        cell.held.clear();
    }
    data::EdfRunning().clear();
    data::begin_leadoff_check(false, 3, 1);
    data::set_leadoff_switch_callback(nullptr);
    return sizes_ok;
}

}  // namespace orvia::testing
