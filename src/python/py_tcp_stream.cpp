#include "python/py_tcp_stream.hpp"

#include <memory>
#include <utility>

#include "log/bytes.hpp"
#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "python/awaitable.hpp"
#include "python/bind.hpp"
#include "runtime/async_mutex.hpp"

namespace orvia::python {
namespace {

constexpr std::string_view kTarget = log::target::py_tcp_stream;

// One stream's receiver and the limiter of the line that each chunk brings (a few a second, then
// their count; the rest counted at the latest when the stream goes away).
struct StreamReader {
    net::ReceivedChunkReceiver chunks;
    log::LineLimiter lines;
};

// Awaits of one stream take chunks one at a time, in the order they obtain the lock.
using SharedReceiver = std::shared_ptr<runtime::AsyncMutex<StreamReader>>;

struct PyTcpStream {
    SharedReceiver receiver;
};

// What an awaited `__anext__` resolves to: a `bytes` object.
struct ChunkBytes {
    net::ReceivedChunk data;
};

}  // namespace

template <>
struct Converter<ChunkBytes> {
    static Ref to(const ChunkBytes& chunk) {
        return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(chunk.data.data()),
                                               static_cast<Py_ssize_t>(chunk.data.size())));
    }
};

namespace {

asio::awaitable<Result<ChunkBytes>> next_chunk(SharedReceiver shared) {
    auto reader = co_await shared->lock();
    auto received = co_await reader->chunks.recv();
    // A closed channel and a lag alike end the stream for this await.
    if (!received.ok()) co_return Error{"Stream ended unexpectedly"};
    ChunkBytes chunk{std::move(*received)};
    reader->lines.flush();
    if (reader->lines.admit(log::Level::Debug, kTarget, "Received data")) {
        // Every byte: a stream carries device data, never the WiFi settings.
        log::debug(kTarget, "Received data: {}", log::decimal_list(chunk.data, chunk.data.size()));
    }
    co_return chunk;
}

PyObject* stream_aiter(PyObject* self) {
    return boundary([&] {
        SharedBorrow<PyTcpStream> borrow(self, "self");
        return Ref::borrow(self).release();
    });
}

Ref stream_anext(PyTcpStream& self) {
    return make_awaitable(next_chunk(self.receiver));
}

}  // namespace

PyTypeObject* class_PyTcpStream() {
    return define_class<PyTcpStream>([] {
        return ClassSpec<PyTcpStream>{
            .name = "orvia_sdk._orvia_sdk.PyTcpStream",
            .slots = {{Py_am_aiter, reinterpret_cast<void*>(&stream_aiter)},
                      unary_slot<&stream_anext>(Py_am_anext)},
        };
    });
}

Ref make_tcp_stream(net::ReceivedChunkReceiver receiver) {
    return make_instance<PyTcpStream>(
        {std::make_shared<runtime::AsyncMutex<StreamReader>>(
            StreamReader{std::move(receiver), log::LineLimiter()})},
        class_PyTcpStream());
}

}  // namespace orvia::python
