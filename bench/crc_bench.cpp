// CRC-16/MODBUS per kernel and message length: the table kernel, the carry-less multiply kernel
// (where the CPU has it) and the dispatched function that frames use. Lengths cover the dispatch
// threshold and the frames the headset sends (about 1 KB for EEG). Two figures per kernel, each
// the best of several timed runs: throughput in GB/s over independent calls, and the latency of
// one call in ns when each message depends on the previous CRC (as a parser checks one frame
// after another).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <vector>

#include "proto/crc16.hpp"

namespace {

using namespace orvia;
using Clock = std::chrono::steady_clock;
using CrcFn = std::uint16_t (*)(std::span<const std::uint8_t>);

constexpr std::size_t kLengths[] = {16, 32, 48, 64, 96, 128, 256, 1024, 4096, 65536};
constexpr int kRuns = 15;
constexpr double kRunSeconds = 0.02;
constexpr int kCallsPerCheck = 256;

volatile std::uint16_t sink;

// Best seconds per call over the runs. With `chained`, the previous CRC becomes the message's
// first byte, so no call starts before the last one ends.
double seconds_per_call(CrcFn crc, std::span<std::uint8_t> message, bool chained) {
    double best = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        std::uint16_t mixed = 0;
        std::size_t calls = 0;
        const auto start = Clock::now();
        double elapsed = 0;
        do {
            for (int i = 0; i < kCallsPerCheck; ++i) {
                if (chained) message[0] = static_cast<std::uint8_t>(mixed);
                mixed ^= crc(message);
            }
            calls += kCallsPerCheck;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < kRunSeconds);
        sink = mixed;
        best = std::min(best, elapsed / static_cast<double>(calls));
    }
    return best;
}

}  // namespace

int main() {
    std::mt19937 rng(5);
    std::vector<std::uint8_t> buffer(kLengths[std::size(kLengths) - 1]);
    for (auto& b : buffer)
        b = static_cast<std::uint8_t>(rng());

    struct Kernel {
        const char* name;
        CrcFn crc;
    };
    std::vector<Kernel> kernels{{"table", &proto::detail::crc16_table}};
#if ORVIA_CRC16_CLMUL
    if (proto::detail::crc16_clmul_supported())
        kernels.push_back({"clmul", &proto::detail::crc16_clmul});
#endif
    kernels.push_back({"dispatched", &proto::crc16_modbus});

    std::printf(
        "CRC-16/MODBUS: GB/s over independent calls | ns per chained call "
        "(best of %d runs of %.2f s)\n%8s",
        kRuns, kRunSeconds, "bytes");
    for (const Kernel& k : kernels)
        std::printf(" %10s", k.name);
    std::printf(" |");
    for (const Kernel& k : kernels)
        std::printf(" %10s", k.name);
    std::printf("\n");
    for (const std::size_t length : kLengths) {
        const auto message = std::span(buffer).first(length);
        std::printf("%8zu", length);
        for (const Kernel& k : kernels)
            std::printf(" %10.2f", length / seconds_per_call(k.crc, message, false) / 1e9);
        std::printf(" |");
        for (const Kernel& k : kernels)
            std::printf(" %10.1f", seconds_per_call(k.crc, message, true) * 1e9);
        std::printf("\n");
    }
    return 0;
}
