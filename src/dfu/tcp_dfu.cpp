#include "dfu/tcp_dfu.hpp"

#include <filesystem>
#include <system_error>

#include "dfu/model.hpp"
#include "dfu/ota_exchange.hpp"
#include "log/log.hpp"
#include "net/tcp_tasks.hpp"
#include "runtime/runtime.hpp"

namespace orvia::dfu {
namespace {

constexpr std::string_view kTarget = "orvia_sdk::utils::tcp_client";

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
    // The image is checked and read before the client's mutex is taken: no file I/O holds up the
    // client's other operations.
    std::error_code error;
    (void)std::filesystem::status(ota_path, error);
    if (error) co_return Error{"OTA file does not exist: " + ota_path};
    auto image = load_dfu_file(ota_path);
    if (!image) co_return image.error();

    auto locked = co_await client->lock();
    if (!co_await locked->has_connection()) co_return Error{"No active connection"};
    auto manager = std::make_shared<runtime::AsyncMutex<DfuManager>>(DfuMode::Mcu);
    DfuSink sink = net::tcp_send_sink(locked->share_connection());
    // The update's own parser: its messages reach the update only, never the data path a second
    // time.
    proto::MessageParser parser(fmt::format("{}:{}", locked->addr().to_string(), locked->port()),
                                proto::MsgType::Orvia);
    parser.set_feeds_data_handler(false);
    proto::ParsedReceiver answers = parser.subscribe();
    auto shared_parser =
        std::make_shared<runtime::AsyncMutex<proto::MessageParser>>(std::move(parser));
    runtime::AbortHandle forwarder =
        runtime::spawn_with_handle(net::tcp_dfu_forward_task(locked->subscribe(), shared_parser))
            .abort_handle();
    log::info(kTarget, "Starting TCP DFU...");
    runtime::spawn(run_mcu_dfu(std::move(image).value(), std::move(manager), std::move(sink),
                               std::move(answers), std::move(forwarder),
                               dfu_inactivity_timeout()));
    co_return Status{};
}

}  // namespace orvia::dfu
