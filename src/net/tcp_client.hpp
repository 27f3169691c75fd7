// One TCP connection to a device: the socket split into a read half and a write half kept in
// two separately locked slots (the write half with the connection's state), the broadcast
// channel on which the read loop publishes every chunk it reads, and the handles of the
// connection's read loop and parsing task. Bytes pass unchanged both ways; framing belongs to the
// wire protocol.
//
// A client lives behind an async mutex (`SharedTcpClient`): every operation but creation is
// called by a holder of that mutex, from the first step of the operation to its last.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/slot.hpp"
#include "proto/msg_parser.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"

namespace orvia::net {

// One chunk exactly as one socket read returned it (1 to 81920 bytes).
using ReceivedChunk = std::vector<std::uint8_t>;
using ReceivedChunkSender = runtime::broadcast::Sender<ReceivedChunk>;
using ReceivedChunkReceiver = runtime::broadcast::Receiver<ReceivedChunk>;

// Chunks a client's received-data channel retains for a receiver that falls behind.
inline constexpr std::size_t RECEIVED_DATA_CAPACITY = 16384;

// One half of the connected socket; each half is its own descriptor of the one connection, so a
// read and a write never share a socket object. The connection closes when both are gone.
using SocketHalf = asio::ip::tcp::socket;
using SocketSlot = std::shared_ptr<runtime::AsyncMutex<std::optional<SocketHalf>>>;

// Brackets each syscall of a send that may write its last byte, on the sending thread with
// nothing run in between: `before_write()` right before it, `after_write(sent)` right after it,
// `sent` telling whether the last byte has left. Nothing waits between the two.
class WriteBracket {
  public:
    virtual void before_write() = 0;
    virtual void after_write(bool sent) = 0;

  protected:
    ~WriteBracket() = default;
};

// What the tasks of one connection tell each other about its end.
struct ConnectionState {
    // Set by the read loop when it ends by itself.
    std::atomic<bool> read_ended{false};
    // Set by a write that timed out, before it shuts the connection down: the end the read loop
    // then meets is the module's doing, not the device's.
    std::atomic<bool> shut_down{false};
};

// The write half with the state of its connection, put in its slot together (the connection's
// read loop already started): whoever holds the slot, a client sharing the connection included,
// never pairs a connection with another one's state.
struct WriteHalf {
    SocketHalf socket;
    std::shared_ptr<ConnectionState> connection;
};
using WriterSlot = std::shared_ptr<runtime::AsyncMutex<std::optional<WriteHalf>>>;

class TcpClient;
class ParseStop;
// Where a client's read loops find its parsing task (empty while none listens).
using ParseStopSlot = Slot<std::shared_ptr<ParseStop>>;
using SharedTcpClient = std::shared_ptr<runtime::AsyncMutex<TcpClient>>;

class TcpClient {
  public:
    // A client of `addr` (an IPv4 or IPv6 address literal, nothing else) and `port`; touches no
    // network. An address text that is no IP literal is an error.
    static Result<SharedTcpClient> create(std::string_view addr, std::uint16_t port);

    TcpClient(asio::ip::address addr, std::uint16_t port);
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Opens the connection and starts the read loop on the calling thread's run time. On a
    // connected client only warns "Connection already exists."; a client whose read loop has
    // ended by itself is closed first and connected anew.
    asio::awaitable<Status> connect();
    // Writes every byte of `data` (kept alive by the caller until the send ends), `bracket` (if
    // any) around each syscall. Started, the write finishes even when the awaiting task is
    // cancelled, so no partial frame reaches the device; but a device that takes no byte for the
    // read time-out (outside a main-controller update) ends it with "TCP write timed out: the
    // headset took no byte for N s", and the connection is shut down, as its byte stream may end
    // in half a frame (its read loop then warns "Connection shut down after a TCP write timed
    // out").
    asio::awaitable<Status> send(std::span<const std::uint8_t> data,
                                 WriteBracket* bracket = nullptr);
    // A receiver of every chunk the read loop publishes from now on.
    ReceivedChunkReceiver subscribe();
    // Replaces the parsing task by a new one that feeds `parser` with the received chunks; when a
    // read loop ends by itself, the parser writes the counts of lines it held back.
    void start_listen(proto::MessageParser parser);
    // Stops both tasks and closes the socket. Waits for the read loop to be gone, never for the
    // parsing task: that one parses the chunks read before the disconnect and then ends by
    // itself, so a disconnect called from a user callable that the parsing task runs returns.
    asio::awaitable<Status> disconnect();

    // Whether a connection is open and its read loop has not ended by itself.
    asio::awaitable<bool> has_connection();
    // Completes once the read loop of the connection open now has ended, by itself or by an
    // abort (at once when none was started). Taken under the client's mutex, awaited anywhere.
    asio::awaitable<void> read_loop_end() const;
    // A client that shares this one's connection (socket slots, received-data channel) but not
    // its tasks, behind a mutex of its own: its sends never wait for this client's mutex. It
    // follows this client's reconnects: its sends and `has_connection` take the connection open
    // at each call.
    SharedTcpClient share_connection() const;

    const asio::ip::address& addr() const { return addr_; }
    std::uint16_t port() const { return port_; }

  private:
    void enable_listening(std::shared_ptr<ConnectionState> connection);
    // Aborts the read loop and lets the parsing task go; waits for neither.
    void abort_tasks();
    asio::awaitable<Status> stop_stream();

    SocketSlot reader_;
    WriterSlot writer_;
    ReceivedChunkSender data_tx_;
    runtime::JoinHandle<void> reading_task_;
    runtime::JoinHandle<void> parsing_task_;
    std::shared_ptr<ParseStop> parsing_stop_;
    // The parsing task's stop as the read loops see it, to tell it when they end by themselves.
    std::shared_ptr<ParseStopSlot> listener_;
    std::uint16_t port_;
    asio::ip::address addr_;
};

// The operations of a Python-facing client, each holding the client's mutex throughout.
// Subscribes `parser` to the received chunks, then connects.
asio::awaitable<Status> open_stream(SharedTcpClient client, proto::MessageParser parser);
// Writes `data` unchanged.
asio::awaitable<Status> send_bytes(SharedTcpClient client, std::vector<std::uint8_t> data);
// Aborts the tasks and closes the connection.
asio::awaitable<Status> disconnect(SharedTcpClient client);

}  // namespace orvia::net
