/*
 * Exposes a shared TCP client to Python as a class, and supplies the connect, send and disconnect
 * steps for other classes that own such a client. Each asynchronous step is a coroutine yielding a
 * Result, which a thin wrapper hands to make_awaitable to get the Python object to await. The
 * blocking disconnect runs the same coroutine through block_on instead, so both ways of closing
 * share one body and one error text.
 */
#include "python/py_tcp_client.hpp"

#include <fmt/format.h>

#include <utility>

#include "python/awaitable.hpp"
#include "python/bind.hpp"
#include "python/py_message_parser.hpp"

namespace orvia::python {
namespace {

constexpr const char* kDisconnectDoc =
    "Disconnect TCP connection and abort background read/parse tasks.\n"
    "\n"
    "This is important for graceful shutdown to avoid native crashes during\n"
    "interpreter teardown when background callbacks might still run.";

constexpr const char* kDisconnectBlockingDoc =
    "Blocking disconnect. Does NOT require a running Python asyncio event loop.\n"
    "\n"
    "Use this in Qt shutdown paths where \"no running event loop\" can occur,\n"
    "to ensure background tasks are aborted before interpreter teardown.";

// Keeps success as a plain Unit and puts the failed step before the error text: "timed out" while
// connecting becomes "Failed to connect to TCP server: timed out".
Result<Unit> with_prefix(const char* prefix, const Status& status) {
    if (!status.ok()) return Error{prefix + status.error().message};
    return Unit{};
}

// Parameters are taken by value so that the coroutine frame owns them. The wrapper that starts the
// work returns before it finishes, and a reference parameter could dangle by then; the other
// coroutines here follow the same rule.
asio::awaitable<Result<Unit>> start_data_stream_work(net::SharedTcpClient client,
                                                     proto::MessageParser parser) {
    co_return with_prefix("Failed to connect to TCP server: ",
                          co_await net::open_stream(std::move(client), std::move(parser)));
}

// msg_id is not added to the bytes sent, so data must already be the complete frame. With msg_id 7
// and 12 bytes of data, those 12 bytes go to the client and the await yields 7; a failed send
// yields the error and no id.
asio::awaitable<Result<std::uint32_t>> send_command_work(net::SharedTcpClient client,
                                                         std::uint32_t msg_id,
                                                         std::vector<std::uint8_t> data) {
    auto sent = co_await net::send_bytes(std::move(client), std::move(data));
    if (!sent.ok()) co_return Error{"Failed to send command to TCP server: " + sent.error().message};
    co_return msg_id;
}

asio::awaitable<Result<Unit>> disconnect_work(net::SharedTcpClient client) {
    co_return with_prefix("Failed to disconnect from TCP server: ",
                          co_await net::disconnect(std::move(client)));
}

PyTcpClient make_py_tcp_client(std::string addr, std::uint16_t port) {
    return PyTcpClient{new_tcp_client(addr, port)};
}

// The awaitable takes its parser by value, so it gets a copy of the parser object and the one
// inside py_parser is not moved from.
Ref start_data_stream(const PyTcpClient& self, PyMessageParser& py_parser) {
    return start_data_stream_awaitable(self.client, py_parser.parser);
}

Ref send_command(const PyTcpClient& self, std::uint32_t msg_id, std::vector<std::uint8_t> data) {
    return send_command_frame(self.client, msg_id, std::move(data));
}

Ref disconnect_tcp(const PyTcpClient& self) {
    return disconnect_awaitable(self.client);
}

void disconnect_tcp_blocking(const PyTcpClient& self) {
    disconnect_blocking(self.client);
}

}  // namespace

// The raise has to leave the function, because value() is valid only on a successful result.
net::SharedTcpClient new_tcp_client(const std::string& addr, std::uint16_t port) {
    auto client = net::TcpClient::create(addr, port);
    if (!client.ok()) {
        raise_bad_value("addr", fmt::format("'{}' is not an IP address (IPv4 dotted, or IPv6 "
                                            "without brackets; host names are not resolved)",
                                            addr));
    }
    return std::move(client).value();
}

Ref start_data_stream_awaitable(net::SharedTcpClient client, proto::MessageParser parser) {
    return make_awaitable(start_data_stream_work(std::move(client), std::move(parser)));
}

Ref send_command_frame(net::SharedTcpClient client, std::uint32_t msg_id,
                       std::vector<std::uint8_t> data) {
    return make_awaitable(send_command_work(std::move(client), msg_id, std::move(data)));
}

Ref disconnect_awaitable(net::SharedTcpClient client) {
    return make_awaitable(disconnect_work(std::move(client)));
}

// The coroutine reports failure as a Result; it becomes a Python exception only here, after
// block_on has returned.
void disconnect_blocking(net::SharedTcpClient client) {
    auto result = block_on(disconnect_work(std::move(client)));
    if (!result.ok()) raise_runtime_error(result.error().message);
}

// Each signature string names the arguments in the order of the bound C++ function's parameters,
// so the two must change together.
PyTypeObject* class_PyTcpClient() {
    return define_class<PyTcpClient>([] {
        return ClassSpec<PyTcpClient>{
            .name = "orvia_sdk._orvia_sdk.PyTcpClient",
            .constructor = constructor<&make_py_tcp_client>("PyTcpClient", "(addr, port)"),
            .methods =
                {
                    method<&start_data_stream>("PyTcpClient", "start_data_stream",
                                               "($self, py_parser)"),
                    method<&send_command>("PyTcpClient", "send_command",
                                          "($self, msg_id, data)"),
                    method<&disconnect_tcp>("PyTcpClient", "disconnect_tcp", "($self)",
                                            kDisconnectDoc),
                    method<&disconnect_tcp_blocking>("PyTcpClient", "disconnect_tcp_blocking",
                                                     "($self)", kDisconnectBlockingDoc),
                },
        };
    });
}

}  // namespace orvia::python
