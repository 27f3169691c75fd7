#include "dfu/tcp_dfu.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <system_error>

#include "common/leaked.hpp"
#include "dfu/model.hpp"
#include "dfu/ota_exchange.hpp"
#include "dfu/update_claims.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/tcp_tasks.hpp"
#include "runtime/runtime.hpp"

namespace orvia::dfu {
namespace {

constexpr std::string_view kTarget = log::target::tcp_client;

// The clients whose update runs, by the client itself: one that is gone and another made in its
// place are two.
UpdateClaims<std::weak_ptr<const void>, std::owner_less<>>& client_claims() {
    static auto& claims = leaked<UpdateClaims<std::weak_ptr<const void>, std::owner_less<>>>();
    return claims;
}

// Feeds `parser` with every received chunk until the channel lags or closes.
asio::awaitable<void> feed(net::ReceivedChunkReceiver& chunks, proto::MessageParser& parser) {
    for (;;) {
        auto item = co_await chunks.recv();
        if (!item.ok()) co_return;
        parser.append(*item);
    }
}

// The update's forwarder: feeds its parser until the connection's read loop has ended, and then
// with every chunk that loop published before its end. Its end drops the parser, which ends the
// update's answer stream: a connection that is gone ends the update at once.
asio::awaitable<void> forward_answers(net::ReceivedChunkReceiver chunks, proto::MessageParser parser,
                                      asio::awaitable<void> connection_end) {
    using namespace asio::experimental::awaitable_operators;
    const auto first = co_await (feed(chunks, parser) || std::move(connection_end));
    if (first.index() == 0) co_return;
    for (auto item = chunks.try_recv(); item.ok(); item = chunks.try_recv()) parser.append(*item);
}

// Runs the exchange and ends the update's forwarder with it.
asio::awaitable<void> run_mcu_dfu(std::vector<std::uint8_t> image, SharedDfuManager manager,
                                  DfuSink sink, proto::ParsedReceiver answers,
                                  runtime::AbortHandle forwarder,
                                  std::chrono::milliseconds inactivity_timeout) {
    struct StopForwarder {
        runtime::AbortHandle task;
        ~StopForwarder() { task.abort(); }
    } stop_forwarder{std::move(forwarder)};
    const Status status = co_await run_dfu_flow(std::move(manager), std::move(image),
                                                std::move(sink), std::move(answers),
                                                inactivity_timeout);
    if (!status) log::error(kTarget, "Failed to start TCP DFU: {}", status.error().message);
}

}  // namespace

asio::awaitable<Status> start_tcp_dfu(net::SharedTcpClient client, std::string ota_path) {
    // The image is checked and read before the client's mutex is taken, on the blocking pool: no
    // file I/O holds up the client's other operations nor the run time's sockets.
    // (The job is named: a capturing lambda made inside a co_await expression is destroyed twice
    // by GCC 12.)
    auto load = [ota_path]() -> Result<std::vector<std::uint8_t>> {
        std::error_code error;
        (void)std::filesystem::status(ota_path, error);
        if (error) return Error{"OTA file does not exist: " + ota_path};
        return load_dfu_file(ota_path);
    };
    auto image = co_await runtime::spawn_blocking(std::move(load));
    if (!image) co_return image.error();
    UpdateClaim claim = client_claims().claim(client);
    if (!claim) co_return Error{"An update is already running on this client"};

    auto locked = co_await client->lock();
    if (!co_await locked->has_connection()) co_return Error{"No active connection"};
    auto manager = std::make_shared<runtime::AsyncMutex<DfuManager>>(DfuMode::Mcu);
    (co_await manager->lock())->hold_claim(std::move(claim));
    DfuSink sink = net::tcp_send_sink(locked->share_connection());
    // The update's own parser, with no sink: its messages reach the update only, never the data
    // path a second time.
    proto::MessageParser parser(fmt::format("{}:{}", locked->addr().to_string(), locked->port()),
                                proto::MsgType::Orvia, {});
    proto::ParsedReceiver answers = parser.subscribe();
    runtime::AbortHandle forwarder =
        runtime::spawn_with_handle(forward_answers(locked->subscribe(), std::move(parser),
                                                   locked->read_loop_end()))
            .abort_handle();
    log::info(kTarget, "Starting TCP DFU...");
    runtime::spawn(run_mcu_dfu(std::move(image).value(), std::move(manager), std::move(sink),
                               std::move(answers), std::move(forwarder),
                               dfu_inactivity_timeout()));
    co_return Status{};
}

}  // namespace orvia::dfu
