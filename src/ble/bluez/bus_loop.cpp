/*
 * Runs one thread that takes queued jobs, executes them against a system bus connection and then
 * sleeps in poll on the connection's descriptor and an eventfd. post() queues a job under the
 * mutex and writes the eventfd so that the sleep ends. The core is shared by the BusLoop object
 * and the thread, and whichever lets go last closes the eventfd. Once stopping is set, by the
 * destructor or by the loop itself after a failure, the queue takes nothing more; jobs still in it
 * are destroyed unrun, which coroutines in run and call see as a closed channel.
 */
#include "ble/bluez/bus_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/quiet_thread.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/blocking_region.hpp"

namespace orvia::ble::bluez {
namespace {

constexpr std::string_view kTarget = log::target::bluez;


}  // namespace

thread_local BusLoop::Core* BusLoop::current_core_ = nullptr;

// The visit gives each variant its concrete D-Bus type: a bool becomes "b", a string "s" and a
// vector of strings "as".
std::map<std::string, sdbus::Variant> detail::to_dbus(const Options& options) {
    std::map<std::string, sdbus::Variant> out;
    for (const auto& [name, value] : options) {
        std::visit([&](const auto& v) { out.emplace(name, sdbus::Variant(v)); }, value);
    }
    return out;
}

DbusResult<std::unique_ptr<BusLoop>> BusLoop::open() {
    auto core = std::make_shared<Core>();
    try {
        core->connection = sdbus::createSystemBusConnection();
    } catch (const sdbus::Error& e) {
        return DbusError{e.getName(), e.getMessage()};
    }
    // Non-blocking, so that the thread's read of the counter can't stall the bus.
    core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->wake_fd < 0) return DbusError{"org.freedesktop.DBus.Error.NoMemory", "eventfd failed"};
    return std::unique_ptr<BusLoop>(new BusLoop(std::move(core)));
}

BusLoop::BusLoop(std::shared_ptr<Core> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);  // publishes thread_id before any job can ask for it
    thread_ = quiet_thread([core = core_] { core->loop(); });
    core_->thread_id = thread_.get_id();
}

BusLoop::~BusLoop() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
    }
    core_->wake();
    // A thread can't join itself; when detached, it lives on with its own reference to the core.
    if (on_bus_thread()) {
        thread_.detach();
    } else {
        // The bus thread may be inside a job or a log line: a worker lends its role meanwhile.
        runtime::BlockingRegion region;
        thread_.join();
    }
}

BusLoop::Core::~Core() {
    if (wake_fd >= 0) ::close(wake_fd);
}

void BusLoop::post(Job job) {
    // The job may destroy this loop as soon as it is queued: only the shared core is used after.
    const auto core = core_;
    {
        std::lock_guard lock(core->mutex);
        if (core->stopping) return;
        core->jobs.push_back(std::move(job));
    }
    core->wake();
}

void BusLoop::Core::wake() {
    const std::uint64_t one = 1;
    // Wakes that come before the thread reads add up in the counter and end one sleep, which is
    // enough because the loop takes the whole queue at once.
    while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool BusLoop::alive() const { return !core_->stopping_now(); }

void BusLoop::keep(std::shared_ptr<void> object) { current_core_->kept.push_back(std::move(object)); }

bool BusLoop::Core::stopping_now() {
    std::lock_guard lock(mutex);
    return stopping;
}

sdbus::IProxy& BusLoop::proxy(sdbus::IConnection& connection, const std::string& destination,
                              const std::string& path) {
    // current_core_ is null outside a bus thread, so this and keep() may be called only from code
    // running there. If createProxy throws, the slot stays empty and the next call tries again.
    auto& slot = current_core_->proxies[{destination, path}];
    if (!slot) slot = sdbus::createProxy(connection, destination, path);
    return *slot;
}

void BusLoop::Core::loop() {
    current_core_ = this;
    for (;;) {
        std::deque<Job> batch;
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
            // Jobs run without the mutex, so they may post others, which land in the next batch.
            batch.swap(jobs);
        }
        for (auto& job : batch) {
            try {
                job(*connection);
            } catch (const std::exception& e) {
                log::warn(kTarget, "D-Bus job failed: {}", e.what());
            }
        }
        // Destroys the jobs' captures before the sleep: a sender left in a job that threw would
        // otherwise keep its coroutine waiting until poll returns.
        batch.clear();
        try {
            // Drains messages that sd-bus has already read into memory, for which the descriptor
            // would not signal again.
            while (!stopping_now() && connection->processPendingRequest()) {
            }
            const auto poll_data = connection->getEventLoopPollData();
            pollfd fds[2] = {{poll_data.fd, poll_data.events, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, poll_data.getPollTimeout()) < 0 && errno != EINTR) {
                log::error(kTarget, "polling the system bus failed: errno {}", errno);
                break;
            }
            if (fds[1].revents & POLLIN) {
                // Resets the counter to zero; otherwise each later poll would return at once.
                std::uint64_t count = 0;
                (void)::read(wake_fd, &count, sizeof count);
            }
        } catch (const sdbus::Error& e) {
            // The connection is gone (the bus went away): every pending and later call fails.
            log::error(kTarget, "system bus connection lost: {}", e.what());
            break;
        }
    }
    // Proxies cancel their pending calls, whose awaiting coroutines then see the bus closed.
    proxies.clear();
    kept.clear();
    current_core_ = nullptr;
    // Declared outside the lock so that the dropped jobs' destructors run after the mutex is
    // released.
    std::deque<Job> rest;
    {
        std::lock_guard lock(mutex);
        // Also reached after a lost connection, where it makes alive() false and post() drop its
        // jobs.
        stopping = true;
        rest.swap(jobs);
    }
}

}  // namespace orvia::ble::bluez
