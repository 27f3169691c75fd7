// The background tasks of a TCP client and the helpers through which a firmware update uses a
// connected client: the read loop publishes what the socket delivers, the parsing task feeds a
// parser with it, the forwarder feeds a shared parser, and the byte sink writes through the
// client in a task of its own per call.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "net/tcp_client.hpp"
#include "proto/msg_parser.hpp"

namespace orvia::net {

// The most one read takes, and the capacity of the read loop's buffer.
inline constexpr std::size_t READ_BUFFER_SIZE = 81920;
// Longest wait of one read before the loop gives up, and of a write in which the device takes no
// byte (outside a main-controller update).
inline constexpr std::chrono::milliseconds READ_TIMEOUT{5000};
// A read of at least this many bytes is logged as a warning (a few a second per connection, then
// their count).
inline constexpr std::size_t LARGE_READ_BYTES = 20480;

// The number of firmware updates of a main controller running now, each counted from its start
// to its end by the update itself: while it is non-zero, a silent device does not end the read
// loop, nor a device that takes no byte a write. Read once at each time-out.
inline std::atomic<std::uint32_t> McuDfuInProgress{0};

// The read time-out of read loops started from now on, and the limit of writes started from now
// on (READ_TIMEOUT unless changed, for tests).
void set_read_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds read_timeout();

// A connection's deadline: completes with true once `limit` has passed since `last_progress`
// (which its caller moves on whenever bytes move) while no main-controller update runs, with
// false when cancelled. The read loop and the write share it.
asio::awaitable<bool> watch_progress(const std::chrono::steady_clock::time_point& last_progress,
                                     std::chrono::milliseconds limit);

// Why a read loop ended by itself.
enum class TcpExitReason : std::uint8_t { Normal = 0, Disconnected = 1, Timeout = 2, ConnectionError = 3 };

// The process-wide callable told why a read loop ended (empty unless set; an empty function
// clears it). Called on the read loop's thread.
void set_tcp_exit_hook(std::function<void(TcpExitReason)> hook);
void run_tcp_exit_hook(TcpExitReason reason);

// Reads the socket in `reader` until the peer closes, a read fails or times out, a write that
// timed out shuts the connection down, or the task is aborted, publishing each chunk on
// `data_tx`. When it ends by itself it sets `connection->read_ended` and then tells the parsing
// task in `listener`, if any, where its chunks end. The lines a read can bring are limited per
// kind to a few a second; the count of the rest is written at the latest when the loop ends.
asio::awaitable<void> tcp_read_loop(SocketSlot reader, ReceivedChunkSender data_tx,
                                    std::shared_ptr<ConnectionState> connection,
                                    std::shared_ptr<const ParseStopSlot> listener);

// How a parsing task is woken without waiting for it (the task may be running the waker's
// caller, or a user callable that takes its time). Woken with the channel position where the
// chunks of interest end, the task first parses every chunk before it. A disconnect (`request`)
// then ends the task; the end of a read loop by itself (`read_loop_ended`) makes the parser write
// the counts of lines it held back, and the task waits on for chunks of a later connection.
class ParseStop {
  public:
    struct Wake {
        std::uint64_t end = 0;
        bool last = false;
    };

    void request(std::uint64_t end) { wake(end, true); }
    void read_loop_ended(std::uint64_t end) { wake(end, false); }
    // Requested once the task is woken.
    std::stop_token token() const {
        std::lock_guard lock(mutex_);
        return source_.get_token();
    }
    // Why the task was woken; unless it is the last wake, re-arms the token.
    Wake take() {
        std::lock_guard lock(mutex_);
        if (!wake_.last) source_ = std::stop_source();
        return wake_;
    }

  private:
    void wake(std::uint64_t end, bool last) {
        std::stop_source woken(std::nostopstate);
        {
            std::lock_guard lock(mutex_);
            if (wake_.last) return;
            wake_ = Wake{end, last};
            woken = source_;
        }
        // Outside the lock: the stop wakes the task's channel.
        woken.request_stop();
    }

    mutable std::mutex mutex_;
    std::stop_source source_;
    Wake wake_;
};

// Feeds every received chunk to `parser` until the channel closes or `stop` is requested and
// every chunk before its end is parsed.
asio::awaitable<void> tcp_parse_task(
    ReceivedChunkReceiver chunks, proto::MessageParser parser,
    std::shared_ptr<ParseStop> stop = std::make_shared<ParseStop>());

// A callable that writes each byte vector it is given through `client`, in a task of its own on
// the calling thread's run time; write errors are dropped.
std::function<void(std::vector<std::uint8_t>)> tcp_send_sink(SharedTcpClient client);

}  // namespace orvia::net
