#include "net/mdns/discovery.hpp"

#include <chrono>
#include <exception>
#include <mutex>

#include "common/leaked.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace orvia::net::mdns {
namespace {

using Clock = std::chrono::steady_clock;

// The process-wide daemon behind its mutex, made on first use. The mutex is held only to make the
// daemon and to start, end or stop a browse, never while a scan waits.
struct DaemonCell {
    std::mutex mutex;
    std::shared_ptr<ServiceDaemon> daemon;
    DaemonFactory factory = &start_network_daemon;
};

DaemonCell& MdnsDaemon() {
    static auto& cell = leaked<DaemonCell>();
    return cell;
}

// Runs `use(daemon)` under the daemon mutex, making the daemon first if needed.
template <class Use>
auto with_daemon(Use use) -> Result<std::invoke_result_t<Use&, std::shared_ptr<ServiceDaemon>&>> {
    DaemonCell& cell = MdnsDaemon();
    std::lock_guard lock(cell.mutex);
    if (!cell.daemon) {
        auto made = cell.factory();
        if (!made) return made.error();
        cell.daemon = std::move(*made);
    }
    return use(cell.daemon);
}

// A browse and the daemon it runs on: `start` under the daemon mutex, ended when dropped.
class OwnedBrowse {
  public:
    static Result<OwnedBrowse> start() {
        auto started = with_daemon([](std::shared_ptr<ServiceDaemon>& daemon) -> Result<OwnedBrowse> {
            auto browse = daemon->browse(MDNS_SERVICE_TYPE);
            if (!browse) return browse.error();
            return OwnedBrowse(daemon, std::move(*browse));
        });
        if (!started) return started.error();
        return std::move(*started);
    }
    OwnedBrowse(OwnedBrowse&&) noexcept = default;
    ~OwnedBrowse() {
        if (!daemon_) return;
        std::lock_guard lock(MdnsDaemon().mutex);
        daemon_->end_browse(browse_.id);
    }

    EventReceiver& events() { return browse_.events; }

  private:
    OwnedBrowse(std::shared_ptr<ServiceDaemon> daemon, Browse browse)
        : daemon_(std::move(daemon)), browse_(std::move(browse)) {}

    std::shared_ptr<ServiceDaemon> daemon_;
    Browse browse_;
};

// At most one callback scan runs; each stop starts a new generation. Its mutex is taken before the
// daemon's, never while calling Python.
struct CallbackScanState {
    std::mutex mutex;
    bool running = false;
    std::uint64_t generation = 0;
};

CallbackScanState& callback_scan() {
    static auto& state = leaked<CallbackScanState>();
    return state;
}

// Logs a resolved service as both scans do; false when it has no address.
bool log_resolved(const ResolvedService& info, Clock::time_point start) {
    if (log::enabled(log::Level::Debug, kMdnsTarget)) {
        log::debug(kMdnsTarget, "At {}: Resolved a new service: \n{}\n host: {}\n port: {}",
                   debug_duration(Clock::now() - start), info.fullname, info.hostname, info.port);
    }
    if (info.addresses.empty()) {
        log::warn(kMdnsTarget, "No address found for service: {}", info.fullname);
        return false;
    }
    for (const ServiceAddress& address : info.addresses)
        log::info(kMdnsTarget, "Resolved Address: {}", scoped_address_text(address));
    return true;
}

asio::awaitable<void> mdns_scan_task(OwnedBrowse browse, std::uint64_t generation,
                                     ScanDelivery deliver) {
    log::debug(kMdnsTarget, "Starting mdns scan with callback");
    const auto start = Clock::now();
    for (;;) {
        auto event = co_await browse.events().recv();
        if (!event) {
            log::info(kMdnsTarget, "Receiver disconnected");
            break;
        }
        if (auto* resolved = std::get_if<ServiceResolved>(&*event)) {
            const ResolvedService& info = resolved->info;
            if (!log_resolved(info, start)) continue;
            const auto model = info.txt_text("model");
            const auto sn = info.txt_text("sn");
            if (model) log::info(kMdnsTarget, "Model: {}", *model);
            if (sn) log::info(kMdnsTarget, "SN: {}", *sn);
            if (generation != callback_scan_generation()) continue;
            const ScanRecord record{info.fullname, info.hostname,
                                    scoped_address_text(info.addresses.front()), sn.value_or(""),
                                    model.value_or(""), info.port};
            try {
                // On the blocking pool: the callable may take long, a worker must not wait for it.
                co_await runtime::spawn_blocking([&] { deliver(record, generation); });
            } catch (const std::exception& error) {
                log::error(kMdnsTarget, "Delivering a scan result failed: {}", error.what());
            }
        } else if (std::holds_alternative<SearchStopped>(*event)) {
            log::info(kMdnsTarget, "SearchStopped");
        } else {
            const std::chrono::duration<double> elapsed = Clock::now() - start;
            log::debug(kMdnsTarget, "At {:.3f}s: {}", elapsed.count(), event_kind(*event));
        }
    }
    log::info(kMdnsTarget, "mdns scan stopped");
    CallbackScanState& state = callback_scan();
    std::lock_guard lock(state.mutex);
    if (state.generation == generation) state.running = false;
}

}  // namespace

void set_daemon_factory(DaemonFactory factory) {
    DaemonCell& cell = MdnsDaemon();
    std::shared_ptr<ServiceDaemon> previous;
    std::lock_guard lock(cell.mutex);
    cell.factory = std::move(factory);
    previous = std::move(cell.daemon);
}

asio::awaitable<Result<std::pair<std::string, std::uint16_t>>> mdns_scan_once(
    std::optional<std::string> with_sn) {
    log::info(kMdnsTarget, "Starting mdns scan");
    const auto start = Clock::now();
    auto started = OwnedBrowse::start();
    if (!started) co_return started.error();
    OwnedBrowse browse = std::move(*started);
    for (;;) {
        auto event = co_await browse.events().recv();
        if (!event) {
            log::info(kMdnsTarget, "Receiver disconnected");
            co_return Error{"No service found"};
        }
        if (auto* resolved = std::get_if<ServiceResolved>(&*event)) {
            const ResolvedService& info = resolved->info;
            if (!log_resolved(info, start)) continue;
            std::pair<std::string, std::uint16_t> found{address_text(info.addresses.front()),
                                                        info.port};
            if (!with_sn) co_return found;
            if (auto model = info.txt_text("model")) log::info(kMdnsTarget, "Model: {}", *model);
            const auto sn = info.txt_text("sn");
            // A device that advertises no serial number passes any filter.
            if (!sn) co_return found;
            log::info(kMdnsTarget, "SN: {}", *sn);
            if (*sn == *with_sn) co_return found;
        } else if (std::holds_alternative<SearchStopped>(*event)) {
            log::info(kMdnsTarget, "SearchStopped");
        } else if (log::enabled(log::Level::Debug, kMdnsTarget)) {
            log::debug(kMdnsTarget, "At {}: {}", debug_duration(Clock::now() - start),
                       debug_text(*event));
        }
    }
}

void mdns_scan_with_callback(ScanDelivery deliver) {
    log::info(kMdnsTarget, "Starting mdns scan");
    CallbackScanState& state = callback_scan();
    std::unique_lock lock(state.mutex);
    // A running scan goes on and delivers to the replaced callable: each device once.
    if (state.running) return;
    auto browse = OwnedBrowse::start();
    if (!browse) {
        lock.unlock();  // a log handler may wait for what waits for this lock
        log::warn(kMdnsTarget, "Failed to start browsing: {}", browse.error().message);
        return;
    }
    state.running = true;
    const std::uint64_t generation = state.generation;
    lock.unlock();
    runtime::spawn(mdns_scan_task(std::move(*browse), generation, std::move(deliver)));
}

std::uint64_t callback_scan_generation() {
    CallbackScanState& state = callback_scan();
    std::lock_guard lock(state.mutex);
    return state.generation;
}

void mdns_stop(const std::function<void()>& clear_callable) {
    log::info(kMdnsTarget, "Stopping mdns scan");
    log::debug(kMdnsTarget, "Clearing mdns scan result callback");
    clear_callable();
    // Held across the new generation and the browse stop (the same order as a start: scan state,
    // then daemon), so a scan started at the same moment comes wholly before or after the stop.
    CallbackScanState& state = callback_scan();
    std::unique_lock lock(state.mutex);
    ++state.generation;
    state.running = false;
    auto stopped = with_daemon([](std::shared_ptr<ServiceDaemon>& daemon) {
        return daemon->stop_browse(MDNS_SERVICE_TYPE);
    });
    lock.unlock();  // a log handler may wait for what waits for this lock
    const Status status = stopped ? std::move(*stopped) : Status(stopped.error());
    if (!status) log::warn(kMdnsTarget, "Failed to stop browsing: {}", status.error().message);
}

}  // namespace orvia::net::mdns
