// TCP client against plain loopback servers: creation, connect, send, the read loop's endings,
// the parsing task and disconnect. Servers use blocking sockets on the test thread; the client's
// operations run as tasks on the shared run time.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/tcp_client.hpp"
#include "net/tcp_tasks.hpp"
#include "proto/codec.hpp"
#include "proto/msg_parser.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/proto_frames.hpp"
#include "support/read_timeout.hpp"

namespace orvia {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using net::SharedTcpClient;
using testing::ByteVec;

constexpr std::string_view kTarget = "orvia_sdk::utils::tcp_client";
constexpr auto kMustEnd = 30s;

template <class F>
bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + kMustEnd;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A listening socket on a loopback address with an ephemeral port.
class Server {
  public:
    explicit Server(const char* address = "127.0.0.1")
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)) {}
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    tcp::socket accept() { return acceptor_.accept(); }

  private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
};

ByteVec read_exactly(tcp::socket& socket, std::size_t size) {
    ByteVec out(size);
    asio::read(socket, asio::buffer(out));
    return out;
}

ByteVec random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    ByteVec out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

SharedTcpClient make_client(const char* address, std::uint16_t port) {
    auto client = net::TcpClient::create(address, port);
    EXPECT_TRUE(client.ok());
    return *client;
}

Status run(asio::awaitable<Status> operation) {
    return runtime::block_on(std::move(operation));
}

Status connect(const SharedTcpClient& client, runtime::Runtime& on = runtime::current_or_shared()) {
    return on.block_on([](SharedTcpClient client) -> asio::awaitable<Status> {
        auto guard = co_await client->lock();
        co_return co_await guard->connect();
    }(client));
}

net::ReceivedChunkReceiver subscribe(const SharedTcpClient& client) {
    return runtime::block_on([](SharedTcpClient client) -> asio::awaitable<net::ReceivedChunkReceiver> {
        auto guard = co_await client->lock();
        co_return guard->subscribe();
    }(client));
}

// The next chunk of `receiver`, or nothing when none comes in time.
std::optional<ByteVec> next_chunk(net::ReceivedChunkReceiver& receiver, std::chrono::milliseconds limit = kMustEnd) {
    return runtime::block_on([](net::ReceivedChunkReceiver& receiver,
                                std::chrono::milliseconds limit) -> asio::awaitable<std::optional<ByteVec>> {
        auto item = co_await runtime::timeout(limit, receiver.recv());
        if (!item || !item->ok()) co_return std::nullopt;
        co_return std::move(**item);
    }(receiver, limit));
}

// Collects the exit reasons that read loops report. The hook shares the list, so a loop that
// ends while the collector goes away still has it.
class ExitReasons {
  public:
    ExitReasons() {
        net::set_tcp_exit_hook([seen = seen_](net::TcpExitReason reason) {
            std::lock_guard lock(seen->mutex);
            seen->reasons.push_back(reason);
        });
    }
    ~ExitReasons() { net::set_tcp_exit_hook({}); }
    std::vector<net::TcpExitReason> reasons() const {
        std::lock_guard lock(seen_->mutex);
        return seen_->reasons;
    }

  private:
    struct Seen {
        std::mutex mutex;
        std::vector<net::TcpExitReason> reasons;
    };
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST(NetTcpClient, CreationAcceptsOnlyAddressLiterals) {
    struct Case {
        std::string_view text;
        bool accepted;
    };
    const Case cases[] = {
        {"127.0.0.1", true},       {"::1", true},           {"0.0.0.0", true},
        {"fe80::1", true},         {"::ffff:10.0.0.1", true}, {"localhost", false},
        {"127.0.0.1:80", false},   {"[::1]", false},        {"fe80::1%lo", false},
        {" 127.0.0.1", false},     {"127.0.0.1 ", false},   {"", false},
        {"1.2.3", false},          {"256.0.0.1", false},
        {std::string_view("127.0.0.1\0x", 11), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net::TcpClient::create(c.text, 80).ok(), c.accepted) << c.text;
    }
}

TEST(NetTcpClient, SendWithoutConnectionFailsAndDisconnectStillSucceeds) {
    testing::LogCapture capture;
    auto client = make_client("127.0.0.1", 9);
    auto sent = run(net::send_bytes(client, {1, 2, 3}));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, "No active connection");
    for (int round = 0; round < 2; ++round) {
        capture.clear();
        ASSERT_TRUE(run(net::disconnect(client)).ok());
        EXPECT_EQ(capture.messages(log::Level::Info, std::string(kTarget)),
                  (std::vector<std::string>{"Disconnecting from 127.0.0.1:9",
                                            "Stopping TCP stream for 127.0.0.1:9",
                                            "TCP stream stopped for 127.0.0.1:9"}));
        EXPECT_TRUE(capture.messages(log::Level::Debug, std::string(kTarget)).empty());
    }
}

TEST(NetTcpClient, ConnectSendsExactBytesAndPublishesWhatThePeerWrites) {
    // The peer writes only once it has read the whole payload: on a loaded machine that may take
    // longer than a read loop waits for a device that says nothing.
    testing::ReadTimeout patient(kMustEnd);
    for (const char* address : {"127.0.0.1", "::1"}) {
        testing::LogCapture capture;
        Server server(address);
        auto client = make_client(address, server.port());
        auto chunks = subscribe(client);
        ASSERT_TRUE(connect(client).ok());
        auto peer = server.accept();

        const ByteVec payload = random_bytes(200000, 7);
        ASSERT_TRUE(run(net::send_bytes(client, {})).ok());
        ASSERT_TRUE(run(net::send_bytes(client, payload)).ok());
        EXPECT_EQ(read_exactly(peer, payload.size()), payload);

        asio::write(peer, asio::buffer(ByteVec{9, 8, 7}));
        EXPECT_EQ(next_chunk(chunks), (ByteVec{9, 8, 7}));

        const std::string port = std::to_string(server.port());
        const bool v6 = std::string_view(address) == "::1";
        const auto infos = capture.messages(log::Level::Info, std::string(kTarget));
        ASSERT_GE(infos.size(), 2u);
        EXPECT_EQ(infos[0], std::string("Connecting to ") + address + ":" + port);
        EXPECT_EQ(infos[1], (v6 ? "Connected to [::1]:" : "Connected to 127.0.0.1:") + port);
        ASSERT_TRUE(run(net::disconnect(client)).ok());
        ByteVec rest(1);
        asio::error_code error;
        peer.read_some(asio::buffer(rest), error);
        EXPECT_EQ(error, asio::error::eof);
    }
}

TEST(NetTcpClient, ConnectionRefusedCarriesTheSystemText) {
    std::uint16_t port;
    {
        Server closed;
        port = closed.port();
    }
    auto client = make_client("127.0.0.1", port);
    auto connected = connect(client);
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().message, "Connection refused");
}

TEST(NetTcpClient, SecondConnectOnALiveConnectionOnlyWarns) {
    testing::LogCapture capture;
    Server server;
    auto client = make_client("127.0.0.1", server.port());
    ASSERT_TRUE(connect(client).ok());
    auto peer = server.accept();
    ASSERT_TRUE(connect(client).ok());
    EXPECT_EQ(capture.messages(log::Level::Warn, std::string(kTarget)),
              std::vector<std::string>{"Connection already exists."});
    ASSERT_TRUE(run(net::disconnect(client)).ok());
}

TEST(NetTcpClient, PeerCloseEndsTheReadLoopAndTheNextConnectOpensANewConnection) {
    testing::LogCapture capture;
    ExitReasons exits;
    Server server;
    auto client = make_client("127.0.0.1", server.port());
    auto chunks = subscribe(client);
    ASSERT_TRUE(connect(client).ok());
    server.accept().close();
    ASSERT_TRUE(eventually([&] { return exits.reasons().size() == 1; }));
    EXPECT_EQ(exits.reasons()[0], net::TcpExitReason::Disconnected);
    EXPECT_EQ(capture.messages(log::Level::Warn, std::string(kTarget)),
              std::vector<std::string>{"Connection closed by peer."});

    // The ended connection is replaced, not reported as still there.
    ASSERT_TRUE(connect(client).ok());
    auto peer = server.accept();
    asio::write(peer, asio::buffer(ByteVec{1}));
    EXPECT_EQ(next_chunk(chunks), ByteVec{1});
    EXPECT_EQ(capture.messages(log::Level::Warn, std::string(kTarget)).size(), 1u);
    ASSERT_TRUE(run(net::disconnect(client)).ok());
}

TEST(NetTcpClient, SilenceEndsTheReadLoopUnlessAnMcuUpdateRuns) {
    testing::ReadTimeout quick(100ms);
    testing::LogCapture capture;
    ExitReasons exits;
    Server server;
    auto client = make_client("127.0.0.1", server.port());
    auto chunks = subscribe(client);

    net::McuDfuInProgress += 1;
    ASSERT_TRUE(connect(client).ok());
    auto peer = server.accept();
    const std::vector<std::string> waiting(2, "MCU DFU in progress, continue waiting for data");
    ASSERT_TRUE(eventually([&] {
        auto debug = capture.messages(log::Level::Debug, std::string(kTarget));
        return std::search(debug.begin(), debug.end(), waiting.begin(), waiting.end()) != debug.end();
    }));
    EXPECT_TRUE(exits.reasons().empty());
    asio::write(peer, asio::buffer(ByteVec{5}));
    EXPECT_EQ(next_chunk(chunks), ByteVec{5});

    net::McuDfuInProgress -= 1;
    ASSERT_TRUE(eventually([&] { return exits.reasons().size() == 1; }));
    EXPECT_EQ(exits.reasons()[0], net::TcpExitReason::Timeout);
    EXPECT_EQ(capture.messages(log::Level::Warn, std::string(kTarget)),
              std::vector<std::string>{"TCP read timeout occurred"});
    // A send still reaches the socket of the ended read loop.
    ASSERT_TRUE(run(net::send_bytes(client, {4, 2})).ok());
    EXPECT_EQ(read_exactly(peer, 2), (ByteVec{4, 2}));
    ASSERT_TRUE(run(net::disconnect(client)).ok());
}

TEST(NetTcpClient, FramesInAnyChunkingReachTheParsersConsumers) {
    Server server;
    auto client = make_client("127.0.0.1", server.port());
    proto::MessageParser parser("dev", proto::MsgType::Orvia, {});
    auto parsed = parser.subscribe();
    ASSERT_TRUE(run(net::open_stream(client, parser)).ok());
    auto peer = server.accept();

    ByteVec stream;
    constexpr std::uint32_t kFrames = 500;
    for (std::uint32_t id = 1; id <= kFrames; ++id) {
        proto::MainApp message;
        message.msg_id = id;
        auto frame = testing::mcu_frame(proto::encode(message));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    std::mt19937 rng(11);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t size = std::min<std::size_t>(1 + rng() % 97, stream.size() - at);
        asio::write(peer, asio::buffer(stream.data() + at, size));
        at += size;
    }
    for (std::uint32_t id = 1; id <= kFrames; ++id) {
        auto item = runtime::block_on(runtime::timeout(10s, parsed.recv()));
        ASSERT_TRUE(item && item->ok()) << id;
        EXPECT_EQ(std::get<proto::MainApp>((*item)->second).msg_id, id);
    }
    ASSERT_TRUE(run(net::disconnect(client)).ok());
}

TEST(NetTcpClient, ChunksWithoutReceiverAreDroppedWithAShortErrorLine) {
    testing::LogCapture capture;
    Server server;
    auto client = make_client("127.0.0.1", server.port());
    ASSERT_TRUE(connect(client).ok());
    auto peer = server.accept();
    asio::write(peer, asio::buffer(ByteVec(1000, 7)));
    ASSERT_TRUE(eventually([&] { return !capture.messages(log::Level::Error, std::string(kTarget)).empty(); }));
    // Only the chunk's length is shown: its bytes may carry a WiFi password.
    for (const auto& line : capture.messages(log::Level::Error, std::string(kTarget))) {
        ASSERT_TRUE(line.starts_with("Failed to send message: SendError([...] (")) << line;
        EXPECT_TRUE(line.ends_with(" bytes))")) << line;
    }
    ASSERT_TRUE(run(net::disconnect(client)).ok());
}

TEST(NetTcpClient, DisconnectAbortsBothTasksAndClosesTheSocket) {
    testing::LogCapture capture;
    Server server;
    auto client = make_client("127.0.0.1", server.port());
    ASSERT_TRUE(
        run(net::open_stream(client, proto::MessageParser("dev", proto::MsgType::Orvia, {}))).ok());
    auto peer = server.accept();
    // The parsing task is not cancelled by the disconnect: let it log its start first.
    ASSERT_TRUE(eventually([&] {
        const auto debug = capture.messages(log::Level::Debug, std::string(kTarget));
        return std::find(debug.begin(), debug.end(), "Starting receive tcp data") != debug.end();
    }));
    capture.clear();
    ASSERT_TRUE(run(net::disconnect(client)).ok());
    EXPECT_EQ(capture.messages(log::Level::Debug, std::string(kTarget)),
              (std::vector<std::string>{"Reading task aborted", "Parsing task aborted", "Reader closed"}));
    ByteVec rest(1);
    asio::error_code error;
    peer.read_some(asio::buffer(rest), error);
    EXPECT_EQ(error, asio::error::eof);
}

// A disconnect while the peer streams: the read loop is gone before the parsing task stops, so
// no chunk is published without a receiver (no error line) and every chunk the read loop
// published reaches the parser before its task ends. Rounds with a second receiver count what
// was published; rounds without leave the parsing task the channel's only receiver.
TEST(NetTcpClient, DisconnectWhileThePeerStreamsLogsNoErrorAndParsesEveryPublishedChunk) {
    testing::LogCapture capture;
    proto::MainApp message;
    message.msg_id = 1000;
    const auto frame = testing::mcu_frame(proto::encode(message));
    for (int round = 0; round < 40; ++round) {
        const bool counted = round % 2 == 1;
        Server server;
        auto client = make_client("127.0.0.1", server.port());
        proto::MessageParser parser("dev", proto::MsgType::Orvia, {});
        auto parsed = parser.subscribe();
        std::optional<net::ReceivedChunkReceiver> published;
        if (counted) published.emplace(subscribe(client));
        ASSERT_TRUE(run(net::open_stream(client, std::move(parser))).ok());
        auto peer = server.accept();
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            asio::error_code error;
            while (!stop.load() && !error) {
                asio::write(peer, asio::buffer(frame), error);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        auto first = runtime::block_on(runtime::timeout(10s, parsed.recv()));
        const bool streaming = first && first->ok();
        const bool disconnected = streaming && run(net::disconnect(client)).ok();
        stop.store(true);
        writer.join();
        ASSERT_TRUE(streaming && disconnected) << round;

        // The task owns the parser's only sender: the channel closes when the task has ended.
        std::size_t frames = 1;
        for (;;) {
            auto item = runtime::block_on(runtime::timeout(kMustEnd, parsed.recv()));
            ASSERT_TRUE(item) << round;
            if (!item->ok()) break;
            ++frames;
        }
        if (counted) {
            std::size_t bytes = 0;
            for (auto chunk = published->try_recv(); chunk.ok(); chunk = published->try_recv())
                bytes += chunk->size();
            EXPECT_EQ(frames, bytes / frame.size()) << round;
        }
    }
    EXPECT_EQ(capture.messages(log::Level::Error, std::string(kTarget)),
              std::vector<std::string>{});
}

ByteVec frame_with_id(std::uint32_t id) {
    proto::MainApp message;
    message.msg_id = id;
    return testing::mcu_frame(proto::encode(message));
}

std::uint32_t msg_id_of(const proto::ParsedMessage& message) {
    const auto* app = std::get_if<proto::MainApp>(&message);
    return app ? app->msg_id : 0;
}

// Waits until the task that owns the parser of `parsed` has ended: the parser's channel closes.
bool parser_task_ended(proto::ParsedReceiver& parsed) {
    for (;;) {
        auto item = runtime::block_on(runtime::timeout(kMustEnd, parsed.recv()));
        if (!item) return false;
        if (!item->ok()) return true;
    }
}

TEST(NetTcpClient, ADisconnectFromInsideTheParsingTaskReturnsAndTheClientStreamsAgain) {
    // The client's tasks run on a run time of the test's own, ended with the test, since the
    // parsing task's thread blocks in place while another thread stands in for it.
    auto own = runtime::Runtime::create({.workers = 2});
    Server server;
    auto client = make_client("127.0.0.1", server.port());
    auto disconnected = std::make_shared<std::promise<Status>>();
    auto result = disconnected->get_future();
    // The sink runs on the thread of the task that parses, as the user's callables do.
    const proto::MessageSink disconnect = [client, disconnected](const std::string&,
                                                                 const proto::ParsedMessage&) {
        disconnected->set_value(run(net::disconnect(client)));
    };
    proto::MessageParser self("self", proto::MsgType::Orvia, disconnect);
    auto self_out = self.subscribe();
    ASSERT_TRUE(own->block_on(net::open_stream(client, std::move(self))).ok());
    auto peer = server.accept();
    asio::write(peer, asio::buffer(frame_with_id(1)));
    if (result.wait_for(kMustEnd) != std::future_status::ready) {
        // A disconnect that waits for the task it runs on never ends: its thread cannot be
        // joined, so the run time is left to the process.
        (void)new std::shared_ptr<runtime::Runtime>(std::move(own));
        FAIL() << "the disconnect did not return";
    }
    EXPECT_TRUE(result.get().ok());
    ByteVec rest(1);
    asio::error_code error;
    peer.read_some(asio::buffer(rest), error);
    EXPECT_EQ(error, asio::error::eof);
    EXPECT_TRUE(parser_task_ended(self_out));

    proto::MessageParser again("again", proto::MsgType::Orvia, {});
    auto again_out = again.subscribe();
    ASSERT_TRUE(own->block_on(net::open_stream(client, std::move(again))).ok());
    auto second = server.accept();
    asio::write(second, asio::buffer(frame_with_id(2)));
    auto item = runtime::block_on(runtime::timeout(kMustEnd, again_out.recv()));
    ASSERT_TRUE(item && item->ok());
    EXPECT_EQ(msg_id_of((*item)->second), 2u);
    ASSERT_TRUE(run(net::disconnect(client)).ok());
    EXPECT_TRUE(parser_task_ended(again_out));
}

// A parsing task held up by its consumer: the disconnect returns without it, the client opens a
// new connection with a new parser, and the held-up task then parses what its connection read
// before the disconnect, nothing of the next one, and ends.
TEST(NetTcpClient, ADisconnectDoesNotWaitForABusyParsingTaskWhichStillParsesWhatWasReadBefore) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool inside = false;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    const proto::MessageSink hold_first = [gate](const std::string&,
                                                 const proto::ParsedMessage& message) {
        if (msg_id_of(message) != 1) return;
        runtime::BlockingRegion held_up;
        std::unique_lock lock(gate->mutex);
        gate->inside = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
    };
    auto open_gate = [&] {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    };
    Server server;
    auto client = make_client("127.0.0.1", server.port());
    auto published = subscribe(client);
    proto::MessageParser old("old", proto::MsgType::Orvia, hold_first);
    auto old_out = old.subscribe();
    ASSERT_TRUE(run(net::open_stream(client, std::move(old))).ok());
    auto peer = server.accept();
    asio::write(peer, asio::buffer(frame_with_id(1)));
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, kMustEnd, [&] { return gate->inside; }));
    }
    // Frames 2 to 20 are read and published while the task is held up.
    constexpr std::uint32_t kFrames = 20;
    std::size_t bytes = frame_with_id(1).size();
    for (std::uint32_t id = 2; id <= kFrames; ++id) {
        const auto frame = frame_with_id(id);
        bytes += frame.size();
        asio::write(peer, asio::buffer(frame));
    }
    while (bytes > 0) {
        auto chunk = next_chunk(published);
        ASSERT_TRUE(chunk);
        bytes -= chunk->size();
    }

    auto disconnecting = runtime::spawn_with_handle(net::disconnect(client));
    const auto disconnected = disconnecting.wait_for(kMustEnd);
    bool held_up;
    {
        std::lock_guard lock(gate->mutex);
        held_up = !gate->open;
    }
    if (!disconnected) open_gate();
    ASSERT_TRUE(disconnected && disconnected->ok() && disconnected->value().ok());
    EXPECT_TRUE(held_up);

    proto::MessageParser fresh("new", proto::MsgType::Orvia, {});
    auto new_out = fresh.subscribe();
    ASSERT_TRUE(run(net::open_stream(client, std::move(fresh))).ok());
    auto second = server.accept();
    for (std::uint32_t id = 101; id <= 105; ++id)
        asio::write(second, asio::buffer(frame_with_id(id)));
    for (std::uint32_t id = 101; id <= 105; ++id) {
        auto item = runtime::block_on(runtime::timeout(kMustEnd, new_out.recv()));
        ASSERT_TRUE(item && item->ok());
        EXPECT_EQ(msg_id_of((*item)->second), id);
    }

    open_gate();
    std::vector<std::uint32_t> ids;
    for (;;) {
        auto item = runtime::block_on(runtime::timeout(kMustEnd, old_out.recv()));
        ASSERT_TRUE(item);
        if (!item->ok()) break;  // closed: the old task has ended with its parser
        ids.push_back(msg_id_of((*item)->second));
    }
    std::vector<std::uint32_t> expected(kFrames);
    std::iota(expected.begin(), expected.end(), 1u);
    EXPECT_EQ(ids, expected);
    ASSERT_TRUE(run(net::disconnect(client)).ok());
}

TEST(NetTcpClient, AnAbortedSendStillWritesEveryByteItStarted) {
    Server server;
    auto client = make_client("127.0.0.1", server.port());
    ASSERT_TRUE(connect(client).ok());
    auto peer = server.accept();
    const ByteVec big = random_bytes(16 << 20, 3);
    auto send = runtime::spawn_with_handle(net::send_bytes(client, big));
    std::this_thread::sleep_for(200ms);  // the peer reads nothing: the write is stuck half-way
    send.abort();
    auto tail = runtime::spawn_with_handle(net::send_bytes(client, {1, 2, 3}));
    ByteVec expected = big;
    expected.insert(expected.end(), {1, 2, 3});
    EXPECT_EQ(read_exactly(peer, expected.size()), expected);
    auto tail_result = tail.wait_for(kMustEnd);
    ASSERT_TRUE(tail_result && tail_result->ok() && tail_result->value().ok());
    ASSERT_TRUE(run(net::disconnect(client)).ok());
}

// Counts the bytes the peer reads until the connection ends; whether it ended.
std::pair<std::size_t, bool> read_to_end(tcp::socket& peer) {
    std::size_t total = 0;
    ByteVec buffer(1 << 16);
    for (;;) {
        asio::error_code error;
        total += peer.read_some(asio::buffer(buffer), error);
        if (error) return {total, error == asio::error::eof};
    }
}

// A peer that takes no byte: the write ends with the time-out, also when a command and a
// disconnect wait for the client behind it, and the connection with it (half a frame may have
// gone out): the command fails at once and no byte of it follows the torn one. A later connect
// opens a new connection. While a main-controller update runs the write waits on instead, and
// finishes once the peer reads, the command after it.
TEST(NetTcpClient, AWriteThePeerTakesNoByteOfTimesOutUnlessAnMcuUpdateRuns) {
    const struct {
        const char* name;
        bool mcu_update;
    } cases[] = {{"no update", false}, {"an MCU update runs", true}};
    testing::ReadTimeout limit(300ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        auto client = make_client("127.0.0.1", server.port());
        ASSERT_TRUE(connect(client).ok());
        auto peer = server.accept();
        net::McuDfuInProgress.store(c.mcu_update ? 1 : 0);
        ByteVec big(16 << 20, 7);
        const auto begun = std::chrono::steady_clock::now();
        auto send = runtime::spawn_with_handle(net::send_bytes(client, big));
        std::this_thread::sleep_for(50ms);
        auto later = runtime::spawn_with_handle(net::send_bytes(client, {1, 2, 3}));
        std::this_thread::sleep_for(50ms);
        auto disconnect = runtime::spawn_with_handle(net::disconnect(client));
        if (c.mcu_update) {
            EXPECT_FALSE(send.wait_for(1s).has_value());  // three limits and more
            ByteVec expected = big;
            expected.insert(expected.end(), {1, 2, 3});
            EXPECT_EQ(read_exactly(peer, expected.size()), expected);
            auto sent = send.wait_for(kMustEnd);
            ASSERT_TRUE(sent && sent->ok());
            EXPECT_TRUE(sent->value().ok());
        } else {
            auto sent = send.wait_for(kMustEnd);
            ASSERT_TRUE(sent && sent->ok());
            ASSERT_FALSE(sent->value().ok());
            EXPECT_EQ(sent->value().error().message,
                      "TCP write timed out: the headset took no byte for 0.3 s");
            EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
            const auto [read, ended] = read_to_end(peer);
            EXPECT_TRUE(ended);
            EXPECT_LT(read, big.size());
        }
        auto later_sent = later.wait_for(kMustEnd);
        ASSERT_TRUE(later_sent && later_sent->ok());
        EXPECT_EQ(later_sent->value().ok(), c.mcu_update);
        net::McuDfuInProgress.store(0);
        auto disconnected = disconnect.wait_for(kMustEnd);
        ASSERT_TRUE(disconnected && disconnected->ok());
        EXPECT_TRUE(disconnected->value().ok());

        ASSERT_TRUE(connect(client).ok());
        auto next = server.accept();
        ASSERT_TRUE(run(net::send_bytes(client, {1, 2, 3})).ok());
        EXPECT_EQ(read_exactly(next, 3), (ByteVec{1, 2, 3}));
        ASSERT_TRUE(run(net::disconnect(client)).ok());
    }
}

// A headset that streams until told to stop or its connection fails, and never reads.
std::jthread stream_without_reading(tcp::socket& peer) {
    return std::jthread([&peer](std::stop_token stop) {
        asio::error_code error;
        while (!stop.stop_requested() && !error) {
            asio::write(peer, asio::buffer(ByteVec(16, 1)), error);
            std::this_thread::sleep_for(2ms);
        }
    });
}

// A headset that streams but takes no byte of a write: the write times out and the module shuts
// the connection down, so the read loop's end is the module's doing, not the headset's. A headset
// that ends its stream itself before such a write is still the peer that closed.
TEST(NetTcpClient, AReadLoopEndedByAWriteTimeOutBlamesNoPeer) {
    const struct {
        const char* name;
        bool headset_closes;
        net::TcpExitReason reason;
        std::string warning;
    } cases[] = {
        {"the write times out", false, net::TcpExitReason::Timeout,
         "Connection shut down after a TCP write timed out"},
        {"the headset closed before the write", true, net::TcpExitReason::Disconnected,
         "Connection closed by peer."},
    };
    // Long enough that a streaming headset never looks silent on a busy machine.
    testing::ReadTimeout limit(1s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture capture;
        ExitReasons exits;
        Server server;
        auto client = make_client("127.0.0.1", server.port());
        auto chunks = subscribe(client);
        ASSERT_TRUE(connect(client).ok());
        auto peer = server.accept();
        auto streaming = stream_without_reading(peer);
        ASSERT_TRUE(next_chunk(chunks));
        if (c.headset_closes) {
            streaming.request_stop();
            streaming.join();
            peer.shutdown(tcp::socket::shutdown_send);
            ASSERT_TRUE(eventually([&] { return exits.reasons().size() == 1; }));
        }
        auto sent = run(net::send_bytes(client, ByteVec(16 << 20, 7)));
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().message, "TCP write timed out: the headset took no byte for 1 s");
        ASSERT_TRUE(eventually([&] { return exits.reasons().size() == 1; }));
        EXPECT_EQ(exits.reasons(), std::vector<net::TcpExitReason>{c.reason});
        EXPECT_EQ(capture.messages(log::Level::Warn, std::string(kTarget)),
                  std::vector<std::string>{c.warning});
        ASSERT_TRUE(run(net::disconnect(client)).ok());
    }
}

// A client that shares `client`'s connection, made as a firmware update makes its own.
SharedTcpClient share(const SharedTcpClient& client) {
    return runtime::block_on([](SharedTcpClient client) -> asio::awaitable<SharedTcpClient> {
        auto guard = co_await client->lock();
        co_return guard->share_connection();
    }(client));
}

bool has_connection(const SharedTcpClient& client) {
    return runtime::block_on([](SharedTcpClient client) -> asio::awaitable<bool> {
        auto guard = co_await client->lock();
        co_return co_await guard->has_connection();
    }(client));
}

// Runs `action` once, on the thread that writes the first record whose message starts with
// `prefix`, while that record is written.
class OnRecord : public log::Sink {
  public:
    OnRecord(std::string prefix, std::function<void()> action)
        : prefix_(std::move(prefix)), action_(std::move(action)) {}
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Record& record) override {
        if (record.message.starts_with(prefix_) && !std::exchange(done_, true)) action_();
    }

  private:
    std::string prefix_;
    std::function<void()> action_;
    bool done_ = false;  // records of the prefix come from the one thread that connects
};

// A client sharing the connection (a firmware update's) follows its owner's reconnect: it
// reports the new connection as there, and its own connection's end as gone, and its writes go
// to the new connection.
TEST(NetTcpClient, ASharedConnectionFollowsAReconnect) {
    ExitReasons exits;
    Server server;
    auto client = make_client("127.0.0.1", server.port());
    ASSERT_TRUE(connect(client).ok());
    auto shared = share(client);
    EXPECT_TRUE(has_connection(shared));
    server.accept().close();
    ASSERT_TRUE(eventually([&] { return exits.reasons().size() == 1; }));
    EXPECT_FALSE(has_connection(shared));

    ASSERT_TRUE(connect(client).ok());
    auto peer = server.accept();
    EXPECT_TRUE(has_connection(shared));
    auto sink = net::tcp_send_sink(shared);
    runtime::block_on([](decltype(sink) sink) -> asio::awaitable<void> {
        sink({1, 2, 3});
        co_return;
    }(sink));
    EXPECT_EQ(read_exactly(peer, 3), (ByteVec{1, 2, 3}));
    ASSERT_TRUE(run(net::disconnect(client)).ok());
    EXPECT_FALSE(has_connection(shared));
}

// A shared client's write that waits for the write half while the owner reconnects gets it the
// moment the reconnect lets go, on threads of their own: it writes with the new connection's
// state, so its time-out is the new read loop's cause, not a peer that closed.
TEST(NetTcpClient, AWriteWaitingForAReconnectUsesTheNewConnectionsState) {
    // Long enough that a streaming headset never looks silent on a busy machine.
    testing::ReadTimeout limit(1s);
    testing::LogCapture capture;
    ExitReasons exits;
    Server server;
    auto client = make_client("127.0.0.1", server.port());
    ASSERT_TRUE(connect(client).ok());
    auto shared = share(client);
    server.accept().close();
    ASSERT_TRUE(eventually([&] { return exits.reasons().size() == 1; }));

    // The reconnect holds the write half from before its first line until the connection is
    // open; the write queued at that line waits for it on a run time of two workers.
    auto own = runtime::Runtime::create({.workers = 2});
    std::optional<runtime::JoinHandle<Status>> send;
    auto queue_send = std::make_shared<OnRecord>("Connecting to ", [&] {
        send = runtime::spawn_with_handle(net::send_bytes(shared, ByteVec(16 << 20, 7)));
    });
    log::add_sink(queue_send);
    const Status connected = connect(client, *own);
    log::remove_sink(queue_send.get());
    ASSERT_TRUE(connected.ok());
    ASSERT_TRUE(send);
    auto peer = server.accept();
    auto streaming = stream_without_reading(peer);
    auto sent = send->wait_for(kMustEnd);
    ASSERT_TRUE(sent && sent->ok());
    ASSERT_FALSE(sent->value().ok());
    EXPECT_EQ(sent->value().error().message, "TCP write timed out: the headset took no byte for 1 s");
    ASSERT_TRUE(eventually([&] { return exits.reasons().size() == 2; }));
    EXPECT_EQ(exits.reasons(), (std::vector<net::TcpExitReason>{net::TcpExitReason::Disconnected,
                                                                net::TcpExitReason::Timeout}));
    EXPECT_EQ(capture.messages(log::Level::Warn, std::string(kTarget)),
              (std::vector<std::string>{"Connection closed by peer.",
                                        "Connection shut down after a TCP write timed out"}));
    ASSERT_TRUE(run(net::disconnect(client)).ok());
}

// Notes the bracket's calls, and whether the write is inside it now.
struct NotingBracket final : net::WriteBracket {
    void before_write() override {
        EXPECT_FALSE(inside.exchange(true));
        calls.push_back("before");
    }
    void after_write(bool sent) override {
        EXPECT_TRUE(inside.exchange(false));
        calls.push_back(sent ? "sent" : "not yet");
    }
    std::atomic<bool> inside{false};
    std::vector<std::string> calls;
};

// A peer that reads in slow steps takes a write longer than the time-out, which goes on since
// each step moves it; each syscall is bracketed, none of the waits, and only the last is sent.
TEST(NetTcpClient, AWriteGoesOnWhileThePeerTakesBytesAndWaitsOutsideItsBracket) {
    testing::ReadTimeout limit(500ms);
    Server server;
    auto client = make_client("127.0.0.1", server.port());
    ASSERT_TRUE(connect(client).ok());
    auto peer = server.accept();
    const ByteVec big = random_bytes(16 << 20, 5);
    NotingBracket bracket;
    auto send = runtime::spawn_with_handle(
        [](SharedTcpClient client, const ByteVec& bytes, NotingBracket& bracket)
            -> asio::awaitable<Status> {
            auto guard = co_await client->lock();
            co_return co_await guard->send(bytes, &bracket);
        }(client, big, bracket));
    ByteVec got;
    const auto begun = std::chrono::steady_clock::now();
    while (got.size() < big.size()) {
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(bracket.inside.load());  // waiting for room holds nothing
        auto step = read_exactly(peer, std::min<std::size_t>(big.size() - got.size(), 1 << 20));
        got.insert(got.end(), step.begin(), step.end());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 1s);  // 16 steps: twice the limit
    EXPECT_EQ(got, big);
    auto sent = send.wait_for(kMustEnd);
    ASSERT_TRUE(sent && sent->ok());
    EXPECT_TRUE(sent->value().ok());
    const auto& calls = bracket.calls;
    ASSERT_GE(calls.size(), 4u);  // one step could not have taken it all
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const char* expected = i % 2 == 0 ? "before" : i + 1 == calls.size() ? "sent" : "not yet";
        EXPECT_EQ(calls[i], expected) << i;
    }
    ASSERT_TRUE(run(net::disconnect(client)).ok());
}

TEST(NetTcpClient, OnlyTheLatestParsingTaskReceives) {
    testing::LogCapture capture;
    Server server;
    auto client = make_client("127.0.0.1", server.port());
    proto::MessageParser first("first", proto::MsgType::Orvia, {});
    proto::MessageParser second("second", proto::MsgType::Orvia, {});
    auto first_out = first.subscribe();
    auto second_out = second.subscribe();
    ASSERT_TRUE(run(net::open_stream(client, first)).ok());
    auto peer = server.accept();
    ASSERT_TRUE(run(net::open_stream(client, second)).ok());
    EXPECT_EQ(capture.messages(log::Level::Warn, std::string(kTarget)),
              std::vector<std::string>{"Connection already exists."});
    const auto debug = capture.messages(log::Level::Debug, std::string(kTarget));
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "Aborted old parsing task in start_listen"), 1);

    proto::MainApp message;
    message.msg_id = 9;
    asio::write(peer, asio::buffer(testing::mcu_frame(proto::encode(message))));
    auto item = runtime::block_on(runtime::timeout(10s, second_out.recv()));
    ASSERT_TRUE(item && item->ok());
    EXPECT_EQ((*item)->first, "second");
    EXPECT_FALSE(first_out.try_recv().ok());
    ASSERT_TRUE(run(net::disconnect(client)).ok());
}

TEST(NetTcpClient, SinkWritesEachCall) {
    Server server;
    auto client = make_client("127.0.0.1", server.port());
    ASSERT_TRUE(connect(client).ok());
    auto peer = server.accept();

    // The sink is called from a task, as the firmware update calls it; each call is one write.
    auto sink = net::tcp_send_sink(client);
    runtime::block_on([](decltype(sink) sink) -> asio::awaitable<void> {
        sink({});
        sink({1, 2});
        co_await runtime::sleep(50ms);
        sink({3});
    }(sink));
    EXPECT_EQ(read_exactly(peer, 3), (ByteVec{1, 2, 3}));
    ASSERT_TRUE(run(net::disconnect(client)).ok());
}

TEST(NetTcpClient, AResetConnectionEndsTheReadLoopWithAReadError) {
    testing::LogCapture capture;
    ExitReasons exits;
    Server server;
    auto client = make_client("127.0.0.1", server.port());
    auto chunks = subscribe(client);
    ASSERT_TRUE(connect(client).ok());
    auto peer = server.accept();
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();  // sends a reset (a destructor would clear the linger option first)
    ASSERT_TRUE(eventually([&] { return exits.reasons().size() == 1; }));
    EXPECT_EQ(exits.reasons()[0], net::TcpExitReason::ConnectionError);
    EXPECT_EQ(capture.messages(log::Level::Warn, std::string(kTarget)),
              std::vector<std::string>{"Failed to read: Connection reset by peer"});
    ASSERT_TRUE(run(net::disconnect(client)).ok());
}

TEST(NetTcpClient, ReadsOfAtLeast20480BytesAreWarnedAbout) {
    testing::LogCapture capture;
    Server server;
    auto client = make_client("127.0.0.1", server.port());
    auto chunks = subscribe(client);
    ASSERT_TRUE(connect(client).ok());
    auto peer = server.accept();
    for (std::size_t size : {std::size_t{20479}, std::size_t{20480}}) {
        capture.clear();
        asio::write(peer, asio::buffer(ByteVec(size, 1)));
        std::size_t got = 0;
        std::vector<std::size_t> reads;
        while (got < size) {
            auto chunk = next_chunk(chunks);
            ASSERT_TRUE(chunk);
            got += chunk->size();
            reads.push_back(chunk->size());
        }
        std::vector<std::string> expected;
        for (auto n : reads) {
            if (n >= net::LARGE_READ_BYTES) expected.push_back("tcp read " + std::to_string(n) + " bytes");
        }
        EXPECT_EQ(capture.messages(log::Level::Warn, std::string(kTarget)), expected);
    }
    ASSERT_TRUE(run(net::disconnect(client)).ok());
}

// A backlog read at once brings the warning with every read: a few a second per connection, the
// rest counted, and what is still held back written when the connection's read loop ends.
TEST(NetTcpClient, LargeReadWarningsAreLimitedAndCountedByTheEndOfTheLoop) {
    testing::LogCapture capture(log::Level::Warn);
    Server server;
    auto client = make_client("127.0.0.1", server.port());
    auto chunks = subscribe(client);
    ASSERT_TRUE(connect(client).ok());
    auto peer = server.accept();
    constexpr std::size_t kBytes = std::size_t{32} << 20;
    std::thread writer([&peer] { asio::write(peer, asio::buffer(ByteVec(kBytes, 1))); });
    std::size_t got = 0;
    std::size_t large = 0;
    while (got < kBytes) {
        auto chunk = next_chunk(chunks);
        if (!chunk) break;
        got += chunk->size();
        if (chunk->size() >= net::LARGE_READ_BYTES) ++large;
    }
    writer.join();
    ASSERT_EQ(got, kBytes);
    ASSERT_TRUE(run(net::disconnect(client)).ok());

    const std::string summary = " similar lines within one second: tcp read N bytes";
    std::size_t shown = 0;
    std::size_t counted = 0;
    EXPECT_TRUE(eventually([&] {
        shown = counted = 0;
        for (const auto& m : capture.messages(log::Level::Warn, std::string(kTarget))) {
            if (m.starts_with("tcp read ")) ++shown;
            if (m.starts_with("Suppressed ") && m.ends_with(summary))
                counted += std::stoul(m.substr(std::string_view("Suppressed ").size()));
        }
        return shown + counted >= large;
    }));
    EXPECT_EQ(shown + counted, large);
    EXPECT_LT(shown, large);
}

TEST(NetTcpClient, AParsingTaskThatFellBehindReportsTheLagAndGoesOn) {
    testing::LogCapture capture;
    auto [data_tx, chunks] = runtime::broadcast::channel<net::ReceivedChunk>(net::RECEIVED_DATA_CAPACITY);
    proto::MessageParser parser("dev", proto::MsgType::Orvia, {});
    auto parsed = parser.subscribe();
    proto::MainApp message;
    message.msg_id = 1;
    const auto frame = testing::mcu_frame(proto::encode(message));
    for (std::size_t i = 0; i < net::RECEIVED_DATA_CAPACITY + 5; ++i) {
        data_tx.send(i + 1 == net::RECEIVED_DATA_CAPACITY + 5 ? frame : ByteVec{0});
    }
    { auto closing = std::move(data_tx); }
    runtime::block_on(net::tcp_parse_task(std::move(chunks), std::move(parser)));
    EXPECT_EQ(capture.messages(log::Level::Error, std::string(kTarget)),
              std::vector<std::string>{"Error receiving tcp data: Lagged(5)"});
    auto item = parsed.try_recv();
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(std::get<proto::MainApp>(item->second).msg_id, 1u);
}

// A device that floods bad frames and then ends the connection itself: right after the read
// loop's end its parser writes what it held back, once; the parsing task then waits on and parses
// the next connection, and a later disconnect repeats no count.
TEST(NetTcpClient, AConnectionTheDeviceEndsHasItsParserWriteTheHeldBackCountOnce) {
    enum class Ending { PeerClose, Reset, Silence };
    struct Case {
        Ending ending;
        std::string warning;
    };
    const Case cases[] = {
        {Ending::PeerClose, "Connection closed by peer."},
        {Ending::Reset, "Failed to read: Connection reset by peer"},
        {Ending::Silence, "TCP read timeout occurred"},
    };
    const std::string summary =
        "Suppressed 7 similar lines within one second: CRC16 verification failed";
    ByteVec flood;
    for (int i = 0; i < 12; ++i) {
        const ByteVec bad = testing::mcu_frame(ByteVec{0x08, 0x05}, true);
        flood.insert(flood.end(), bad.begin(), bad.end());
    }
    proto::MainApp message;
    message.msg_id = 3;
    const ByteVec good = testing::mcu_frame(proto::encode(message));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        std::optional<testing::ReadTimeout> quick;
        // Silence ends the loop only once the flood is read: no main-controller update runs.
        struct UpdateRuns {
            bool on;
            explicit UpdateRuns(bool on) : on(on) {
                if (on) net::McuDfuInProgress += 1;
            }
            void end() {
                if (std::exchange(on, false)) net::McuDfuInProgress -= 1;
            }
            ~UpdateRuns() { end(); }
        } update(c.ending == Ending::Silence);
        if (c.ending == Ending::Silence) quick.emplace(100ms);
        testing::LogCapture capture;
        ExitReasons exits;
        Server server;
        auto client = make_client("127.0.0.1", server.port());
        // One window for the whole flood, however slowly it is parsed.
        proto::MessageParser parser("dev", proto::MsgType::Orvia, {},
                                    [] { return std::chrono::steady_clock::time_point{}; });
        auto parsed = parser.subscribe();
        auto chunks = subscribe(client);
        ASSERT_TRUE(run(net::open_stream(client, std::move(parser))).ok());
        {
            auto peer = server.accept();
            asio::write(peer, asio::buffer(flood));
            if (c.ending == Ending::PeerClose) {
                peer.close();
            } else {
                // Read first, so that neither the reset nor the silence comes before the flood.
                for (std::size_t read = 0; read < flood.size();) {
                    auto chunk = next_chunk(chunks);
                    ASSERT_TRUE(chunk);
                    read += chunk->size();
                }
            }
            if (c.ending == Ending::Reset) {
                peer.set_option(asio::socket_base::linger(true, 0));
                peer.close();
            } else if (c.ending == Ending::Silence) {
                update.end();
                ASSERT_TRUE(eventually([&] { return exits.reasons().size() == 1; }));
            }
        }
        const auto summaries = [&] {
            std::vector<std::string> out;
            for (const auto& m : capture.messages(log::Level::Error))
                if (m.starts_with("Suppressed")) out.push_back(m);
            return out;
        };
        ASSERT_TRUE(eventually([&] { return !summaries().empty(); }));
        EXPECT_EQ(summaries(), std::vector<std::string>{summary});
        // Written after the connection's end was noticed.
        const auto records = capture.records();
        const auto at = [&](const std::string& text) {
            return std::find_if(records.begin(), records.end(),
                                [&](const auto& r) { return r.message == text; }) - records.begin();
        };
        EXPECT_LT(at(c.warning), at(summary));

        // The same parsing task parses the next connection.
        quick.reset();
        ASSERT_TRUE(connect(client).ok());
        auto peer = server.accept();
        asio::write(peer, asio::buffer(good));
        auto item = runtime::block_on(runtime::timeout(kMustEnd, parsed.recv()));
        ASSERT_TRUE(item && item->ok());
        EXPECT_EQ(std::get<proto::MainApp>((*item)->second).msg_id, 3u);
        ASSERT_TRUE(run(net::disconnect(client)).ok());
        // The parser's channel closes once the task has dropped the parser.
        auto closed = runtime::block_on(runtime::timeout(kMustEnd, parsed.recv()));
        ASSERT_TRUE(closed && !closed->ok());
        EXPECT_EQ(closed->error().kind, runtime::broadcast::RecvError::Kind::Closed);
        EXPECT_EQ(summaries(), std::vector<std::string>{summary});
    }
}

}  // namespace
}  // namespace orvia
