/*
 * Builds IMU samples whose values encode timestamp, sensor and axis, then follows them through
 * process_imu_data into the shared buffer, the batch callback, the polling call and the
 * calibration collectors. Every hundredth sample empties the buffer into one batch, and polling
 * empties it too, so both compete for the same records. The collectors take samples only between a
 * start call and the call that stops or evaluates them, so each calibration round begins with a
 * new start.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "data/imu.hpp"
#include "data/polled_buffers.hpp"
#include "support/data_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvia::data {
namespace {

using testing::LogCapture;

proto::ImuValue xyz(float x, float y, float z) {
    return {x, y, z, proto::ImuDataType::RAW_DATA};
}

// Accelerometer values lie at the timestamp plus 0.1 to 0.3, gyroscope values one higher and
// magnetometer values two higher. At timestamp 7, 8.2 is therefore the gyroscope's y axis.
proto::ImuData imu_sample(std::uint32_t timestamp, bool accel = true, bool gyro = true,
                          bool mag = true) {
    proto::ImuData data;
    data.timestamp = timestamp;
    const float t = static_cast<float>(timestamp);
    if (accel) data.accel = xyz(t + 0.1f, t + 0.2f, t + 0.3f);
    if (gyro) data.gyro = xyz(t + 1.1f, t + 1.2f, t + 1.3f);
    if (mag) data.mag = xyz(t + 2.1f, t + 2.2f, t + 2.3f);
    return data;
}

class DataImu : public testing::DataPathTest {
  protected:
    static std::size_t waiting() {
        auto& buffer = IMU_BUFFER();
        std::lock_guard lock(buffer.mutex);
        return buffer.records.size();
    }
};

TEST_F(DataImu, RowShapes) {
    struct Case {
        bool accel, gyro, mag;
        std::vector<float> row;
    };
    // An absent sensor leaves no gap: without the gyroscope, the magnetometer values directly
    // follow the accelerometer's. A reader can't tell the sensors apart by column number alone.
    const Case cases[] = {
        {false, false, false, {7}},
        {true, false, false, {7, 7.1f, 7.2f, 7.3f}},
        {true, false, true, {7, 7.1f, 7.2f, 7.3f, 9.1f, 9.2f, 9.3f}},
        {true, true, true, {7, 7.1f, 7.2f, 7.3f, 8.1f, 8.2f, 8.3f, 9.1f, 9.2f, 9.3f}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(imu_row(imu_sample(7, c.accel, c.gyro, c.mag)), c.row);
    // The timestamp becomes a 32-bit float, so 2^24 + 1 loses its last bit.
    EXPECT_EQ(imu_row(imu_sample(16777217, false, false, false)), std::vector<float>{16777216.0f});
}

TEST_F(DataImu, EveryHundredthSampleSendsABatch) {
    for (std::uint32_t t = 1; t <= 99; ++t)
        process_imu_data(imu_sample(t));
    EXPECT_EQ(waiting(), 99u);
    process_imu_data(imu_sample(100));
    EXPECT_EQ(waiting(), 0u);
    // The buffer is already empty when the call returns, but the batch reaches the recorder later
    // and has to be waited for.
    ASSERT_TRUE(recorder().wait_for([](const auto& d) { return d.imu.size() == 1; }));
    const auto rows = recorder().snapshot().imu[0];
    ASSERT_EQ(rows.size(), 100u);
    for (std::size_t i = 0; i < 100; ++i)
        EXPECT_EQ(rows[i], imu_row(imu_sample(i + 1)));
}

TEST_F(DataImu, PolledRowsAreTheNewestAndAreRemoved) {
    for (std::uint32_t t = 1; t <= 5; ++t)
        process_imu_data(imu_sample(t, t % 2, false, true));
    // Unlike the EEG call, a count of 0 yields no rows here and leaves the buffer as it was.
    EXPECT_TRUE(get_imu_buffer(0, false).empty());
    EXPECT_EQ(waiting(), 5u);
    // Of samples 1 to 5, the newest two come back with the older one first. They are removed
    // although the flag is false.
    EXPECT_EQ(get_imu_buffer(2, false), (FloatRows{imu_row(imu_sample(4, false, false, true)),
                                                   imu_row(imu_sample(5, true, false, true))}));
    EXPECT_EQ(waiting(), 3u);
    EXPECT_EQ(get_imu_buffer(9, false).size(), 3u);
    EXPECT_EQ(waiting(), 0u);
    for (std::uint32_t t = 1; t <= 5; ++t)
        process_imu_data(imu_sample(t));
    // With true, the three older samples that were not returned are discarded as well.
    EXPECT_EQ(get_imu_buffer(2, true).size(), 2u);
    EXPECT_EQ(waiting(), 0u);
}

TEST_F(DataImu, CollectorsOnlyWhileOn) {
    process_imu_data(imu_sample(1));
    EXPECT_EQ(GYRO_CALIBRATION().count(), 0u);
    EXPECT_EQ(MAG_CALIBRATION().count(), 0u);
    start_gyro_calibration();
    start_mag_calibration();
    process_imu_data(imu_sample(2));
    // This sample has neither gyroscope nor magnetometer values, so both collectors stay at the
    // single entry from sample 2.
    process_imu_data(imu_sample(3, true, false, false));
    EXPECT_EQ(stop_gyro_calibration(), (std::vector<Xyz>{{3.1f, 3.2f, 3.3f}}));
    EXPECT_EQ(GYRO_CALIBRATION().count(), 0u);
    // Taking the raw samples also ends the collection.
    EXPECT_EQ(take_raw_mag_samples(), (std::vector<Xyz>{{4.1f, 4.2f, 4.3f}}));
    EXPECT_FALSE(MAG_CALIBRATION().is_collecting());
}

TEST_F(DataImu, HardIronOffset) {
    LogCapture capture;
    start_mag_calibration();
    EXPECT_FALSE(compute_mag_hard_iron().has_value());
    EXPECT_EQ(
        capture.messages(log::Level::Warn, "orvia_sdk::orvia::data"),
        std::vector<std::string>{"IMU mag calibration: only 0 samples (need ≥ 50), aborting"});

    start_mag_calibration();
    // One sample short of the minimum of 50. The failed attempt still clears the samples and stops
    // collecting, hence the new start below.
    for (int i = 0; i < 49; ++i)
        MAG_CALIBRATION().append({1, 2, 3});
    EXPECT_FALSE(compute_mag_hard_iron().has_value());
    EXPECT_EQ(MAG_CALIBRATION().count(), 0u);
    EXPECT_FALSE(MAG_CALIBRATION().is_collecting());

    start_mag_calibration();
    for (int i = 0; i < 50; ++i) {
        // The x values run evenly from -10 at i = 0 to 30 at i = 49, which puts the centre at 10.
        // The single NaN in z must not spread into the result, and its sample still counts towards
        // the 50.
        MAG_CALIBRATION().append(
            {-10.0f + 40.0f * static_cast<float>(i) / 49.0f, 2, i == 3 ? NAN : 3});
    }
    capture.clear();
    const auto offset = compute_mag_hard_iron();
    ASSERT_TRUE(offset.has_value());
    EXPECT_EQ(*offset, (Xyz{10, 2, 3}));
    EXPECT_EQ(capture.messages(log::Level::Info, "orvia_sdk::orvia::data"),
              std::vector<std::string>{
                  "IMU mag calibration: hard-iron offset [10, 2, 3] computed from 50 samples"});
}

}  // namespace
}  // namespace orvia::data
