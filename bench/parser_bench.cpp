// Throughput of frame parsing + payload decoding for the headset's EEG stream: 32 channels at
// 2000 Hz, ten samples per `MainApp` message, fed in 81920-byte chunks as the TCP read loop
// delivers them. Prints bytes/s and the multiple of real time on one core.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "eeg_frames.hpp"
#include "proto/msg_parser.hpp"

namespace {

using namespace orvia;

using bench::eeg_stream;
using bench::kSampleRate;
using bench::kSamplesPerMessage;

constexpr int kStreamSeconds = 10;
constexpr std::size_t kChunk = 81920;

}  // namespace

int main() {
    const auto stream = eeg_stream(kStreamSeconds);
    // The data hub's place: a sink that looks at every message. The channel has no receiver
    // while streaming (firmware update subscribes only during an update).
    std::size_t messages = 0;
    const auto count = [&](const std::string&, const proto::ParsedMessage& message) {
        messages += std::get<proto::MainApp>(message).eeg->data->sample_10 ? 1 : 0;
    };
    proto::MessageParser parser("bench", proto::MsgType::Orvia, count);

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
