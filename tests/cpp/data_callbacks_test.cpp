/*
 * Checks that handing over EEG, IMU, message and IMP data does nothing while no callable is
 * stored, and otherwise reaches the stored one. The callables sit in process-wide slots, so the
 * first test needs them empty and the second clears them before it ends.
 */
#include <gtest/gtest.h>

#include "data/callbacks.hpp"

namespace orvia::data {
namespace {

TEST(DataCallbacks, WithoutCallablesEveryCallIsANoOp) {
    call_eeg_data_callback(EegBatch{{1}, {0.5}, {{1.0f}}, {0}});
    handle_imu_data({{1.0f}});
    handle_message_response({"dev", "{}"});
    call_imp_data_callback(1, std::vector<double>(32, 0.0));
    EXPECT_FALSE(has_eeg_data_callback());
    EXPECT_FALSE(has_imp_data_callback());
}

TEST(DataCallbacks, StoredCallablesReceiveTheItems) {
    std::vector<std::string> seen;
    EEG_DATA_CALLBACK().set([&](const EegBatch& b) { seen.push_back("eeg " + std::to_string(b.channels.size())); });
    IMU_DATA_CALLBACK().set([&](ImuRows rows) { seen.push_back("imu " + std::to_string(rows.size())); });
    MSG_RESP_CALLBACK().set([&](std::string id, std::string json) { seen.push_back(id + " " + json); });
    IMP_DATA_CALLBACK().set([&](std::uint8_t chip, std::vector<double> values) {
        seen.push_back("imp " + std::to_string(chip) + " " + std::to_string(values.size()));
    });
    call_eeg_data_callback(EegBatch{{1, 2}, {0.5, 1.0}, {{1.0f}, {2.0f}}, {0, 0}});
    handle_imu_data({{1.0f}, {2.0f}, {3.0f}});
    handle_message_response({"dev", "{}"});
    EXPECT_TRUE(has_imp_data_callback());
    call_imp_data_callback(3, std::vector<double>(32, 0.0));
    // The callables hold a reference to the local vector and must not stay in their slots after it
    // is gone.
    EEG_DATA_CALLBACK().clear();
    IMU_DATA_CALLBACK().clear();
    MSG_RESP_CALLBACK().clear();
    IMP_DATA_CALLBACK().clear();
    // Nothing waits here, so each call must have run its callable before returning.
    EXPECT_EQ(seen, (std::vector<std::string>{"eeg 2", "imu 3", "dev {}", "imp 3 32"}));
}

}  // namespace
}  // namespace orvia::data
