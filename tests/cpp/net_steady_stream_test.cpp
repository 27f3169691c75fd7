// A steady EEG stream over loopback, from the socket to the EEG callable, throws no C++ exception:
// an exception costs an unwinding per chunk on a path that runs hundreds of times a second. Every
// unwinding on the threads of the stream's run time is counted by interposers of the unwinder's
// entry points that forward to the next definition (the unwinder's, or a sanitizer's interceptor).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unwind.h>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "data/data_hub.hpp"
#include "data/eeg_workers.hpp"
#include "net/tcp_client.hpp"
#include "proto/codec.hpp"
#include "runtime/runtime.hpp"
#include "support/data_fixture.hpp"
#include "support/proto_frames.hpp"
#include "support/read_timeout.hpp"

namespace {

// The run time whose threads' unwindings are counted (null: none), and the count.
std::atomic<orvia::runtime::Runtime*> g_watched{nullptr};
std::atomic<std::size_t> g_throws{0};

void count_throw() {
    auto* watched = g_watched.load();
    if (watched != nullptr && orvia::runtime::Runtime::current() == watched) ++g_throws;
}

}  // namespace

// Every unwinding starts here or in its rethrow twin: a `throw`, `std::rethrow_exception` (how a
// coroutine's awaiter hands an exception on) and `throw;`.
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
    using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
    static const auto next = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
    count_throw();
    return next(exception);
}

extern "C" _Unwind_Reason_Code _Unwind_Resume_or_Rethrow(_Unwind_Exception* exception) {
    using Rethrow = _Unwind_Reason_Code (*)(_Unwind_Exception*);
    static const auto next =
        reinterpret_cast<Rethrow>(dlsym(RTLD_NEXT, "_Unwind_Resume_or_Rethrow"));
    count_throw();
    return next(exception);
}

namespace orvia {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

class NetSteadyStream : public testing::DataPathTest {};

TEST_F(NetSteadyStream, TenSecondsOfEegFramesThrowNoException) {
    // The interposer sees its own test throw, so a build that bypasses it cannot pass silently.
    auto runtime = runtime::Runtime::create({.workers = 2});
    g_watched = runtime.get();
    runtime->block_on([]() -> asio::awaitable<void> {
        try {
            throw std::runtime_error("counted");
        } catch (const std::runtime_error&) {
        }
        co_return;
    }());
    ASSERT_EQ(g_throws.exchange(0), 1u);

    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto client = *net::TcpClient::create("127.0.0.1", acceptor.local_endpoint().port());
    recorder().register_eeg(true);
    testing::ReadTimeout patient(5min);  // a loaded machine may hold the sender up for seconds
    // Started from the private run time, so the read loop, the parsing task and the EEG worker
    // all run on its threads.
    runtime->block_on([](net::SharedTcpClient client) -> asio::awaitable<void> {
        data::set_callback_worker_running(true);
        auto parser = data::make_parser("dev", proto::MsgType::Orvia);
        EXPECT_TRUE((co_await net::open_stream(client, std::move(parser))).ok());
    }(client));
    auto peer = acceptor.accept();
    // Ends the stream on every way out, a failed assertion included: a callable worker left
    // running would keep the run time's destructor waiting.
    struct EndStream {
        runtime::Runtime& runtime;
        net::SharedTcpClient client;
        ~EndStream() {
            runtime.block_on([](net::SharedTcpClient client) -> asio::awaitable<void> {
                EXPECT_TRUE((co_await net::disconnect(client)).ok());
                data::set_callback_worker_running(false);
            }(client));
        }
    } end_stream{*runtime, client};

    // 2000 samples a second in frames of 10, paced by the clock like a headset.
    auto frame = [](std::uint32_t first) {
        proto::MainApp message;
        message.eeg = proto::EegAcqResponse{.data = testing::eeg_data(first, 10)};
        return testing::mcu_frame(proto::encode(message));
    };
    constexpr std::uint32_t kFramesPerSecond = 200;
    constexpr auto kPeriod = std::chrono::microseconds(1s) / kFramesPerSecond;
    constexpr std::uint32_t kFrames = 10 * kFramesPerSecond;
    constexpr std::size_t kBatches = kFrames * 10 / data::DEFAULT_EEG_BUFFER_LEN;
    std::uint32_t sent = 0;
    auto send_until = [&](std::uint32_t count) {
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t i = 0; sent < count; ++i, ++sent) {
            std::this_thread::sleep_until(start + i * kPeriod);
            asio::write(peer, asio::buffer(frame(10 * sent)));
        }
    };
    // Counting starts once the first batch has reached the callable: the stream is steady.
    send_until(kFrames / kBatches);
    ASSERT_TRUE(recorder().wait_for([](const auto& d) { return d.eeg.size() == 1; }, 30s));
    g_throws = 0;
    send_until(kFrames);
    ASSERT_TRUE(recorder().wait_for([](const auto& d) { return d.eeg.size() == kBatches; }, 60s));
    EXPECT_EQ(g_throws.load(), 0u);
    g_watched = nullptr;

    EXPECT_EQ(recorder().snapshot().eeg.back().sequence_numbers.back(), kFrames * 10 - 1);
}

}  // namespace
}  // namespace orvia
