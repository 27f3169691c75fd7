// A fixture for the data paths: resets their process-wide state and records what reaches the
// user's callables (through installed sinks) so tests can wait for it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/callbacks.hpp"
#include "data/config.hpp"
#include "data/edf_offer.hpp"
#include "data/eeg_stream.hpp"
#include "data/eeg_workers.hpp"
#include "data/imu.hpp"
#include "data/leadoff.hpp"
#include "lsl/outlet.hpp"
#include "proto/messages.hpp"
#include "support/data_reset.hpp"

namespace orvia::testing {

struct Delivered {
    std::vector<data::EegBatch> eeg;
    std::vector<data::ImuRows> imu;
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<std::pair<std::uint8_t, std::array<float, 32>>> impedance;
};

// What the installed sinks record; process-wide because the sinks are plain functions.
class CallableRecorder {
  public:
    static CallableRecorder& instance() {
        static CallableRecorder recorder;
        return recorder;
    }

    std::mutex mutex;
    std::condition_variable changed;
    Delivered delivered;
    bool eeg_registered = false;
    bool imp_registered = false;
    // Optional extra behaviour of the EEG and impedance callables (e.g. blocking).
    std::function<void()> on_eeg;
    std::function<void()> on_message;

    void reset() {
        std::lock_guard lock(mutex);
        delivered = {};
        eeg_registered = imp_registered = false;
        on_eeg = on_message = nullptr;
    }

    // Waits until `done(delivered)` holds; false after `timeout`, generous for a loaded machine.
    template <class Pred>
    bool wait_for(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return done(delivered); });
    }

    Delivered snapshot() {
        std::lock_guard lock(mutex);
        return delivered;
    }

    // Whether the EEG and the impedance slot hold the recording sinks.
    void register_eeg(bool on) {
        {
            std::lock_guard lock(mutex);
            eeg_registered = on;
        }
        data::EEG_DATA_CALLBACK().set(on ? data::EegDataCallback(&eeg_sink) : nullptr);
    }
    void register_imp(bool on) {
        {
            std::lock_guard lock(mutex);
            imp_registered = on;
        }
        data::IMP_DATA_CALLBACK().set(on ? data::ImpDataCallback(&imp_sink) : nullptr);
    }

    // Fills the message and IMU slots; the EEG and impedance ones wait for `register_*`.
    static void install() {
        uninstall();
        data::IMU_DATA_CALLBACK().set(&imu_sink);
        data::MSG_RESP_CALLBACK().set(&message_sink);
    }
    static void uninstall() {
        data::EEG_DATA_CALLBACK().clear();
        data::IMU_DATA_CALLBACK().clear();
        data::MSG_RESP_CALLBACK().clear();
        data::IMP_DATA_CALLBACK().clear();
    }

  private:
    static void eeg_sink(const data::EegBatch& batch) {
        auto& r = instance();
        std::function<void()> extra;
        {
            std::lock_guard lock(r.mutex);
            extra = r.on_eeg;
        }
        if (extra) extra();
        std::lock_guard lock(r.mutex);
        if (!r.eeg_registered) return;  // the slot is read at call time, as for Python
        r.delivered.eeg.push_back(batch);
        r.changed.notify_all();
    }
    static void imu_sink(data::ImuRows rows) {
        auto& r = instance();
        std::lock_guard lock(r.mutex);
        r.delivered.imu.push_back(std::move(rows));
        r.changed.notify_all();
    }
    static void message_sink(std::string device_id, std::string json) {
        auto& r = instance();
        std::function<void()> extra;
        {
            std::lock_guard lock(r.mutex);
            extra = r.on_message;
        }
        if (extra) extra();
        std::lock_guard lock(r.mutex);
        r.delivered.messages.emplace_back(std::move(device_id), std::move(json));
        r.changed.notify_all();
    }
    static void imp_sink(std::uint8_t chip, std::vector<double> values) {
        auto& r = instance();
        std::array<float, 32> copy{};
        for (std::size_t i = 0; i < 32 && i < values.size(); ++i) {
            copy[i] = static_cast<float>(values[i]);
        }
        std::lock_guard lock(r.mutex);
        r.delivered.impedance.emplace_back(chip, copy);
        r.changed.notify_all();
    }
};

// Resets the data paths before each test and installs the recording sinks.
class DataPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        recorder().reset();
        CallableRecorder::install();
        reset_data_paths();
    }
    void TearDown() override {
        recorder().reset();
        reset_data_paths();
        CallableRecorder::uninstall();
    }

    static CallableRecorder& recorder() { return CallableRecorder::instance(); }

    static void reset_data_paths() {
        ASSERT_TRUE(reset_data_cells());
        data::set_callback_worker_running(false);
        data::set_lsl_worker_running(false);
        // Aborted workers end at their next suspension; wait until none listens any more.
        for (int i = 0; i < 1000 && data::EEG_BATCH_BROADCAST().receiver_count() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(data::EEG_BATCH_BROADCAST().receiver_count(), 0u);
        lsl::stop_lsl_outlet();
    }
};

// A 108-byte block whose channel i holds the 24-bit code `code(i)`.
inline proto::Bytes afe_block(const std::function<std::int32_t(std::size_t)>& code) {
    proto::Bytes block(108, 0);
    for (std::size_t i = 0; i < 32; ++i) {
        const std::size_t at = 3 * (i + 1 + i / 8);
        const auto c = static_cast<std::uint32_t>(code(i)) & 0xFFFFFF;
        block[at] = static_cast<std::uint8_t>(c >> 16);
        block[at + 1] = static_cast<std::uint8_t>(c >> 8);
        block[at + 2] = static_cast<std::uint8_t>(c);
    }
    return block;
}

// An `EegData` of `count` samples with counters first, first + 1, ...; every block encodes the
// counter in channel 0.
inline proto::EegData eeg_data(std::uint32_t first, std::size_t count,
                               proto::EegChip chip = proto::EegChip::Unset) {
    proto::EegData data;
    data.lead_off_chip = chip;
    std::optional<proto::EegSample> proto::EegData::*fields[] = {
        &proto::EegData::sample_1, &proto::EegData::sample_2, &proto::EegData::sample_3,
        &proto::EegData::sample_4, &proto::EegData::sample_5, &proto::EegData::sample_6,
        &proto::EegData::sample_7, &proto::EegData::sample_8, &proto::EegData::sample_9,
        &proto::EegData::sample_10};
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t seq = first + static_cast<std::uint32_t>(i);
        data.*fields[i] = proto::EegSample{seq, afe_block([&](std::size_t ch) {
                                               return ch == 0 ? std::int32_t(seq & 0x7FFFFF) : 0;
                                           }),
                                           seq * 3};
    }
    return data;
}

}  // namespace orvia::testing
