// A discovery daemon: browses service types and hands each browse's events to a queue its caller
// awaits. The network daemon runs the browser engine on a thread of its own, on UDP port 5353
// (shared with other responders and browsers on the host) over IPv4 224.0.0.251 and IPv6 ff02::fb
// on every interface that is up and multicast-capable.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "net/mdns/service_events.hpp"
#include "runtime/mpsc.hpp"

namespace orvia::net::mdns {

using EventReceiver = runtime::mpsc::Receiver<ServiceEvent>;
using EventSender = runtime::mpsc::Sender<ServiceEvent>;

// Events a browse may have queued before its reader takes them; later ones are dropped.
inline constexpr std::size_t kBrowseEventCapacity = 4096;

struct Browse {
    std::uint64_t id;
    EventReceiver events;  // ends once the daemon has dropped the browse
};

class ServiceDaemon {
  public:
    virtual ~ServiceDaemon() = default;
    // Starts a browse of `service_type` at once; its events follow on the receiver.
    virtual Result<Browse> browse(std::string_view service_type) = 0;
    // Ends one browse quietly (its reader has gone).
    virtual void end_browse(std::uint64_t id) = 0;
    // Ends every browse of `service_type`: each gets SearchStopped, then its queue ends.
    virtual Status stop_browse(std::string_view service_type) = 0;
};

// Opens the sockets and starts the daemon's thread; fails when no socket can be bound.
Result<std::shared_ptr<ServiceDaemon>> start_network_daemon();

}  // namespace orvia::net::mdns
