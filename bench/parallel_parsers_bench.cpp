// Parsers on several threads at once, each feeding its own copy of the EEG stream through the
// C++ data path (decode, raw buffer, batching; no consumer, so batches are dropped), against
// one. Tells how the path itself scales, apart from any Python thread's interpreter lock.
// Rounds of one and of four threads are interleaved; min and median aggregate MB/s printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "data/data_hub.hpp"
#include "eeg_frames.hpp"
#include "proto/msg_parser.hpp"

namespace {

using namespace orvia;
using Clock = std::chrono::steady_clock;

constexpr int kStreamSeconds = 20;
constexpr std::size_t kChunk = 81920;
constexpr int kRounds = 9;

double round_seconds(const std::vector<std::uint8_t>& stream, int threads) {
    std::vector<proto::MessageParser> parsers;
    for (int t = 0; t < threads; ++t)
        parsers.push_back(data::make_parser("bench-" + std::to_string(t), proto::MsgType::Orvia));
    const auto start = Clock::now();
    std::vector<std::thread> feeders;
    for (int t = 0; t < threads; ++t) {
        feeders.emplace_back([&, t] {
            for (std::size_t at = 0; at < stream.size(); at += kChunk) {
                parsers[t].append(
                    std::span(stream).subspan(at, std::min(kChunk, stream.size() - at)));
            }
        });
    }
    for (auto& feeder : feeders)
        feeder.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    const auto stream = bench::eeg_stream(kStreamSeconds);
    const int counts[] = {1, 4};
    std::vector<double> rates[2];
    for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < 2; ++i) {
            const double seconds = round_seconds(stream, counts[i]);
            rates[i].push_back(static_cast<double>(stream.size()) * counts[i] / seconds / 1e6);
        }
    }
    double medians[2];
    for (int i = 0; i < 2; ++i) {
        std::sort(rates[i].begin(), rates[i].end());
        medians[i] = rates[i][rates[i].size() / 2];
        std::printf("%d thread%s: aggregate min %7.1f  median %7.1f MB/s\n", counts[i],
                    counts[i] > 1 ? "s" : " ", rates[i].front(), medians[i]);
    }
    std::printf("speed-up of 4 over 1: %.2fx (median over median)\n", medians[1] / medians[0]);
    return 0;
}
