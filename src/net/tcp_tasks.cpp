#include "net/tcp_tasks.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <span>
#include <utility>

#include "common/slot.hpp"
#include "log/bytes.hpp"
#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/runtime.hpp"

namespace orvia::net {
namespace {

constexpr std::string_view kTarget = log::target::tcp_client;

std::atomic<std::chrono::milliseconds::rep> g_read_timeout_ms{READ_TIMEOUT.count()};

ORVIA_DEFINE_SLOT(std::function<void(TcpExitReason)>, exit_hook)

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// The kinds of the lines that can come with every read, limited per connection by `lines`.
constexpr std::string_view kLargeRead = "tcp read N bytes";
constexpr std::string_view kUnsent = "Failed to send message";

void publish(ReceivedChunkSender& data_tx, std::span<const std::uint8_t> bytes,
             log::LineLimiter& lines) {
    lines.flush();
    if (bytes.size() >= LARGE_READ_BYTES && lines.admit(log::Level::Warn, kTarget, kLargeRead)) {
        log::warn(kTarget, "tcp read {} bytes", bytes.size());
    }
    if (data_tx.send(ReceivedChunk(bytes.begin(), bytes.end())) != 0) return;
    // The failed publish with the length of the chunk it carried (its bytes may hold a secret).
    if (lines.admit(log::Level::Error, kTarget, kUnsent)) {
        log::error(kTarget, "Failed to send message: SendError({})", log::decimal_list(bytes, 0));
    }
}

// Reads and publishes chunks until the peer closes, a read fails or the reading is cancelled;
// returns why it stopped. Every read that completes moves `last_read` on.
asio::awaitable<asio::error_code> read_chunks(SocketHalf& socket, ReceivedChunkSender& data_tx,
                                              std::uint8_t* buffer, Clock::time_point& last_read,
                                              log::LineLimiter& lines) {
    for (;;) {
        auto [error, size] =
            co_await socket.async_read_some(asio::buffer(buffer, READ_BUFFER_SIZE), kTuple);
        if (error && error != asio::error::would_block && error != asio::error::try_again) {
            co_return error;
        }
        last_read = Clock::now();
        if (!error) publish(data_tx, std::span<const std::uint8_t>(buffer, size), lines);
    }
}

}  // namespace

asio::awaitable<bool> watch_progress(const std::chrono::steady_clock::time_point& last_progress,
                                     std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto since = last_progress;
    for (;;) {
        timer.expires_at(since + limit);
        if (auto [error] = co_await timer.async_wait(kTuple); error) co_return false;
        if (last_progress > since) {
            since = last_progress;
        } else if (McuDfuInProgress.load(std::memory_order_relaxed) > 0) {
            log::debug(kTarget, "MCU DFU in progress, continue waiting for data");
            since = Clock::now();
        } else {
            co_return true;
        }
    }
}

void set_read_timeout(std::chrono::milliseconds timeout) {
    g_read_timeout_ms.store(timeout.count());
}

std::chrono::milliseconds read_timeout() {
    return std::chrono::milliseconds(g_read_timeout_ms.load());
}

void set_tcp_exit_hook(std::function<void(TcpExitReason)> hook) {
    exit_hook().set(std::move(hook));
}

void run_tcp_exit_hook(TcpExitReason reason) {
    exit_hook()(reason);
}

asio::awaitable<void> tcp_read_loop(SocketSlot reader, ReceivedChunkSender data_tx,
                                    std::shared_ptr<ConnectionState> connection,
                                    std::shared_ptr<const ParseStopSlot> listener) {
    using namespace asio::experimental::awaitable_operators;
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(READ_BUFFER_SIZE);
    // The connection's lines that can come with every read; what they held back is written when
    // the loop ends, after the reader slot is released.
    log::LineLimiter lines;
    auto slot = co_await reader->lock();
    if (!slot->has_value()) {
        log::info(kTarget, "No active stream.");
        co_return;
    }
    // One deadline for the whole connection, moved on by each read: a steady stream neither
    // spawns nor unwinds, and only the end of the connection costs a race.
    auto last_read = Clock::now();
    auto end = co_await (read_chunks(**slot, data_tx, buffer.get(), last_read, lines) ||
                         watch_progress(last_read, read_timeout()));
    if (end.index() == 1 ? !std::get<1>(end)
                         : std::get<0>(end) == asio::error::operation_aborted) {
        co_return;  // aborted
    }
    connection->read_ended.store(true);
    if (end.index() == 1) {
        log::warn(kTarget, "TCP read timeout occurred");
        run_tcp_exit_hook(TcpExitReason::Timeout);
    } else if (connection->shut_down.load()) {
        // The end of the stream, or a reset of a headset that sent on, follows our own shutdown.
        log::warn(kTarget, "Connection shut down after a TCP write timed out");
        run_tcp_exit_hook(TcpExitReason::Timeout);
    } else if (const asio::error_code error = std::get<0>(end); error == asio::error::eof) {
        log::warn(kTarget, "Connection closed by peer.");
        run_tcp_exit_hook(TcpExitReason::Disconnected);
    } else {
        run_tcp_exit_hook(TcpExitReason::ConnectionError);
        log::warn(kTarget, "Failed to read: {}", error.message());
    }
    // Nothing more comes from this connection: its parser may tell what it held back.
    if (auto stop = listener->get()) (*stop)->read_loop_ended(data_tx.position());
}

asio::awaitable<void> tcp_parse_task(ReceivedChunkReceiver chunks, proto::MessageParser parser,
                                     std::shared_ptr<ParseStop> stop) {
    log::debug(kTarget, "Starting receive tcp data");
    // Parses a chunk or reports a lag; false when the channel has nothing more to give.
    auto take = [&parser](const auto& item) {
        if (item.ok()) {
            parser.append(*item);
        } else if (item.error().kind == runtime::broadcast::RecvError::Kind::Lagged) {
            log::error(kTarget, "Error receiving tcp data: Lagged({})", item.error().skipped);
        } else {
            return false;
        }
        return true;
    };
    for (;;) {
        auto item = co_await chunks.recv(stop->token());
        if (!item.ok() && item.error().kind == runtime::broadcast::RecvError::Kind::Empty) {
            // Woken: the chunks read before the wake are parsed, none of a later connection.
            const ParseStop::Wake wake = stop->take();
            while (chunks.position() < wake.end && take(chunks.try_recv())) {
            }
            if (wake.last) co_return;
            parser.flush_log();
            continue;
        }
        if (!take(item)) co_return;
    }
}

namespace {

asio::awaitable<void> send_task(SharedTcpClient client, std::vector<std::uint8_t> bytes) {
    (void)co_await send_bytes(std::move(client), std::move(bytes));
}

}  // namespace

std::function<void(std::vector<std::uint8_t>)> tcp_send_sink(SharedTcpClient client) {
    return [client = std::move(client)](std::vector<std::uint8_t> bytes) {
        runtime::spawn(send_task(client, std::move(bytes)));
    };
}

}  // namespace orvia::net
