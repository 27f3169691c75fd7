// The headset's EEG stream as the benches feed it: 32 channels at 2000 Hz, ten samples per
// `MainApp` message with rate and gain codes, framed from MCU to APP.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "proto/codec.hpp"
#include "proto/frame_builder.hpp"

namespace orvia::bench {

inline constexpr int kSampleRate = 2000;
inline constexpr int kSamplesPerMessage = 10;

// One front-end block: per chip a 3-byte status word and eight 24-bit channel values.
inline proto::Bytes afe_block(std::mt19937& rng) {
    proto::Bytes block(108);
    for (int chip = 0; chip < 4; ++chip) {
        std::uint8_t* at = block.data() + chip * 27;
        at[0] = 0xC0;
        for (int i = 3; i < 27; ++i)
            at[i] = static_cast<std::uint8_t>(rng());
    }
    return block;
}

// `seconds` of stream whose sample counters run from `first + 1`.
inline std::vector<std::uint8_t> eeg_stream(int seconds, std::uint32_t first = 0) {
    std::mt19937 rng(42);
    std::vector<std::uint8_t> stream;
    std::uint32_t counter = first;
    for (int m = 0; m < seconds * kSampleRate / kSamplesPerMessage; ++m) {
        proto::MainApp message;
        proto::EegData& data = message.eeg.emplace().data.emplace();
        data.freq = proto::EegSr::EEG_SR_2000Hz;
        data.gain = proto::EegGain::EEG_GAIN_6;
        std::optional<proto::EegSample>* slots[] = {
            &data.sample_1, &data.sample_2, &data.sample_3, &data.sample_4, &data.sample_5,
            &data.sample_6, &data.sample_7, &data.sample_8, &data.sample_9, &data.sample_10};
        for (auto* slot : slots) {
            auto& sample = slot->emplace();
            sample.timestamp = ++counter;
            sample.data = afe_block(rng);
        }
        auto frame = proto::build_frame(proto::encode(message), proto::OrviaModuleId::APP);
        // The device's frames come from MCU to APP: fix the module bytes and the CRC.
        frame->at(8) = 0;
        frame->at(9) = 2;
        const auto crc = proto::crc16_modbus(std::span(*frame).first(frame->size() - 2));
        (*frame)[frame->size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
        (*frame)[frame->size() - 1] = static_cast<std::uint8_t>(crc >> 8);
        stream.insert(stream.end(), frame->begin(), frame->end());
    }
    return stream;
}

}  // namespace orvia::bench
