// The IMU branch: calibration collectors, `IMU_BUFFER` and batches of `IMU_BUFFER_LEN` rows for
// the IMU callable; and the magnetometer hard-iron offset.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "proto/messages.hpp"

namespace orvia::data {

using ImuRecord = proto::ImuData;

struct ImuBuffer {
    std::mutex mutex;
    std::deque<ImuRecord> records;  // oldest first
};
ImuBuffer& IMU_BUFFER();

// timestamp, then x, y, z of accel, gyro and mag when present: 1, 4, 7 or 10 values.
std::vector<float> imu_row(const ImuRecord& record);

using Xyz = std::array<float, 3>;

// One calibration collector: a switch and the (x, y, z) triples collected while it is on. The
// two have separate locks; no operation holds both.
struct CalibrationCollector {
    mutable std::shared_mutex collecting_mutex;
    bool collecting = false;
    mutable std::mutex samples_mutex;
    std::vector<Xyz> samples;

    bool is_collecting() const;
    void set_collecting(bool on);
    void append(const Xyz& sample);
    std::size_t count() const;
    std::vector<Xyz> take();
    std::vector<Xyz> copy() const;
};
CalibrationCollector& GYRO_CALIBRATION();
CalibrationCollector& MAG_CALIBRATION();

// Device-client operations on the collectors.
void start_gyro_calibration();
void start_mag_calibration();
// Switches the gyroscope collection off and takes its samples.
std::vector<Xyz> stop_gyro_calibration();
// Copies the magnetometer samples, then ends the collection through `compute_mag_hard_iron`.
std::vector<Xyz> take_raw_mag_samples();

// Ends the magnetometer collection and computes its hard-iron offset from the samples taken;
// absent with fewer than 50 samples.
std::optional<Xyz> compute_mag_hard_iron();

// The IMU branch of the data hub for one sample.
void process_imu_data(const proto::ImuData& imu);

void clear_imu_buffer();

}  // namespace orvia::data
