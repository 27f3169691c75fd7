#include "net/tcp_client.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/tcp_tasks.hpp"

namespace orvia::net {
namespace {

constexpr std::string_view kTarget = log::target::tcp_client;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// "1.2.3.4:80" or "[::1]:80".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) {
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    }
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

Error io_error(const asio::error_code& error) {
    return Error{error.message()};
}

// Writes `data` as the socket takes it: a non-blocking write at once and after each wait for
// room, each one bracketed, so that a bracket holds nothing while the device takes no byte. A
// device that takes no byte for `limit` ends the write and `connection`.
asio::awaitable<Status> write_all(SocketHalf& socket, std::span<const std::uint8_t> data,
                                  WriteBracket* bracket, std::chrono::milliseconds limit,
                                  std::shared_ptr<ConnectionState> connection) {
    using namespace asio::experimental::awaitable_operators;
    auto last_progress = std::chrono::steady_clock::now();
    for (;;) {
        if (bracket != nullptr) bracket->before_write();
        asio::error_code error;
        const std::size_t taken = socket.write_some(asio::buffer(data.data(), data.size()), error);
        data = data.subspan(taken);
        if (bracket != nullptr) bracket->after_write(data.empty());
        if (data.empty()) co_return Status{};
        if (error && error != asio::error::would_block) co_return io_error(error);
        if (taken > 0) last_progress = std::chrono::steady_clock::now();
        auto room = co_await (socket.async_wait(SocketHalf::wait_write, kTuple) ||
                              watch_progress(last_progress, limit));
        if (room.index() == 1) {
            if (!std::get<1>(room)) co_return io_error(asio::error::operation_aborted);
            // The device may hold half a frame: no later byte on this connection is safe.
            connection->shut_down.store(true);
            asio::error_code ignored;
            socket.shutdown(SocketHalf::shutdown_both, ignored);
            co_return Error{fmt::format("TCP write timed out: the headset took no byte for {} s",
                                        std::chrono::duration<double>(limit).count())};
        }
        if (auto [wait_error] = std::get<0>(room); wait_error) co_return io_error(wait_error);
    }
}

}  // namespace

Result<SharedTcpClient> TcpClient::create(std::string_view addr, std::uint16_t port) {
    // The whole text must be one address literal: no zone, and nothing after an embedded NUL.
    asio::error_code error;
    asio::ip::address address;
    if (addr.find_first_of(std::string_view("%\0", 2)) == std::string_view::npos) {
        address = asio::ip::make_address(std::string(addr), error);
    } else {
        error = asio::error::invalid_argument;
    }
    if (error) return Error{fmt::format("invalid IP address: '{}'", addr)};
    return std::make_shared<runtime::AsyncMutex<TcpClient>>(address, port);
}

TcpClient::TcpClient(asio::ip::address addr, std::uint16_t port)
    : reader_(std::make_shared<runtime::AsyncMutex<std::optional<SocketHalf>>>()),
      writer_(std::make_shared<runtime::AsyncMutex<std::optional<WriteHalf>>>()),
      // The channel's first receiver goes at once: nothing receives until someone subscribes.
      data_tx_(runtime::broadcast::channel<ReceivedChunk>(RECEIVED_DATA_CAPACITY).first),
      listener_(std::make_shared<ParseStopSlot>()),
      port_(port),
      addr_(std::move(addr)) {}

asio::awaitable<Status> TcpClient::connect() {
    auto writer = co_await writer_->lock();
    if (writer->has_value()) {
        if (!(*writer)->connection->read_ended.load()) {
            log::warn(kTarget, "Connection already exists.");
            co_return Status{};
        }
        // The read loop has ended by itself: this connection is dead, open a new one.
        writer.release();
        (void)co_await stop_stream();
        writer = co_await writer_->lock();
    }

    const std::string text = fmt::format("{}:{}", addr_.to_string(), port_);
    log::info(kTarget, "Connecting to {}", text);
    const asio::ip::tcp::endpoint endpoint(addr_, port_);
    const auto executor = co_await asio::this_coro::executor;
    SocketHalf read_half(executor);
    if (auto [error] = co_await read_half.async_connect(endpoint, kTuple); error) {
        co_return io_error(error);
    }
    log::debug(kTarget, "Connection established");
    if (auto [error] = co_await read_half.async_wait(SocketHalf::wait_write, kTuple); error) {
        co_return io_error(error);
    }

    // The write half gets a descriptor of its own for the same connection.
    SocketHalf write_half(executor);
    const int fd = ::dup(read_half.native_handle());
    if (fd < 0) co_return Error{std::system_category().message(errno)};
    asio::error_code assign_error;
    write_half.assign(endpoint.protocol(), fd, assign_error);
    if (assign_error) {
        ::close(fd);
        co_return io_error(assign_error);
    }
    // Each write takes only what fits, so that no write waits inside a syscall.
    if (write_half.non_blocking(true, assign_error); assign_error) co_return io_error(assign_error);

    {
        auto reader = co_await reader_->lock();
        reader->emplace(std::move(read_half));
    }
    // The connection's state and read loop are in place before anyone can write on it.
    auto connection = std::make_shared<ConnectionState>();
    writer->emplace(WriteHalf{std::move(write_half), connection});
    enable_listening(std::move(connection));
    writer.release();
    log::info(kTarget, "Connected to {}", endpoint_text(endpoint));
    co_return Status{};
}

void TcpClient::enable_listening(std::shared_ptr<ConnectionState> connection) {
    log::debug(kTarget, "tcp enable_listening");
    reading_task_ = runtime::spawn_with_handle(
        tcp_read_loop(reader_, data_tx_, std::move(connection), listener_));
}

asio::awaitable<Status> TcpClient::send(std::span<const std::uint8_t> data,
                                        WriteBracket* bracket) {
    auto writer = co_await writer_->lock();
    if (!writer->has_value()) co_return Error{"No active connection"};
    if (data.empty()) co_return Status{};
    // A task of its own that no cancellation reaches: started, the write finishes or times out.
    auto [failure, sent] = co_await asio::co_spawn(
        co_await asio::this_coro::executor,
        write_all((*writer)->socket, data, bracket, read_timeout(), (*writer)->connection),
        asio::bind_cancellation_slot(asio::cancellation_slot(), kTuple));
    if (failure) std::rethrow_exception(failure);
    co_return sent;
}

asio::awaitable<bool> TcpClient::has_connection() {
    auto writer = co_await writer_->lock();
    co_return writer->has_value() && !(*writer)->connection->read_ended.load();
}

namespace {

asio::awaitable<void> joined(std::optional<asio::awaitable<runtime::JoinResult<void>>> task) {
    if (task) (void)co_await std::move(*task);
}

}  // namespace

asio::awaitable<void> TcpClient::read_loop_end() const {
    return joined(reading_task_.valid() ? std::optional(reading_task_.join()) : std::nullopt);
}

SharedTcpClient TcpClient::share_connection() const {
    auto shared = std::make_shared<runtime::AsyncMutex<TcpClient>>(addr_, port_);
    auto copy = shared->try_lock();  // new, so free
    (*copy)->reader_ = reader_;
    (*copy)->writer_ = writer_;
    (*copy)->data_tx_ = data_tx_;
    return shared;
}

ReceivedChunkReceiver TcpClient::subscribe() {
    log::debug(kTarget, "tcp data stream subscribe");
    return data_tx_.subscribe();
}

void TcpClient::start_listen(proto::MessageParser parser) {
    if (parsing_task_.valid()) {
        parsing_task_.abort();
        log::debug(kTarget, "Aborted old parsing task in start_listen");
        parsing_task_ = {};
    }
    auto chunks = subscribe();
    parsing_stop_ = std::make_shared<ParseStop>();
    listener_->set(parsing_stop_);
    parsing_task_ = runtime::spawn_with_handle(
        tcp_parse_task(std::move(chunks), std::move(parser), parsing_stop_));
    log::debug(kTarget, "tcp start_listen done");
}

void TcpClient::abort_tasks() {
    if (reading_task_.valid()) {
        reading_task_.abort();
        log::debug(kTarget, "Reading task aborted");
        reading_task_ = {};
    }
    if (parsing_task_.valid()) {
        log::debug(kTarget, "Parsing task aborted");
        parsing_task_ = {};
    }
}

asio::awaitable<Status> TcpClient::disconnect() {
    log::info(kTarget, "Disconnecting from {}:{}", addr_.to_string(), port_);
    // Ends the parsing task once this disconnect is done with the read loop (also when the
    // disconnect is dropped half-way): every chunk the loop published is parsed, and no chunk is
    // published after its receiver has gone.
    struct EndParsing {
        std::shared_ptr<ParseStop> stop;
        const ReceivedChunkSender& data_tx;
        ~EndParsing() {
            if (stop) stop->request(data_tx.position());
        }
    } end_parsing{std::exchange(parsing_stop_, nullptr), data_tx_};
    listener_->clear();
    abort_tasks();
    co_return co_await stop_stream();
}

asio::awaitable<Status> TcpClient::stop_stream() {
    log::info(kTarget, "Stopping TCP stream for {}:{}", addr_.to_string(), port_);
    // An aborted read loop holds the reader slot until it is gone.
    auto reader = co_await reader_->lock();
    if (std::optional<SocketHalf> read_half = std::exchange(*reader, std::nullopt)) {
        log::debug(kTarget, "Reader closed");
    }
    auto writer = co_await writer_->lock();
    if (std::optional<WriteHalf> write_half = std::exchange(*writer, std::nullopt)) {
        asio::error_code error;
        write_half->socket.shutdown(SocketHalf::shutdown_send, error);
        if (error && error != asio::error::not_connected) {
            log::error(kTarget, "Writer shutdown error: {}", error.message());
            co_return Error{"TCP writer shutdown failed: " + error.message()};
        }
    }
    log::info(kTarget, "TCP stream stopped for {}:{}", addr_.to_string(), port_);
    co_return Status{};
}

asio::awaitable<Status> open_stream(SharedTcpClient client, proto::MessageParser parser) {
    auto guard = co_await client->lock();
    guard->start_listen(std::move(parser));
    co_return co_await guard->connect();
}

asio::awaitable<Status> send_bytes(SharedTcpClient client, std::vector<std::uint8_t> data) {
    auto guard = co_await client->lock();
    co_return co_await guard->send(data);
}

asio::awaitable<Status> disconnect(SharedTcpClient client) {
    auto guard = co_await client->lock();
    co_return co_await guard->disconnect();
}

}  // namespace orvia::net
