// The network daemon: one thread runs an io_context with the two UDP sockets, a timer and the
// browser engine; every engine call happens on that thread, so the engine needs no lock.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "common/quiet_thread.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/mdns/browser_engine.hpp"
#include "net/mdns/service_daemon.hpp"

namespace orvia::net::mdns {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

constexpr std::string_view kTarget = log::target::mdns_browser;
constexpr std::uint16_t kMdnsPort = 5353;
constexpr auto kInterfaceRescan = 5s;  // how often new interfaces are looked for at most
// Keeps run_engine coming round about this often when the engine's next deadline is further off,
// which the interface rescan depends on.
constexpr auto kMaxTimerWait = 5s;

struct Interfaces {
    std::set<unsigned> v4;
    std::set<unsigned> v6;
};

// The interfaces that are up and multicast-capable, by the address families they carry.
Interfaces multicast_interfaces() {
    // Stays empty if the query fails. rescan_interfaces then forgets its groups and, on a later
    // scan, meets EADDRINUSE for those the kernel still holds.
    Interfaces found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        if (!(entry->ifa_flags & IFF_UP) || !(entry->ifa_flags & IFF_MULTICAST)) continue;
        // The list has an entry per address, so an interface can come up several times; the sets
        // keep its index once. Zero means it vanished in the meantime.
        const unsigned index = if_nametoindex(entry->ifa_name);
        if (index == 0) continue;
        if (entry->ifa_addr->sa_family == AF_INET) found.v4.insert(index);
        if (entry->ifa_addr->sa_family == AF_INET6) found.v6.insert(index);
    }
    freeifaddrs(list);
    return found;
}

// The kernel reads `sizeof value` bytes, so T must be the exact type the option expects. After
// false, errno tells why, and rescan_interfaces reads it.
template <class T>
bool set_option(int fd, int level, int name, const T& value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

class NetworkDaemon final : public ServiceDaemon {
  public:
    NetworkDaemon() : engine_(std::random_device{}()) {}

    // Handlers hold a plain `this`, so the thread must be gone before the members are. Stopping
    // leaves queued handlers unrun. The last owner must not let go on the daemon's own thread,
    // which cannot join itself.
    ~NetworkDaemon() override {
        context_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // Sets up sockets, groups and waits on the caller's thread, and may touch the members directly
    // because the daemon's thread does not exist yet. One family is enough; an error comes back
    // only if neither socket opened.
    Status start() {
        std::string failures;
        if (auto status = open(v4_, udp::v4(), kMdnsPort); !status) {
            failures += "IPv4: " + status.error().message;
        }
        if (auto status = open(v6_, udp::v6(), kMdnsPort); !status) {
            failures += (failures.empty() ? "" : "; ") + ("IPv6: " + status.error().message);
        }
        // Ephemeral ports for one-shot queries; without them only the multicast answers come.
        if (v4_.is_open()) (void)open(v4_one_shot_, udp::v4(), 0);
        if (v6_.is_open()) (void)open(v6_one_shot_, udp::v6(), 0);
        if (!v4_.is_open() && !v6_.is_open()) {
            return Error{"Failed to open a multicast DNS socket: " + failures};
        }
        // Logged from the daemon's thread: this runs under the daemon cell's lock.
        if (!failures.empty()) {
            asio::post(context_, [failures] {
                log::warn(kTarget, "Multicast DNS on one family only: {}", failures);
            });
        }
        rescan_interfaces(Clock::now());
        for (udp::socket* socket : {&v4_, &v6_, &v4_one_shot_, &v6_one_shot_}) {
            if (socket->is_open()) wait_readable(*socket);
        }
        // Comes last: from here on the sockets, engine and timer belong to this thread. The timer
        // is first set by run_engine, on the first browse or packet.
        thread_ = quiet_thread([this] { context_.run(); });
        return {};
    }

    Result<Browse> browse(std::string_view service_type) override {
        const std::uint64_t id = next_id_.fetch_add(1) + 1;
        auto [sender, receiver] = runtime::mpsc::channel<ServiceEvent>(kBrowseEventCapacity);
        // The caller gets its Browse without waiting for the engine to see it; events gather in
        // the channel until received. Running the engine at once sends what the new browse has due
        // without waiting for the timer.
        asio::post(context_, [this, id, type = std::string(service_type),
                              sender = std::move(sender)]() mutable {
            engine_.add_browse(id, type, sink(std::move(sender)), Clock::now());
            run_engine();
        });
        return Browse{id, std::move(receiver)};
    }

    // Only queued, so OwnedBrowse can call this under the daemon mutex without waiting for the
    // network.
    void end_browse(std::uint64_t id) override {
        asio::post(context_, [this, id] { engine_.end_browse(id); });
    }

    // Success means the request was queued; the engine carries it out later on its own thread.
    Status stop_browse(std::string_view service_type) override {
        asio::post(context_, [this, type = std::string(service_type)] {
            engine_.stop_browses(type);
        });
        return {};
    }

  private:
    using Clock = BrowserEngine::Clock;

    // Uses try_send, which does not wait, because a slow receiver would otherwise hold up the
    // thread that serves the other browses. An event that finds the channel full is lost with a
    // warning; other failures pass in silence.
    static BrowserEngine::EventSink sink(EventSender sender) {
        return [sender = std::move(sender)](ServiceEvent event) mutable {
            auto sent = sender.try_send(std::move(event));
            if (!sent && sent.error().is_full()) {
                log::warn(kTarget, "Browse event dropped: {}", sent.error().to_string());
            }
        };
    }

    // On failure the socket is left closed, and the rest of the class takes is_open() as the sign
    // of a usable family. Port 0 lets the system choose one.
    Status open(udp::socket& socket, udp protocol, std::uint16_t port) {
        std::error_code ec;
        socket = udp::socket(context_);
        socket.open(protocol, ec);
        if (ec) return Error{ec.message()};
        const int fd = socket.native_handle();
        const int on = 1;
        // Port 5353 is shared with the host's responder and any other browser.
        socket.set_option(udp::socket::reuse_address(true), ec);
        set_option(fd, SOL_SOCKET, SO_REUSEPORT, on);
        if (protocol == udp::v4()) {
            // Makes the kernel attach the arrival interface to each datagram, where receive_one
            // picks it up.
            set_option(fd, IPPROTO_IP, IP_PKTINFO, on);
            set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
            set_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, on);
            socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
        } else {
            // Without this the IPv6 socket could claim IPv4 traffic as well and clash with the
            // IPv4 socket on the same port.
            set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, on);
            set_option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, on);
            set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
            set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on);
            socket.bind(udp::endpoint(asio::ip::address_v6::any(), port), ec);
        }
        if (ec) {
            socket.close();
            return Error{ec.message()};
        }
        // A send that finds no buffer space then returns an error, which send() logs, and the
        // daemon's thread does not stall.
        socket.non_blocking(true, ec);
        return {};
    }

    // Joins the multicast group on interfaces that came up, forgets those that went away.
    void rescan_interfaces(Clock::time_point now) {
        last_rescan_ = now;
        Interfaces current = multicast_interfaces();
        if (v4_.is_open()) {
            std::erase_if(joined_.v4, [&](unsigned i) { return !current.v4.contains(i); });
            for (unsigned index : current.v4) {
                if (joined_.v4.contains(index)) continue;
                ip_mreqn request{};
                inet_pton(AF_INET, "224.0.0.251", &request.imr_multiaddr);
                request.imr_ifindex = static_cast<int>(index);
                // EADDRINUSE means this socket is already a member, which counts as joined. Other
                // failures keep the index out of the set, so the next rescan tries again.
                if (set_option(v4_.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, request) ||
                    errno == EADDRINUSE) {
                    joined_.v4.insert(index);
                }
            }
        }
        if (v6_.is_open()) {
            std::erase_if(joined_.v6, [&](unsigned i) { return !current.v6.contains(i); });
            for (unsigned index : current.v6) {
                if (joined_.v6.contains(index)) continue;
                ipv6_mreq request{};
                inet_pton(AF_INET6, "ff02::fb", &request.ipv6mr_multiaddr);
                request.ipv6mr_interface = index;
                if (set_option(v6_.native_handle(), IPPROTO_IPV6, IPV6_JOIN_GROUP, request) ||
                    errno == EADDRINUSE) {
                    joined_.v6.insert(index);
                }
            }
        }
    }

    // Sends `packet` to the group on every joined interface through `v4` and `v6`.
    void send(const Bytes& packet, udp::socket& v4, udp::socket& v6) {
        auto report = [](unsigned index, std::error_code ec) {
            if (ec) log::debug(kTarget, "Sending a query on interface {} failed: {}", index, ec.message());
        };
        for (unsigned index : v4.is_open() ? joined_.v4 : std::set<unsigned>{}) {
            ip_mreqn via{};
            via.imr_ifindex = static_cast<int>(index);
            // A socket has one outgoing multicast interface at a time, so it is switched before
            // each send; without this the copies would leave through the same interface.
            set_option(v4.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, via);
            std::error_code ec;
            v4.send_to(asio::buffer(packet),
                       udp::endpoint(asio::ip::make_address_v4("224.0.0.251"), kMdnsPort), 0, ec);
            report(index, ec);
        }
        for (unsigned index : v6.is_open() ? joined_.v6 : std::set<unsigned>{}) {
            set_option(v6.native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF, index);
            auto group = asio::ip::make_address_v6("ff02::fb");
            group.scope_id(index);
            std::error_code ec;
            v6.send_to(asio::buffer(packet), udp::endpoint(group, kMdnsPort), 0, ec);
            report(index, ec);
        }
    }

    // Sends what the engine has due and sets the timer for its next deadline.
    void run_engine() {
        const auto now = Clock::now();
        if (now - last_rescan_ >= kInterfaceRescan) rescan_interfaces(now);
        for (const auto& query : engine_.poll(now)) {
            if (query.one_shot) {
                // A message id of its own: responders drop a packet identical to one just seen.
                Bytes one_shot = query.packet;
                // The id is the first two bytes of a message. They are changed in the copy, so the
                // query sent below keeps its own.
                one_shot[0] = 0x4f;
                one_shot[1] = 0x56;
                send(one_shot, v4_one_shot_, v6_one_shot_);
            }
            send(query.packet, v4_, v6_);
        }
        // Reads the clock again because the sends took time. A deadline 20 s away is cut to 5 s;
        // one 1 s away stands.
        const auto deadline = std::min(engine_.next_deadline(), Clock::now() + kMaxTimerWait);
        // Cancels a wait still pending, whose handler then gets an error and does nothing, so
        // calls from browse and from packets do not pile up timers.
        timer_.expires_at(deadline);
        timer_.async_wait([this](std::error_code ec) {
            if (!ec) run_engine();
        });
    }

    void wait_readable(udp::socket& socket) {
        socket.async_wait(udp::socket::wait_read, [this, &socket](std::error_code ec) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                // Empties the socket first, so the engine runs once for a burst of packets.
                while (receive_one(socket)) {
                }
                run_engine();
            }
            wait_readable(socket);
        });
    }

    static asio::ip::address sender_of(const sockaddr_storage& from) {
        if (from.ss_family == AF_INET) {
            sockaddr_in v4;
            std::memcpy(&v4, &from, sizeof v4);
            return asio::ip::address_v4(ntohl(v4.sin_addr.s_addr));
        }
        if (from.ss_family == AF_INET6) {
            sockaddr_in6 v6;
            std::memcpy(&v6, &from, sizeof v6);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
            return asio::ip::address_v6(bytes, v6.sin6_scope_id);
        }
        return {};
    }

    // Reads one datagram with the index of the interface it arrived on; false when none waits.
    bool receive_one(udp::socket& socket) {
        // The buffer is shared by the sockets and overwritten by the next datagram; that works
        // because reads happen one after another on one thread.
        iovec io{buffer_, sizeof buffer_};
        alignas(cmsghdr) char control[256];
        sockaddr_storage from{};
        msghdr header{};
        header.msg_name = &from;
        header.msg_namelen = sizeof from;
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t size = recvmsg(socket.native_handle(), &header, MSG_DONTWAIT);
        // An interrupted call counts as `try again`; an empty socket ends the caller's loop.
        if (size < 0) return errno == EINTR;
        std::uint32_t interface_index = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                interface_index = static_cast<std::uint32_t>(info.ipi_ifindex);
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                interface_index = info.ipi6_ifindex;
            }
        }
        // A truncated datagram is not a whole message: drop it.
        if (header.msg_flags & MSG_TRUNC) return true;
        engine_.on_packet(std::span(buffer_, static_cast<std::size_t>(size)), interface_index,
                          Clock::now(), sender_of(from));
        return true;
    }

    // Declared first so that it is destroyed last: the sockets and the timer refer to it.
    asio::io_context context_;
    // Keeps run() from returning while nothing is pending, so the thread outlives idle times.
    asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
    udp::socket v4_{context_};
    udp::socket v6_{context_};
    udp::socket v4_one_shot_{context_};
    udp::socket v6_one_shot_{context_};
    asio::steady_timer timer_{context_};
    BrowserEngine engine_;
    Interfaces joined_;
    Clock::time_point last_rescan_{};
    std::atomic<std::uint64_t> next_id_{0};
    std::uint8_t buffer_[kMaxPacketSize];
    std::thread thread_;
};

}  // namespace

Result<std::shared_ptr<ServiceDaemon>> start_network_daemon() {
    auto daemon = std::make_shared<NetworkDaemon>();
    // A failed start drops the daemon here, before its thread exists. with_daemon then stores
    // nothing, so the next use tries again.
    if (auto status = daemon->start(); !status) return status.error();
    return std::shared_ptr<ServiceDaemon>(std::move(daemon));
}

}  // namespace orvia::net::mdns
