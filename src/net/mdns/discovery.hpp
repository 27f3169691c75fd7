// Discovery of headsets on the local network: the single scan (wait for one device, optionally
// the one with a given serial number) and the callback scan (report every resolved device until
// stopped), both over the process-wide discovery daemon.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "log/targets.hpp"
#include "net/mdns/service_daemon.hpp"

namespace orvia::net::mdns {

inline constexpr std::string_view MDNS_SERVICE_TYPE = "_veldran-eeg._tcp.local.";
inline constexpr std::string_view kMdnsTarget = log::target::mdns;

// One resolved device as the callback scan reports it.
struct ScanRecord {
    std::string fullname;
    std::string hostname;
    std::string addr;  // the first address, with "%<scope>" for a scoped IPv6 address
    std::string sn;    // TXT "sn", empty when absent
    std::string model;  // TXT "model", empty when absent
    std::uint16_t port = 0;
};

using DaemonFactory = std::function<Result<std::shared_ptr<ServiceDaemon>>()>;

// Replaces how the process-wide daemon is made and drops the current one (the next use makes a
// new one); the default factory starts the network daemon.
void set_daemon_factory(DaemonFactory factory);

// Waits for the first resolved device with an address whose TXT "sn" is `with_sn` (or that has
// no "sn"; any device without `with_sn`) and gives its address (no scope) and port. Holds the
// daemon only to start and end its browse; ending (cancelled included) ends its browse.
asio::awaitable<Result<std::pair<std::string, std::uint16_t>>> mdns_scan_once(
    std::optional<std::string> with_sn);

// Called for each device the callback scan resolves, with the scan's generation, on a thread of
// the blocking pool. Deliver only while `callback_scan_generation()` still equals it.
using ScanDelivery = std::function<void(const ScanRecord&, std::uint64_t generation)>;

// Starts the callback scan unless one is running (then it only goes on with its browse).
void mdns_scan_with_callback(ScanDelivery deliver);
// Changes at each stop: a scan whose generation is older delivers nothing more.
std::uint64_t callback_scan_generation();
// Empties the callable slot (through `clear_callable`), ends the callback scan and asks the daemon
// to stop every browse of the service type.
void mdns_stop(const std::function<void()>& clear_callable);

}  // namespace orvia::net::mdns
