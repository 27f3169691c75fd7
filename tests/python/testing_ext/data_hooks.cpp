// Test hooks of the data paths: start a lead-off measurement as the device client would, record
// the chips that the switch callback is asked for, reset the process-wide data state, and make a
// `PyTcpStream` over a received-data channel that the test publishes to and closes.
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "data/config.hpp"
#include "data/eeg_stream.hpp"
#include "data/imu.hpp"
#include "data/leadoff.hpp"
#include "lsl/liblsl.hpp"
#include "python/bind.hpp"
#include "python/py_tcp_stream.hpp"
#include "python/registry.hpp"
#include "runtime/runtime.hpp"
#include "support/data_reset.hpp"

#include "hook.hpp"

namespace orvia::python {
namespace {

using SwitchCall = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>;

struct SwitchLog {
    std::mutex mutex;
    std::vector<SwitchCall> calls;
};

SwitchLog& switch_log() {
    static SwitchLog log;
    return log;
}

asio::awaitable<void> record_switch(SwitchCall call) {
    auto& log = switch_log();
    std::lock_guard lock(log.mutex);
    log.calls.push_back(call);
    co_return;
}

void begin_leadoff_check(bool loop_check, std::uint8_t freq, std::uint8_t current) {
    without_gil([&] { data::begin_leadoff_check(loop_check, freq, current); });
}

// Like the device client's callback: never takes the interpreter lock, starts a task on the
// calling thread's run time (or the shared one) and returns at once.
void install_recording_switch_callback() {
    without_gil([] {
        data::set_leadoff_switch_callback(
            [](std::uint8_t chip, std::uint8_t freq, std::uint8_t current) {
                runtime::spawn(record_switch({chip, freq, current}));
            });
    });
}

std::vector<std::vector<std::uint8_t>> switch_calls() {
    auto& log = switch_log();
    std::lock_guard lock(log.mutex);
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& [chip, freq, current] : log.calls)
        out.push_back({chip, freq, current});
    return out;
}

void reset_data_paths() {
    without_gil([] {
        (void)testing::reset_data_cells();
        auto& log = switch_log();
        std::lock_guard lock(log.mutex);
        log.calls.clear();
    });
}

// Where liblsl was loaded from, or why it could not be.
std::string liblsl_status() {
    const auto& lib = lsl::liblsl();
    return lib ? lib->path : "unavailable: " + lib.error().message;
}

// The sending end of the test's received-data channel, as a TCP client's read loop holds it.
struct ChunkChannel {
    std::mutex mutex;
    std::optional<net::ReceivedChunkSender> sender;
};

ChunkChannel& chunk_channel() {
    static ChunkChannel channel;
    return channel;
}

// A new channel (closing the previous one) and a stream over a receiver subscribed to it.
Ref open_tcp_stream() {
    auto [sender, receiver] = runtime::broadcast::channel<net::ReceivedChunk>(net::RECEIVED_DATA_CAPACITY);
    {
        auto& channel = chunk_channel();
        std::lock_guard lock(channel.mutex);
        channel.sender.emplace(std::move(sender));
    }
    return make_tcp_stream(std::move(receiver));
}

// A further stream over the same channel, seeing what is published from now on.
Ref subscribe_tcp_stream() {
    auto& channel = chunk_channel();
    std::lock_guard lock(channel.mutex);
    if (!channel.sender) raise_runtime_error("no channel");
    return make_tcp_stream(channel.sender->subscribe());
}

// Publishes each chunk in order; returns how many receivers saw the last one.
std::size_t publish_chunks(std::vector<std::vector<std::uint8_t>> chunks) {
    auto& channel = chunk_channel();
    std::lock_guard lock(channel.mutex);
    if (!channel.sender) raise_runtime_error("no channel");
    std::size_t receivers = 0;
    for (auto& chunk : chunks)
        receivers = channel.sender->send(std::move(chunk));
    return receivers;
}

// Drops the sending end: the channel closes once its receivers have taken what it holds.
void close_tcp_channel() {
    auto& channel = chunk_channel();
    std::lock_guard lock(channel.mutex);
    channel.sender.reset();
}

}  // namespace

std::span<const Export> data_testing_exports() {
    static const Export exports[] = {
        ORVIA_HOOK(begin_leadoff_check, "(loop_check, freq, current)"),
        ORVIA_HOOK(install_recording_switch_callback, "()"),
        ORVIA_HOOK(switch_calls, "()"),
        ORVIA_HOOK(reset_data_paths, "()"),
        ORVIA_HOOK(liblsl_status, "()"),
        ORVIA_HOOK(open_tcp_stream, "()"),
        ORVIA_HOOK(subscribe_tcp_stream, "()"),
        ORVIA_HOOK(publish_chunks, "(chunks)"),
        ORVIA_HOOK(close_tcp_channel, "()"),
    };
    return exports;
}

}  // namespace orvia::python
