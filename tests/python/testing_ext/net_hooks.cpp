// Test hooks of the TCP client: a shorter read time-out, the main-controller update flag, a
// `PyTcpStream` over a client's received chunks, and a task that holds a client while it logs.
#include <chrono>

#include "log/log.hpp"
#include "net/tcp_tasks.hpp"
#include "python/awaitable.hpp"
#include "python/bind.hpp"
#include "python/py_tcp_client.hpp"
#include "python/py_tcp_stream.hpp"
#include "python/registry.hpp"
#include "runtime/runtime.hpp"

#include "hook.hpp"

namespace orvia::python {
namespace {

// Read loops started from now on give up after `seconds` of silence.
void set_tcp_read_timeout(double seconds) {
    net::set_read_timeout(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
}

void set_mcu_dfu_in_progress(bool in_progress) {
    net::McuDfuInProgress.store(in_progress ? 1 : 0);
}

// A stream over a new receiver of the client's received chunks.
Ref tcp_client_stream(const PyTcpClient& client) {
    auto receiver = block_on([](net::SharedTcpClient client) -> asio::awaitable<net::ReceivedChunkReceiver> {
        auto guard = co_await client->lock();
        co_return guard->subscribe();
    }(client.client));
    return make_tcp_stream(std::move(receiver));
}

// Holds the client's mutex for `seconds`, logging a warning every 10 ms meanwhile, as a command
// sequence that pauses between its frames does; resolves to () when it lets go.
Ref hold_tcp_client(const PyTcpClient& client, double seconds) {
    return make_awaitable([](net::SharedTcpClient client, double seconds) -> asio::awaitable<Unit> {
        auto guard = co_await client->lock();
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        while (std::chrono::steady_clock::now() < end) {
            log::warn("orvia_sdk::testing", "holding the client");
            co_await runtime::sleep(std::chrono::milliseconds(10));
        }
        co_return Unit{};
    }(client.client, seconds));
}

}  // namespace

std::span<const Export> net_testing_exports() {
    static const Export exports[] = {
        ORVIA_HOOK(set_tcp_read_timeout, "(seconds)"),
        ORVIA_HOOK(set_mcu_dfu_in_progress, "(in_progress)"),
        ORVIA_HOOK(tcp_client_stream, "(client)"),
        ORVIA_HOOK(hold_tcp_client, "(client, seconds)"),
    };
    return exports;
}

}  // namespace orvia::python
