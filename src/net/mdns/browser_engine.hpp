// The DNS-SD browser as a state machine without I/O: packets and the time go in, queries to send
// and browse events come out. It keeps one record cache for all browses (TTLs honoured, goodbyes
// and cache-flush bits applied), queries each browsed type with doubling intervals and known-answer
// suppression, asks for the SRV, TXT and address records a response left out, refreshes the
// records it uses at 80-95 % of their lifetime, and tells each browse what was found, resolved
// (again whenever port, host, addresses or properties change) and removed. Only records a browse
// can use are cached (its type's PTR, its instances' SRV and TXT, their hosts' addresses), within
// fixed caps, so a hostile network costs bounded memory and bounded work per packet. Goodbyes and
// cache flushes reach every cached record, browsed or not, so a later browse never reports a
// headset that left while none ran. Copies of one packet (one per socket and interface it reaches)
// are taken in once, so a late copy never undoes the goodbye that followed it; the same packet
// again by a way it has come already was sent again, and is taken in (a responder that left and
// came back repeats its announcement byte for byte).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

#include "net/mdns/dns_message.hpp"
#include "net/mdns/service_events.hpp"

namespace orvia::net::mdns {

// Records cached at most, and PTR records (instances) of one service type at most. Beyond either
// the records of no resolved instance go first, those closest to expiry first, down to 7/8.
inline constexpr std::size_t kMaxCachedRecords = 4096;
inline constexpr std::size_t kMaxInstancesPerType = 256;

class BrowserEngine {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using EventSink = std::function<void(ServiceEvent)>;

    explicit BrowserEngine(std::uint32_t seed);

    // Starts browsing `service_type` ("_x._tcp.local."); instances already in the cache are
    // reported at once. The first query goes out 20-120 ms later.
    void add_browse(std::uint64_t id, std::string_view service_type, EventSink sink, TimePoint now);
    // Ends one browse without telling it.
    void end_browse(std::uint64_t id);
    // Ends every browse of `service_type`, telling each SearchStopped first.
    void stop_browses(std::string_view service_type);
    bool has_browses() const { return !browses_.empty(); }

    // Takes in one received packet (`interface_index`: where it arrived, the scope of link-local
    // IPv6 addresses; `sender`: its source address, unspecified when unknown). Queries and
    // malformed packets are ignored.
    void on_packet(std::span<const std::uint8_t> packet, std::uint32_t interface_index,
                   TimePoint now, const asio::ip::address& sender = {});

    struct Query {
        Bytes packet;
        // Also to be sent from a port other than 5353: responders answer such a query at once and
        // to that port alone, where multicast answers wait 20-120 ms (or for a record's
        // once-a-second limit). Set on the first query of a browse.
        bool one_shot = false;
    };
    // Expires what is due and returns the queries to send now.
    std::vector<Query> poll(TimePoint now);
    // When `poll` has something to do next (TimePoint::max() when nothing is pending).
    TimePoint next_deadline() const;

    std::size_t cached_records() const;
    // Instances checked against the cache so far: the engine's work per packet, summed.
    std::uint64_t instance_checks() const { return instance_checks_; }

  private:
    struct CachedRecord {
        ResourceRecord record;
        TimePoint received;
        TimePoint expires;
        std::uint32_t interface_index = 0;
        int refreshes_sent = 0;
        double jitter = 0;  // 0 to 0.02 of the lifetime, added to each refresh point
        bool dying = false;  // a goodbye or a cache flush: expires within a second
    };
    using CacheKey = std::pair<std::string, std::uint16_t>;  // name key, type

    struct Instance {
        DnsName name;
        std::optional<ResolvedService> reported;
        TimePoint next_query = TimePoint::max();
        std::chrono::milliseconds interval{1000};
    };

    struct Browse {
        std::uint64_t id;
        DnsName type;
        std::string type_text;
        EventSink sink;
        bool started = false;
        TimePoint next_query;
        std::chrono::milliseconds interval{1000};
        std::map<std::string, Instance> instances;  // by name key
    };

    void insert(const ResourceRecord& record, std::uint32_t interface_index, TimePoint now);
    // Applies `record` as a goodbye (TTL 0) or a cache flush to what the cache holds under its
    // name and type; other records change nothing.
    void retire(const ResourceRecord& record, TimePoint now);
    // Whether some browse can use `record`; `hosts`: the targets of the SRV records held.
    bool wanted(const ResourceRecord& record, const std::set<std::string>& hosts) const;
    std::set<std::string> srv_targets() const;
    // Brings the cache back within its caps.
    void trim(TimePoint now);
    void expire(TimePoint now);
    std::vector<const CachedRecord*> live(const DnsName& name, std::uint16_t type) const;
    const CachedRecord* newest(const DnsName& name, std::uint16_t type) const;
    std::optional<ResolvedService> resolve(const Browse& browse, const Instance& instance) const;
    // Brings each browse's instances up to date with the cache and emits what changed.
    void evaluate(TimePoint now);
    void evaluate(Browse& browse, TimePoint now);
    // The names and types whose records the browses rely on (to be refreshed before they expire).
    std::vector<CacheKey> records_of_interest() const;
    TimePoint refresh_point(const CachedRecord& cached) const;

    // One way a packet reaches us: the interface it arrived on and the address it came from.
    struct Path {
        std::uint32_t interface_index;
        asio::ip::address sender;
        bool operator==(const Path&) const = default;
    };
    struct RecentPacket {
        Bytes bytes;
        std::size_t hash;
        TimePoint received;
        std::vector<Path> paths;  // the ways its copies came by so far
    };
    // Whether `packet` is a copy of one taken in within the last second, come by another path;
    // remembers the packet otherwise.
    bool is_copy(std::span<const std::uint8_t> packet, const Path& path, TimePoint now);

    std::mt19937 random_;
    std::deque<RecentPacket> recent_packets_;  // taken in within the last second, oldest first
    std::map<CacheKey, std::vector<CachedRecord>> cache_;
    std::vector<Browse> browses_;
    std::uint64_t instance_checks_ = 0;
    TimePoint last_eviction_ = TimePoint::min();
};

}  // namespace orvia::net::mdns
