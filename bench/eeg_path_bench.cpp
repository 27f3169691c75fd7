// The whole C++ EEG path on one feeding thread: frame parsing, payload decoding, raw buffering,
// microvolt conversion and batching, up to the EEG consumer's call (a counting hook in place of
// the Python callable), against parsing + decoding alone (what parser_bench measures). 32
// channels at 2000 Hz, ten samples per message, 81920-byte chunks. The two are interleaved round
// by round in one process; the best and the median round are printed with the spread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "data/callbacks.hpp"
#include "data/config.hpp"
#include "data/data_hub.hpp"
#include "eeg_frames.hpp"
#include "proto/msg_parser.hpp"

namespace {

using namespace orvia;
using Clock = std::chrono::steady_clock;

using bench::eeg_stream;
using bench::kSampleRate;
using bench::kSamplesPerMessage;

constexpr int kStreamSeconds = 10;
constexpr int kFeedsPerRound = 5;  // each round feeds its stream this many times
constexpr int kRoundSeconds = kStreamSeconds * kFeedsPerRound;
constexpr std::size_t kChunk = 81920;
constexpr int kDefaultRounds = 9;
// Batches the feeder lets the consumer fall behind; the batch broadcast keeps 256.
constexpr std::uint64_t kMaxBacklogRows = 128 * 250;

// Seconds per round: the best (shortest) round, the median round, and (max - min) / median.
struct Stats {
    double best, median;
    double spread;
};

Stats stats(std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    return {seconds.front(), median, (seconds.back() - seconds.front()) / median};
}

void print(const char* name, const Stats& s, double bytes) {
    std::printf("%-34s best round %7.1f MB/s (%6.0fx real time)  median round %7.1f MB/s "
                "(%6.0fx)  spread %3.0f%%\n",
                name, bytes / s.best / 1e6, kRoundSeconds / s.best, bytes / s.median / 1e6,
                kRoundSeconds / s.median, 100 * s.spread);
}

}  // namespace

int main(int argc, char** argv) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
    std::printf("machine: %u CPUs, load average %.1f %.1f %.1f\n",
                std::thread::hardware_concurrency(), load[0], load[1], load[2]);
    // An optional argument sets the rounds (1 for a run under callgrind).
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
    const std::uint32_t rows_per_stream = kStreamSeconds * kSampleRate;
    // Fed again and again, a stream's counters jump back at its start: a jump that makes no
    // gap rows, as for a restarted device.
    const auto parse_stream = eeg_stream(kStreamSeconds);
    const auto full_stream = eeg_stream(kStreamSeconds, rows_per_stream);

    std::atomic<std::uint64_t> rows_seen{0};
    data::EEG_DATA_CALLBACK().set([&](const data::EegBatch& batch) {
        rows_seen.fetch_add(batch.rows(), std::memory_order_relaxed);
    });

    std::size_t messages = 0;
    const auto count = [&](const std::string&, const proto::ParsedMessage& message) {
        messages += std::get<proto::MainApp>(message).eeg->data->sample_10 ? 1 : 0;
    };
    proto::MessageParser counting("bench", proto::MsgType::Orvia, count);
    proto::MessageParser data_path = data::make_parser("bench", proto::MsgType::Orvia);
    const auto parse_only = [&] {
        const auto& stream = parse_stream;
        const auto start = Clock::now();
        for (int feed = 0; feed < kFeedsPerRound; ++feed) {
            for (std::size_t at = 0; at < stream.size(); at += kChunk)
                counting.append(
                    std::span(stream).subspan(at, std::min(kChunk, stream.size() - at)));
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::uint64_t rows_sent = 0;
    const auto full_path = [&] {
        const auto& stream = full_stream;
        const auto start = Clock::now();
        for (int feed = 0; feed < kFeedsPerRound; ++feed) {
            for (std::size_t at = 0; at < stream.size(); at += kChunk) {
                data_path.append(
                    std::span(stream).subspan(at, std::min(kChunk, stream.size() - at)));
                const std::uint64_t fed = rows_sent + std::min(at + kChunk, stream.size()) *
                                                          rows_per_stream / stream.size();
                while (fed > rows_seen.load(std::memory_order_relaxed) + kMaxBacklogRows) {
                    std::this_thread::yield();
                }
            }
            rows_sent += rows_per_stream;
        }
        // Every row of this round reaches the consumer before the clock stops.
        while (rows_seen.load(std::memory_order_relaxed) < rows_sent)
            std::this_thread::yield();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };

    full_path();  // warm-up, starts the worker
    std::vector<double> parse_times, full_times;
    for (int r = 0; r < rounds; ++r) {
        parse_times.push_back(parse_only());
        full_times.push_back(full_path());
    }
    const double bytes = static_cast<double>(full_stream.size()) * kFeedsPerRound;
    std::printf("EEG stream: 32 ch x %d Hz, %d samples/message, %.0f bytes per stream second, "
                "%d rounds of %d s\n",
                kSampleRate, kSamplesPerMessage, bytes / kRoundSeconds, rounds, kRoundSeconds);
    print("parse + decode", stats(parse_times), bytes);
    print("full path (to the EEG consumer)", stats(full_times), bytes);
    data::EEG_DATA_CALLBACK().clear();
    std::printf("(%zu messages, %llu rows delivered)\n", messages,
                static_cast<unsigned long long>(rows_seen.load()));
    return 0;
}
