// mdns_start_scan, mdns_start_scan_multi and mdns_stop_scan: the discovery of headsets on the
// local network (net/mdns/discovery.hpp) as awaitables, and the slot of the scan callable.
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "common/leaked.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/mdns/discovery.hpp"
#include "python/awaitable.hpp"
#include "python/bind.hpp"
#include "python/callback_slot.hpp"
#include "python/records.hpp"
#include "python/registry.hpp"

namespace orvia::python {
namespace {

namespace mdns = net::mdns;

constexpr std::string_view kCallbackTarget = log::target::py_mdns_scan;

// The scan callable. Its mutex is held only to swap or copy the reference, never during a call,
// so the callable may itself replace or clear the slot.
class ScanCallableSlot {
  public:
    // Needs the interpreter lock; the previous callable is released after the mutex.
    void replace(PyObject* callable) {
        SharedRef replacement(Ref::borrow(callable));
        std::lock_guard lock(mutex_);
        std::swap(replacement, callable_);
    }
    // Any thread; without the interpreter lock the release waits until it is next taken.
    void clear() {
        SharedRef previous;
        std::lock_guard lock(mutex_);
        std::swap(previous, callable_);
    }
    // Needs the interpreter lock.
    Ref get() const {
        std::lock_guard lock(mutex_);
        return callable_.ref();
    }

  private:
    mutable std::mutex mutex_;
    SharedRef callable_;
};

ScanCallableSlot& MdnsScanCallback() {
    static auto& slot = leaked<ScanCallableSlot>();
    return slot;
}

// Calls the stored callable with one MdnsScanResult, unless a stop came since the scan started.
// The generation is read under the interpreter lock, so once Python has seen a stop complete no
// call can begin.
void deliver_scan_result(const mdns::ScanRecord& record, std::uint64_t generation) {
    forward_to_slot(
        MdnsScanCallback(), kCallbackTarget,
        "Error in Python mdns callback: ", [&](PyObject* callable) -> std::optional<FetchedError> {
            if (mdns::callback_scan_generation() != generation) return std::nullopt;
            return call_built(callable, [&] {
                Ref result =
                    make_instance(MdnsScanResult{record.fullname, record.hostname, record.addr,
                                                 record.port, record.sn, record.model},
                                  nullptr);
                return tuple_of({&result});
            });
        });
}

asio::awaitable<Result<std::tuple<std::string, std::uint16_t>>> scan_once(
    std::optional<std::string> with_sn) {
    auto found = co_await mdns::mdns_scan_once(std::move(with_sn));
    if (!found) co_return Error{"Failed to scan for mDNS service: " + found.error().message};
    co_return std::tuple{std::move(found->first), found->second};
}

asio::awaitable<Unit> scan_with_callback() {
    mdns::mdns_scan_with_callback(&deliver_scan_result);
    co_return Unit{};
}

asio::awaitable<Unit> stop_scan() {
    mdns::mdns_stop([] { MdnsScanCallback().clear(); });
    co_return Unit{};
}

}  // namespace

Ref mdns_start_scan(std::optional<std::string> with_sn) {
    return make_awaitable(scan_once(std::move(with_sn)));
}

Ref mdns_start_scan_multi(PyObject* callback) {
    // Replaced before the awaitable exists: it holds even when no event loop runs.
    MdnsScanCallback().replace(callback);
    return make_awaitable(scan_with_callback());
}

Ref mdns_stop_scan() {
    return make_awaitable(stop_scan());
}

ORVIA_EXPORT_FUNCTION(mdns_start_scan, "(with_sn=None)")
ORVIA_EXPORT_FUNCTION(mdns_start_scan_multi, "(callback)")
ORVIA_EXPORT_FUNCTION(mdns_stop_scan, "()")

}  // namespace orvia::python
