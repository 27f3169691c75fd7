/*
 * Keeps the data paths' settings in function-local statics, each built with its default on first
 * use, so initialization order cannot expose an unconstructed one. The sizes and the sample rate
 * are atomics read without a lock. The EEG codes sit behind a shared mutex because their three
 * fields must change together.
 */
#include "data/config.hpp"

#include <mutex>
#include <string_view>

#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvia::data {

SizeSetting& EEG_BUFFER_LEN() {
    static SizeSetting setting(DEFAULT_EEG_BUFFER_LEN);
    return setting;
}

SizeSetting& IMU_BUFFER_LEN() {
    static SizeSetting setting(DEFAULT_IMU_BUFFER_LEN);
    return setting;
}

SizeSetting& IMP_WIN_LEN() {
    static SizeSetting setting(DEFAULT_IMP_WIN_LEN);
    return setting;
}

std::atomic<std::uint64_t>& eeg_sample_rate_hz() {
    static std::atomic<std::uint64_t> rate{DEFAULT_EEG_SAMPLE_RATE_HZ};
    return rate;
}

Status set_cfg(std::size_t eeg_buffer_len, std::size_t imu_buffer_len, std::size_t imp_win_len) {
    // A batch, an IMU batch and an impedance window each need at least one sample.
    const std::pair<std::string_view, std::size_t> sizes[] = {
        {"eeg_buffer_len", eeg_buffer_len},
        {"imu_buffer_len", imu_buffer_len},
        {"imp_win_len", imp_win_len},
    };
    // All three are checked before the first store: (250, 0, 250) returns an error naming
    // imu_buffer_len.
    for (const auto& [name, value] : sizes) {
        if (value == 0)
            return Error{fmt::format("Invalid buffer config: {} must be at least 1", name)};
    }
    log::info(log::target::data, "Setting buffer config: EEG={}, IMU={}, IMP={}",
              eeg_buffer_len, imu_buffer_len, imp_win_len);
    // Three separate stores: a concurrent reader can see the new EEG length with the old IMU
    // length.
    EEG_BUFFER_LEN().set(eeg_buffer_len);
    IMU_BUFFER_LEN().set(imu_buffer_len);
    IMP_WIN_LEN().set(imp_win_len);
    return {};
}

EegConfigCell& EEG_CONFIG() {
    static EegConfigCell cell;
    return cell;
}

std::uint32_t current_eeg_gain() {
    auto& cell = EEG_CONFIG();
    std::shared_lock lock(cell.mutex);
    return cell.codes.gain;
}

}  // namespace orvia::data
