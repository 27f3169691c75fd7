/*
 * Turns incoming IMU samples into rows for the IMU callable and, while a calibration runs, also
 * collects gyroscope and magnetometer triples. A sample enters through `process_imu_data`, which
 * feeds the collectors that are switched on and then queues the record in the shared buffer; once
 * enough records wait, the oldest become one batch for the dispatcher. A calibration runs from a
 * start call to a call that switches collecting off and takes the samples, which for the
 * magnetometer also derives the offset. Buffer and collectors are process-wide, each with its own
 * locks.
 */
#include "data/imu.hpp"

#include <cmath>
#include <limits>

#include "common/leaked.hpp"
#include "data/callback_dispatcher.hpp"
#include "data/config.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvia::data {
namespace {

constexpr std::string_view kTarget = log::target::data;
constexpr std::size_t kMinMagSamples = 50;

// An absent sensor adds nothing, not zeros, so later sensors move forward: with accel and mag but
// no gyro, mag sits at indexes 4 to 6 of a 7-value row.
void append_xyz(std::vector<float>& row, const std::optional<proto::ImuValue>& value) {
    if (!value) return;
    row.insert(row.end(), {value->cord_x, value->cord_y, value->cord_z});
}

std::optional<Xyz> xyz_of(const std::optional<proto::ImuValue>& value) {
    if (!value) return std::nullopt;
    return Xyz{value->cord_x, value->cord_y, value->cord_z};
}

void start_collection(CalibrationCollector& collector, std::string_view sensor) {
    // Emptied before the switch goes on, so that samples left from an earlier run do not mix into
    // this one.
    collector.take();
    collector.set_collecting(true);
    log::info(kTarget, "IMU {} calibration: collection started", sensor);
}

}  // namespace

ImuBuffer& IMU_BUFFER() {
    static auto& buffer = leaked<ImuBuffer>();
    return buffer;
}

std::vector<float> imu_row(const ImuRecord& record) {
    std::vector<float> row;
    row.reserve(10);
    row.push_back(static_cast<float>(record.timestamp));
    append_xyz(row, record.accel);
    append_xyz(row, record.gyro);
    append_xyz(row, record.mag);
    return row;
}

bool CalibrationCollector::is_collecting() const {
    std::shared_lock lock(collecting_mutex);
    return collecting;
}

void CalibrationCollector::set_collecting(bool on) {
    std::unique_lock lock(collecting_mutex);
    collecting = on;
}

void CalibrationCollector::append(const Xyz& sample) {
    std::lock_guard lock(samples_mutex);
    samples.push_back(sample);
}

std::size_t CalibrationCollector::count() const {
    std::lock_guard lock(samples_mutex);
    return samples.size();
}

std::vector<Xyz> CalibrationCollector::take() {
    std::lock_guard lock(samples_mutex);
    // Leaves an empty vector behind, so a second take with no new samples in between returns
    // nothing.
    return std::exchange(samples, {});
}

std::vector<Xyz> CalibrationCollector::copy() const {
    std::lock_guard lock(samples_mutex);
    return samples;
}

CalibrationCollector& GYRO_CALIBRATION() {
    static auto& collector = leaked<CalibrationCollector>();
    return collector;
}

CalibrationCollector& MAG_CALIBRATION() {
    static auto& collector = leaked<CalibrationCollector>();
    return collector;
}

void start_gyro_calibration() {
    start_collection(GYRO_CALIBRATION(), "gyro");
}
void start_mag_calibration() {
    start_collection(MAG_CALIBRATION(), "mag");
}

std::vector<Xyz> stop_gyro_calibration() {
    auto& collector = GYRO_CALIBRATION();
    // Switched off before the take, so that messages checked from here on add nothing.
    collector.set_collecting(false);
    return collector.take();
}

std::vector<Xyz> take_raw_mag_samples() {
    // Copied first because `compute_mag_hard_iron` empties the collector. The copy is returned
    // even when there are too few samples for an offset.
    auto samples = MAG_CALIBRATION().copy();
    (void)compute_mag_hard_iron();
    return samples;
}

std::optional<Xyz> compute_mag_hard_iron() {
    auto& collector = MAG_CALIBRATION();
    collector.set_collecting(false);
    const auto samples = collector.take();
    // Collecting is already off and the samples are gone from the collector, so after a refusal a
    // new calibration starts from zero.
    if (samples.size() < kMinMagSamples) {
        log::warn(kTarget, "IMU mag calibration: only {} samples (need ≥ 50), aborting",
                  samples.size());
        return std::nullopt;
    }
    Xyz max, min;
    // The extremes start at the opposite ends of the float range, so the first ordinary reading
    // replaces both. An axis with nothing but NaN keeps them, and its offset comes out as 0.
    max.fill(-std::numeric_limits<float>::max());
    min.fill(std::numeric_limits<float>::max());
    for (const auto& s : samples) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            // A NaN never replaces the running extreme: both comparisons are false for it.
            if (s[axis] > max[axis]) max[axis] = s[axis];
            if (s[axis] < min[axis]) min[axis] = s[axis];
        }
    }
    // The offset is the middle of the range seen on an axis: readings from -20 to 60 give (60 +
    // -20) * 0.5 = 20.
    Xyz offset;
    for (std::size_t axis = 0; axis < 3; ++axis)
        offset[axis] = (max[axis] + min[axis]) * 0.5f;
    log::info(kTarget,
              "IMU mag calibration: hard-iron offset [{}, {}, {}] computed from {} samples",
              offset[0], offset[1], offset[2], samples.size());
    return offset;
}

void process_imu_data(const proto::ImuData& imu) {
    for (auto [collector, value] :
         {std::pair{&GYRO_CALIBRATION(), &imu.gyro}, std::pair{&MAG_CALIBRATION(), &imu.mag}}) {
        if (!collector->is_collecting()) continue;
        if (auto xyz = xyz_of(*value)) collector->append(*xyz);
    }
    ImuRows rows;
    {
        auto& buffer = IMU_BUFFER();
        std::lock_guard lock(buffer.mutex);
        buffer.records.push_back(imu);
        // Read once, so that the rows built and the records erased below agree even if the setting
        // changes meanwhile.
        const std::size_t n = IMU_BUFFER_LEN().get();
        // One record enters per call and at most one batch leaves. If the length drops from 100 to
        // 20 while 60 wait, the next call sends 20 of 61 and leaves 41 for later calls.
        if (buffer.records.size() < n) return;
        rows.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            rows.push_back(imu_row(buffer.records[i]));
        buffer.records.erase(buffer.records.begin(),
                             buffer.records.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Dispatched with no lock held: a full queue is logged, and a Python log handler may call
    // back into the data paths.
    IMU_DISPATCHER().dispatch(std::move(rows));
}

void clear_imu_buffer() {
    auto& buffer = IMU_BUFFER();
    std::lock_guard lock(buffer.mutex);
    buffer.records.clear();
}

}  // namespace orvia::data
