// Throughput of frame parsing + payload decoding for the headset's EEG stream: 32 channels at
// 2000 Hz, ten samples per `MainApp` message, fed in 81920-byte chunks as the TCP read loop
// delivers them. Prints bytes/s and the multiple of real time on one core.
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "proto/codec.hpp"
#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"

namespace {

using namespace orvia;

constexpr int kSampleRate = 2000;
constexpr int kSamplesPerMessage = 10;
constexpr int kStreamSeconds = 10;
constexpr std::size_t kChunk = 81920;

// One front-end block: per chip a 3-byte status word and eight 24-bit channel values.
proto::Bytes afe_block(std::mt19937& rng) {
    proto::Bytes block(108);
    for (int chip = 0; chip < 4; ++chip) {
        std::uint8_t* at = block.data() + chip * 27;
        at[0] = 0xC0;
        at[1] = 0x00;
        at[2] = 0x00;
        for (int i = 3; i < 27; ++i)
            at[i] = static_cast<std::uint8_t>(rng());
    }
    return block;
}

// What the headset sends while streaming: ten samples per message with rate and gain codes.
std::vector<std::uint8_t> eeg_stream(int seconds) {
    std::mt19937 rng(42);
    std::vector<std::uint8_t> stream;
    std::uint32_t counter = 0;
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
        const auto payload = proto::encode(message);
        auto frame = proto::build_frame(payload, proto::OrviaModuleId::APP);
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

}  // namespace

int main() {
    const auto stream = eeg_stream(kStreamSeconds);
    // The data hub's place: a handler that looks at every message. The channel has no receiver
    // while streaming (firmware update subscribes only during an update).
    std::size_t messages = 0;
    proto::set_data_handler([&](const std::string&, const proto::ParsedMessage& message) {
        messages += std::get<proto::MainApp>(message).eeg->data->sample_10 ? 1 : 0;
    });
    proto::MessageParser parser("bench", proto::MsgType::Orvia);

    using Clock = std::chrono::steady_clock;
    const auto feed = [&] {
        for (std::size_t at = 0; at < stream.size(); at += kChunk) {
            parser.append(std::span(stream).subspan(at, std::min(kChunk, stream.size() - at)));
        }
    };
    feed();  // warm-up
    int rounds = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        feed();
        ++rounds;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < 2.0);

    const double bytes = static_cast<double>(stream.size()) * rounds;
    const double stream_seconds = static_cast<double>(kStreamSeconds) * rounds;
    std::printf("EEG stream: 32 ch x %d Hz, %d samples/message, %zu bytes per stream second\n",
                kSampleRate, kSamplesPerMessage, stream.size() / kStreamSeconds);
    std::printf("parse + decode: %.0f bytes/s (%.1f MB/s), %.0fx real time "
                "(%d rounds, %.2f s, %zu messages)\n",
                bytes / elapsed, bytes / elapsed / 1e6, stream_seconds / elapsed, rounds, elapsed,
                messages);
    return 0;
}
