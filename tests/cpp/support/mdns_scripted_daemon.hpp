// A discovery daemon whose events the test writes: every running browse receives what `emit`
// sends; browse and stop can be made to fail; it counts what the scans asked of it.
#pragma once

#include <asio/ip/address.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/mdns/discovery.hpp"
#include "net/mdns/service_daemon.hpp"

namespace orvia::testing {

// Each browse opens a channel, stores its sending half in a map under a fresh id and hands the
// receiving half to the caller. A browse counts as running exactly while its entry is in that map,
// and erasing the entry destroys the sender. One mutex guards the map and the counters, since
// scans and the test may call from different threads. The two public error fields are set by the
// test before the calls that should fail.
class ScriptedDaemon final : public net::mdns::ServiceDaemon {
  public:
    Result<net::mdns::Browse> browse(std::string_view service_type) override {
        std::lock_guard lock(mutex_);
        // Counted before the error check, so failed attempts are included.
        ++browse_calls_;
        if (browse_error) return Error{*browse_error};
        auto [sender, receiver] =
            runtime::mpsc::channel<net::mdns::ServiceEvent>(net::mdns::kBrowseEventCapacity);
        // Ids start at 1 and are not reused after a browse ends, so a late `end_browse` cannot hit
        // a newer browse.
        const std::uint64_t id = ++next_id_;
        browses_.emplace(id, Entry{std::string(service_type), std::move(sender)});
        return net::mdns::Browse{id, std::move(receiver)};
    }

    void end_browse(std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        // An id that is already gone, for instance after `stop_browse`, erases nothing but still
        // adds to `ended_`.
        browses_.erase(id);
        ++ended_;
    }

    Status stop_browse(std::string_view service_type) override {
        std::lock_guard lock(mutex_);
        ++stop_calls_;
        // On a scripted failure the call is counted, yet the matching browses stay in the map and
        // keep receiving events.
        if (stop_error) return Error{*stop_error};
        for (auto it = browses_.begin(); it != browses_.end();) {
            if (it->second.type != service_type) {
                ++it;
                continue;
            }
            (void)it->second.sender.try_send(net::mdns::SearchStopped{it->second.type});
            // The sender is destroyed only after SearchStopped was offered to its queue, and
            // `erase` yields the next valid iterator. With two browses of the given type and one
            // of another, both matching ones go and the third stays.
            it = browses_.erase(it);
        }
        return {};
    }

    // Sends `event` to every running browse.
    void emit(const net::mdns::ServiceEvent& event) {
        // `try_send` does not wait for room and its result is dropped, so one browse that cannot
        // take the event does not hold up the others.
        std::lock_guard lock(mutex_);
        for (auto& [id, entry] : browses_)
            (void)entry.sender.try_send(event);
    }

    // Drops every browse without SearchStopped: their queues end.
    void close_all() {
        std::lock_guard lock(mutex_);
        browses_.clear();
    }

    std::size_t active_browses() const {
        std::lock_guard lock(mutex_);
        return browses_.size();
    }
    int browse_calls() const {
        std::lock_guard lock(mutex_);
        return browse_calls_;
    }
    int stop_calls() const {
        std::lock_guard lock(mutex_);
        return stop_calls_;
    }
    int ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    std::optional<std::string> browse_error;
    std::optional<std::string> stop_error;

  private:
    struct Entry {
        std::string type;
        net::mdns::EventSender sender;
    };
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Entry> browses_;
    std::uint64_t next_id_ = 0;
    int browse_calls_ = 0;
    int stop_calls_ = 0;
    int ended_ = 0;
};

// Makes `daemon` the process-wide discovery daemon.
inline void install_scripted_daemon(std::shared_ptr<ScriptedDaemon> daemon) {
    // The lambda owns a reference to the daemon and returns that same object on every call, so the
    // test's pointer and the scans share one map and one set of counters.
    net::mdns::set_daemon_factory([daemon]() -> Result<std::shared_ptr<net::mdns::ServiceDaemon>> {
        return std::shared_ptr<net::mdns::ServiceDaemon>(daemon);
    });
}

// A resolved headset: addresses as text ("10.0.0.2", "fe80::1%7"), TXT strings ("sn=A1").
inline net::mdns::ServiceResolved resolved_service(std::string instance, std::uint16_t port,
                                                   const std::vector<std::string>& addresses,
                                                   const std::vector<std::string>& txt) {
    net::mdns::ResolvedService info;
    info.service_type = std::string(net::mdns::MDNS_SERVICE_TYPE);
    info.fullname = instance + "." + info.service_type;
    info.hostname = instance + ".local.";
    info.port = port;
    for (const std::string& text : addresses) {
        const auto percent = text.find('%');
        // "fe80::1%7" splits into address fe80::1 and scope 7. Without a '%', `substr` takes the
        // whole text and the scope stays 0. Text that is not an address makes `make_address`
        // throw.
        net::mdns::ServiceAddress address{asio::ip::make_address(text.substr(0, percent)), 0};
        if (percent != std::string::npos) address.scope = std::stoul(text.substr(percent + 1));
        info.addresses.push_back(address);
    }
    net::mdns::TxtData data;
    for (const std::string& entry : txt)
        data.strings.emplace_back(entry.begin(), entry.end());
    // Goes through `txt_properties` instead of filling the properties by hand, so tests see
    // entries as that function parses them.
    info.txt = net::mdns::txt_properties(data);
    return {std::move(info)};
}

}  // namespace orvia::testing
