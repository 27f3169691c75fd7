/*
 * Runs received packets and timer polls through one record cache and turns the changes into browse
 * events and query packets. `on_packet` drops copies, caches what a browse can use, trims the
 * cache and compares the browses with it. `poll` expires records, repeats that comparison if some
 * went, and gathers the PTR, resolve and refresh questions due into at most one packet.
 * `next_deadline` looks at the same times `poll` acts on, so the two must change together. The
 * browses share the cache, but each has its own instances and query intervals. Nothing here locks:
 * calls must come one at a time.
 */
#include "net/mdns/browser_engine.hpp"

#include <algorithm>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <set>

#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvia::net::mdns {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = log::target::mdns_browser;
constexpr auto kGoodbyeDelay = 1s;              // a record said goodbye to lives this long
constexpr auto kCopyWindow = 1s;                // an identical packet this soon is a copy
constexpr std::size_t kMaxRecentPackets = 64;   // packets remembered to recognise their copies
constexpr std::size_t kMaxPathsPerPacket = 8;   // paths kept per packet (copies by more: dropped)
constexpr auto kMaxBrowseInterval = 3600s;      // PTR queries: 1 s, 2 s, 4 s ... up to an hour
constexpr auto kMaxResolveInterval = 60s;       // SRV/TXT/address queries of a pending instance
constexpr std::size_t kMaxRefreshes = 4;        // at 80, 85, 90 and 95 % of the lifetime
constexpr std::size_t kMaxQuestionsPerPacket = 64;
constexpr auto kOverflowEpisodeGap = 60s;  // evictions closer than this are one overflow, one warning

bool is_address(std::uint16_t type) { return type == rtype::A || type == rtype::AAAA; }

// The cap also absorbs the last uneven step: resolve queries go 1, 2, 4, 8, 16, 32 and then 60 s,
// not 64.
std::chrono::milliseconds doubled(std::chrono::milliseconds interval, std::chrono::seconds cap) {
    return std::min<std::chrono::milliseconds>(interval * 2, cap);
}

// The largest n <= count for which `fits(n)` holds, given that it holds for 0 and, once false,
// stays false for every larger n.
template <class Fits>
std::size_t longest_fitting(std::size_t count, Fits fits) {
    if (fits(count)) return count;
    std::size_t good = 0;
    std::size_t bad = count;
    // `good` is known to fit and `bad` known not to, until they are neighbours. With 10 items of
    // which 6 fit: 5 fits, 7 does not, 6 fits, and 6 is returned.
    while (bad - good > 1) {
        const std::size_t middle = good + (bad - good) / 2;
        (fits(middle) ? good : bad) = middle;
    }
    return good;
}

// The packet of `query` within the largest packet size: questions that do not fit are left out
// (asked again next round), then known answers (responders then merely answer them again).
Bytes write_query(Message query) {
    // `query` must hold at least one question, as `poll` ensures: below, one is kept even if it
    // alone exceeds the size, and the iterator arithmetic relies on its being there.
    Bytes packet = write_message(query);
    if (packet.size() <= kMaxPacketSize) return packet;
    const std::vector<Question> questions = std::move(query.questions);
    const std::vector<ResourceRecord> answers = std::move(query.answers);
    // Rebuilds `query` from the two saved lists on each try, so a try with fewer entries loses
    // nothing for a later one with more.
    auto written = [&](std::size_t n_questions, std::size_t n_answers) {
        query.questions.assign(questions.begin(),
                               questions.begin() + static_cast<std::ptrdiff_t>(n_questions));
        query.answers.assign(answers.begin(),
                             answers.begin() + static_cast<std::ptrdiff_t>(n_answers));
        return write_message(query);
    };
    auto fits = [&](std::size_t n_questions, std::size_t n_answers) {
        return written(n_questions, n_answers).size() <= kMaxPacketSize;
    };
    // Questions are fitted with no answers present, so known answers only get the room that the
    // questions leave.
    const std::size_t n_questions = std::max<std::size_t>(
        1, longest_fitting(questions.size(), [&](std::size_t n) { return fits(n, 0); }));
    const std::size_t n_answers =
        longest_fitting(answers.size(), [&](std::size_t n) { return fits(n_questions, n); });
    return written(n_questions, n_answers);
}

std::optional<ServiceAddress> address_of(const ResourceRecord& record, std::uint32_t interface) {
    if (const auto* v4 = std::get_if<std::array<std::uint8_t, 4>>(&record.data)) {
        return ServiceAddress{asio::ip::address_v4(*v4), 0};
    }
    if (const auto* v6 = std::get_if<std::array<std::uint8_t, 16>>(&record.data)) {
        asio::ip::address_v6 ip(*v6);
        // Only a link-local address needs the interface to be reachable. The others get 0, so one
        // address heard on two interfaces gives the same value and `resolve` lists it once.
        return ServiceAddress{ip, ip.is_link_local() ? interface : 0};
    }
    return std::nullopt;
}

}  // namespace

BrowserEngine::BrowserEngine(std::uint32_t seed) : random_(seed) {}

void BrowserEngine::add_browse(std::uint64_t id, std::string_view service_type, EventSink sink,
                               TimePoint now) {
    // `id` is not checked for duplicates; `end_browse` removes every browse that carries it.
    Browse browse{};
    browse.id = id;
    browse.type = DnsName::parse(service_type);
    browse.type_text = browse.type.text();
    browse.sink = std::move(sink);
    browse.next_query = now + std::chrono::milliseconds(
                                  std::uniform_int_distribution<int>(20, 120)(random_));
    browses_.push_back(std::move(browse));
    // Instances already cached reach the sink here, before SearchStarted, which waits for the
    // first query in `poll`. Sinks are called while `browses_` is being walked, so they must not
    // add or end browses from inside the call.
    evaluate(browses_.back(), now);
}

void BrowserEngine::end_browse(std::uint64_t id) {
    std::erase_if(browses_, [&](const Browse& b) { return b.id == id; });
}

void BrowserEngine::stop_browses(std::string_view service_type) {
    const DnsName type = DnsName::parse(service_type);
    // The browses are moved out first and told afterwards, when `browses_` no longer holds them
    // and the loop over it is over.
    std::vector<Browse> stopped;
    for (auto it = browses_.begin(); it != browses_.end();) {
        if (it->type == type) {
            stopped.push_back(std::move(*it));
            it = browses_.erase(it);
        } else {
            ++it;
        }
    }
    for (Browse& browse : stopped)
        browse.sink(SearchStopped{browse.type_text});
}

bool BrowserEngine::is_copy(std::span<const std::uint8_t> packet, const Path& path,
                            TimePoint now) {
    // A responder's packet reaches each socket and interface it was sent on, and copies from
    // different ones are read in any order: a copy of an announcement read after the goodbye
    // that followed it would bring a departed headset back. So each packet is taken in once per
    // sending. One path delivers one copy of each sending: the same bytes by a path that has
    // delivered them already were sent again (an announcement after a goodbye), and count.
    std::erase_if(recent_packets_,
                  [&](const RecentPacket& p) { return p.received + kCopyWindow <= now; });
    // The hash is a quick filter; the bytes are still compared, so two packets with the same hash
    // are not taken for copies.
    const std::size_t hash = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
    auto seen = std::find_if(recent_packets_.begin(), recent_packets_.end(),
                             [&](const RecentPacket& p) {
                                 return p.hash == hash && std::ranges::equal(packet, p.bytes);
                             });
    if (seen != recent_packets_.end()) {
        // The window runs from the first arrival, since `received` is not moved on by copies.
        // Beyond the path limit a packet still counts as a copy, but its path is not remembered.
        if (std::ranges::find(seen->paths, path) == seen->paths.end()) {
            if (seen->paths.size() < kMaxPathsPerPacket) seen->paths.push_back(path);
            return true;
        }
        // The same path again means a new sending, so the entry starts over with this path alone.
        // Say a packet comes by path A at 0 ms, B at 10 ms, A at 500 ms and B at 510 ms: the first
        // and third are taken in, the others are copies.
        recent_packets_.erase(seen);
    }
    // New entries go to the back, so the front is the oldest. A copy of a packet pushed out here
    // would be taken in again.
    if (recent_packets_.size() == kMaxRecentPackets) recent_packets_.pop_front();
    recent_packets_.push_back({Bytes(packet.begin(), packet.end()), hash, now, {path}});
    return false;
}

void BrowserEngine::on_packet(std::span<const std::uint8_t> packet, std::uint32_t interface_index,
                              TimePoint now, const asio::ip::address& sender) {
    auto message = read_message(packet);
    if (!message || !message->is_response()) return;
    // Comes after parsing, so queries and malformed packets take no place among the remembered
    // ones.
    if (is_copy(packet, {interface_index, sender}, now)) return;
    // Cache-flush bits act on records received more than a second before this packet, so the
    // records of one announcement are applied before any of them flushes. Addresses come last:
    // they are wanted for the hosts of the SRV records held, this packet's included.
    bool taken = false;
    for (const bool addresses : {false, true}) {
        // Computed at the start of the second pass, when the SRV records of this packet are in the
        // cache. In the first pass no address gets as far as `wanted`, so an empty set will do.
        const std::set<std::string> hosts = addresses ? srv_targets() : std::set<std::string>{};
        for (const auto* section : {&message->answers, &message->additionals}) {
            for (const ResourceRecord& record : *section) {
                if (record.klass != kClassIn || is_address(record.type) != addresses) continue;
                if (!wanted(record, hosts)) {
                    // Not cached for a browse, but what the cache holds of it must not outlive
                    // its goodbye or flush: the next browse would report a departed headset.
                    retire(record, now);
                    continue;
                }
                insert(record, interface_index, now);
                taken = true;
            }
        }
    }
    // With nothing inserted, only records that no browse uses can have been retired, so there is
    // no change to report.
    if (!taken) return;
    // Trimming first keeps an instance whose PTR is evicted at once from being reported as found.
    // Both steps run once per packet, however many records it holds.
    trim(now);
    evaluate(now);
}

bool BrowserEngine::wanted(const ResourceRecord& record,
                           const std::set<std::string>& hosts) const {
    if (is_address(record.type)) return hosts.contains(record.name.key());
    if (record.type != rtype::PTR && record.type != rtype::SRV && record.type != rtype::TXT) {
        return false;
    }
    // A PTR names the type; an SRV or TXT names an instance: one label before the type.
    DnsName type = record.name;
    if (record.type != rtype::PTR) {
        if (type.labels.empty()) return false;
        // For example, "headset._x._tcp.local." becomes "_x._tcp.local.", which is then compared
        // with the browsed types. An SRV or TXT is thus accepted even before the PTR that leads to
        // its instance.
        type.labels.erase(type.labels.begin());
    }
    return std::any_of(browses_.begin(), browses_.end(),
                       [&](const Browse& browse) { return browse.type == type; });
}

std::set<std::string> BrowserEngine::srv_targets() const {
    std::set<std::string> hosts;
    // Walks the cache itself rather than `live`, so the target of a dying SRV still counts.
    // `std::get` throws on any other data, so what is cached under an SRV key must hold SrvData.
    for (const auto& [key, entries] : cache_) {
        if (key.second != rtype::SRV) continue;
        for (const CachedRecord& cached : entries)
            hosts.insert(std::get<SrvData>(cached.record.data).target.key());
    }
    return hosts;
}

std::size_t BrowserEngine::cached_records() const {
    std::size_t count = 0;
    for (const auto& [key, entries] : cache_)
        count += entries.size();
    return count;
}

void BrowserEngine::trim(TimePoint now) {
    // The names of resolved instances and of their hosts are kept longest.
    std::set<std::string> in_use;
    for (const Browse& browse : browses_) {
        for (const auto& [key, instance] : browse.instances) {
            // An instance not yet resolved gets no protection, so a flood of names that never
            // resolve is evicted before the services already reported.
            if (!instance.reported) continue;
            in_use.insert(key);
            if (const CachedRecord* srv = newest(instance.name, rtype::SRV))
                in_use.insert(std::get<SrvData>(srv->record.data).target.key());
        }
    }
    using Candidate = std::pair<bool, CachedRecord*>;  // in use, record
    bool evicted = false;
    // Marks all but `keep` of `pool` for removal: unused first, closest to expiry first.
    auto evict_beyond = [&](std::vector<Candidate>& pool, std::size_t keep) {
        // `keep` must not exceed the pool size, which both callers check. Going down to 7/8 leaves
        // room before the next eviction: with 257 PTR records of one type, 33 are marked and 224
        // stay.
        const auto cut = pool.begin() + static_cast<std::ptrdiff_t>(pool.size() - keep);
        // A partial sort is enough: what matters is which records fall before `cut`, not their
        // order. False sorts before true, so unused records go first.
        std::nth_element(pool.begin(), cut, pool.end(), [](const Candidate& a, const Candidate& b) {
            return std::pair(a.first, a.second->expires) < std::pair(b.first, b.second->expires);
        });
        // Only marked here, because the pool points into the cache vectors and erasing would move
        // their elements. The sweep below removes the marked records.
        for (auto it = pool.begin(); it != cut; ++it)
            it->second->expires = TimePoint::min();
        evicted = true;
    };
    auto candidate = [&](const CacheKey& key, CachedRecord& cached) {
        // A PTR is filed under its service type, so its use is judged by the instance it points
        // to. The other records are judged by their own name.
        const std::string& name = key.second == rtype::PTR
                                      ? std::get<DnsName>(cached.record.data).key()
                                      : key.first;
        return Candidate{in_use.contains(name), &cached};
    };
    // The records of `key` not yet marked, added to `pool`.
    auto gather = [&](std::vector<Candidate>& pool, const CacheKey& key,
                      std::vector<CachedRecord>& entries) {
        for (CachedRecord& cached : entries) {
            // Skips what an earlier round marked. Two browses of one type therefore evict once,
            // and the overall cap counts only the records that will remain.
            if (cached.expires != TimePoint::min()) pool.push_back(candidate(key, cached));
        }
    };
    for (const Browse& browse : browses_) {
        auto found = cache_.find({browse.type.key(), rtype::PTR});
        if (found == cache_.end() || found->second.size() <= kMaxInstancesPerType) continue;
        std::vector<Candidate> pool;
        gather(pool, found->first, found->second);
        if (pool.size() > kMaxInstancesPerType) evict_beyond(pool, kMaxInstancesPerType * 7 / 8);
    }
    std::vector<Candidate> pool;
    for (auto& [key, entries] : cache_)
        gather(pool, key, entries);
    if (pool.size() > kMaxCachedRecords) evict_beyond(pool, kMaxCachedRecords * 7 / 8);
    if (!evicted) return;
    for (auto it = cache_.begin(); it != cache_.end();) {
        // From here on the pooled pointers are no longer valid. Keys left without records go too,
        // so empty vectors do not pile up.
        std::erase_if(it->second, [](const CachedRecord& c) { return c.expires == TimePoint::min(); });
        it = it->second.empty() ? cache_.erase(it) : std::next(it);
    }
    // The check for `min()` comes first because subtracting it from `now` would overflow.
    if (last_eviction_ == TimePoint::min() || now - last_eviction_ > kOverflowEpisodeGap) {
        log::warn(kTarget,
                  "Multicast DNS cache full ({} records, {} instances per service type): "
                  "dropping the records closest to expiry",
                  kMaxCachedRecords, kMaxInstancesPerType);
    }
    // Set on each eviction, warned about or not, so a steady overflow stays one episode until more
    // than 60 s pass without an eviction.
    last_eviction_ = now;
}

void BrowserEngine::retire(const ResourceRecord& record, TimePoint now) {
    // Only a goodbye or a cache flush goes further; an ordinary record leaves the others under its
    // name alone.
    if (record.ttl != 0 && !record.cache_flush) return;
    auto found = cache_.find({record.name.key(), record.type});
    if (found == cache_.end()) return;
    for (CachedRecord& cached : found->second) {
        const bool same = cached.record.data == record.data;
        // A goodbye ends its own record; a flush the others received more than a second ago.
        if (record.ttl == 0 ? !same : (same || cached.received + kGoodbyeDelay > now)) continue;
        cached.dying = true;
        // The minimum keeps a repeated goodbye or flush from prolonging a record that is already
        // on its way out.
        cached.expires = std::min(cached.expires, now + kGoodbyeDelay);
    }
}

void BrowserEngine::insert(const ResourceRecord& record, std::uint32_t interface_index,
                           TimePoint now) {
    // Runs before the insertion, so a goodbye only retires and returns, without creating an empty
    // cache entry.
    retire(record, now);
    if (record.ttl == 0) return;
    auto& entries = cache_[{record.name.key(), record.type}];
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const CachedRecord& c) { return c.record.data == record.data; });
    if (same == entries.end()) {
        entries.push_back({record, now, now, interface_index});
        same = entries.end() - 1;
        // Drawn once per cached record and kept through its renewals.
        same->jitter = std::uniform_real_distribution<double>(0.0, 0.02)(random_);
    }
    // Replaced although the data is equal, because the TTL may differ and `refresh_point` reads it
    // from here.
    same->record = record;
    same->received = now;
    same->expires = now + std::chrono::seconds(record.ttl);
    same->interface_index = interface_index;
    same->refreshes_sent = 0;
    // Revives a record that was flushed a moment ago. When a host announces A and B again, both
    // with the flush bit, A first marks the old B as dying, then B's own record clears the mark.
    same->dying = false;
}

void BrowserEngine::expire(TimePoint now) {
    bool removed = false;
    for (auto it = cache_.begin(); it != cache_.end();) {
        removed |= std::erase_if(it->second, [&](const CachedRecord& c) { return c.expires <= now; }) > 0;
        it = it->second.empty() ? cache_.erase(it) : std::next(it);
    }
    // Without a removal the browses cannot have changed, so idle polls skip the comparison.
    if (removed) evaluate(now);
}

std::vector<const BrowserEngine::CachedRecord*> BrowserEngine::live(const DnsName& name,
                                                                    std::uint16_t type) const {
    std::vector<const CachedRecord*> out;
    auto found = cache_.find({name.key(), type});
    if (found == cache_.end()) return out;
    for (const CachedRecord& cached : found->second) {
        // A dying record is hidden at once, though it stays cached for up to a second. This is why
        // a goodbye leads to ServiceRemoved with its own packet and not at expiry. The returned
        // pointers hold only until the cache is next changed.
        if (!cached.dying) out.push_back(&cached);
    }
    return out;
}

const BrowserEngine::CachedRecord* BrowserEngine::newest(const DnsName& name,
                                                         std::uint16_t type) const {
    const CachedRecord* best = nullptr;
    for (const CachedRecord* cached : live(name, type)) {
        // With `>=`, the later entry wins a tie, as between two records of one packet. If an
        // instance changes its port without a flush, both SRV records are live and the one heard
        // last counts.
        if (!best || cached->received >= best->received) best = cached;
    }
    return best;
}

std::optional<ResolvedService> BrowserEngine::resolve(const Browse& browse,
                                                      const Instance& instance) const {
    const CachedRecord* srv_record = newest(instance.name, rtype::SRV);
    const CachedRecord* txt_record = newest(instance.name, rtype::TXT);
    // A service counts as resolved only with an SRV, a TXT and, further down, at least one address
    // of the SRV's host.
    if (!srv_record || !txt_record) return std::nullopt;
    const auto& srv = std::get<SrvData>(srv_record->record.data);
    ResolvedService service;
    service.service_type = browse.type_text;
    service.fullname = instance.name.text();
    service.hostname = srv.target.text();
    service.port = srv.port;
    service.txt = txt_properties(std::get<TxtData>(txt_record->record.data));
    // IPv4 addresses come first, then IPv6, each in cache order. `insert` renews records in place,
    // so a refresh does not reorder the list.
    for (std::uint16_t type : {rtype::A, rtype::AAAA}) {
        for (const CachedRecord* cached : live(srv.target, type)) {
            auto address = address_of(cached->record, cached->interface_index);
            if (address && std::find(service.addresses.begin(), service.addresses.end(),
                                     *address) == service.addresses.end()) {
                service.addresses.push_back(*address);
            }
        }
    }
    if (service.addresses.empty()) return std::nullopt;
    return service;
}

void BrowserEngine::evaluate(TimePoint now) {
    for (Browse& browse : browses_)
        evaluate(browse, now);
}

void BrowserEngine::evaluate(Browse& browse, TimePoint now) {
    std::set<std::string> current;
    // The live PTR records alone decide which instances exist; `current` collects them for the
    // removals below.
    for (const CachedRecord* ptr : live(browse.type, rtype::PTR)) {
        const auto& name = std::get<DnsName>(ptr->record.data);
        const std::string key = name.key();
        current.insert(key);
        if (browse.instances.contains(key)) continue;
        // Due at once, so the next `poll` asks for what is missing, unless the loop below resolves
        // the instance from the cache and cancels that.
        browse.instances.emplace(key, Instance{name, std::nullopt, now});
        browse.sink(ServiceFound{browse.type_text, name.text()});
    }
    for (auto it = browse.instances.begin(); it != browse.instances.end();) {
        // Losing the SRV, TXT or addresses does not remove an instance: it merely becomes
        // unresolved and is asked for again.
        if (!current.contains(it->first)) {
            browse.sink(ServiceRemoved{browse.type_text, it->second.name.text()});
            it = browse.instances.erase(it);
            continue;
        }
        Instance& instance = it->second;
        ++instance_checks_;
        auto resolved = resolve(browse, instance);
        if (resolved) {
            // `max()` marks an instance with nothing left to ask; the reset interval makes a later
            // search start again at 1 s.
            instance.next_query = TimePoint::max();
            instance.interval = 1s;
            // `reported` is empty until the first resolution, so that one is always sent. It also
            // outlives a gap: a service that resolves again unchanged raises no second event.
            if (resolved != instance.reported) {
                instance.reported = resolved;
                browse.sink(ServiceResolved{std::move(*resolved)});
            }
        } else if (instance.next_query == TimePoint::max()) {
            // Was resolved until now, so asking starts at once. An instance already pending keeps
            // its schedule; otherwise each packet taken in would trigger another query.
            instance.next_query = now;
        }
        ++it;
    }
}

std::vector<BrowserEngine::CacheKey> BrowserEngine::records_of_interest() const {
    std::vector<CacheKey> keys;
    for (const Browse& browse : browses_) {
        keys.emplace_back(browse.type.key(), rtype::PTR);
        for (const auto& [key, instance] : browse.instances) {
            keys.emplace_back(key, rtype::SRV);
            keys.emplace_back(key, rtype::TXT);
            // Host addresses join the list once an SRV names the host.
            if (const CachedRecord* srv = newest(instance.name, rtype::SRV)) {
                const std::string host = std::get<SrvData>(srv->record.data).target.key();
                keys.emplace_back(host, rtype::A);
                keys.emplace_back(host, rtype::AAAA);
            }
        }
    }
    // Two browses may share a type and two instances a host; without this step `poll` would visit
    // such a record twice in one round.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

BrowserEngine::TimePoint BrowserEngine::refresh_point(const CachedRecord& cached) const {
    if (cached.dying || cached.refreshes_sent >= static_cast<int>(kMaxRefreshes)) {
        return TimePoint::max();
    }
    // With a TTL of 120 s and a jitter of 0.01, the refreshes fall 97.2, 103.2, 109.2 and 115.2 s
    // after receipt. The latest possible point is 97 % of the lifetime, still before expiry.
    const double fraction = 0.80 + 0.05 * cached.refreshes_sent + cached.jitter;
    const auto lifetime = std::chrono::duration<double>(cached.record.ttl);
    return cached.received +
           std::chrono::duration_cast<Clock::duration>(lifetime * fraction);
}

std::vector<BrowserEngine::Query> BrowserEngine::poll(TimePoint now) {
    // Comes first so that no question or known answer is built from expired records. An instance
    // that loses its resolution here is due immediately and is asked for in this same round.
    expire(now);
    Message query;
    // One name and type may be wanted by several browses, instances and refreshes at once; it is
    // asked once per packet.
    auto ask = [&](const DnsName& name, std::uint16_t type) {
        const bool asked = std::any_of(query.questions.begin(), query.questions.end(),
                                       [&](const Question& q) { return q.type == type && q.name == name; });
        if (!asked) query.questions.push_back({name, type, kClassIn, false});
    };
    bool one_shot = false;
    for (Browse& browse : browses_) {
        if (browse.next_query > now) continue;
        if (!browse.started) {
            // One browse that is just starting makes the whole packet one-shot, including
            // questions added for others.
            one_shot = true;
            browse.started = true;
            browse.sink(SearchStarted{browse.type_text});
        }
        ask(browse.type, rtype::PTR);
        // Uses the interval before it is doubled: after a first query at 0 s the next ones follow
        // at 1, 3 and 7 s.
        browse.next_query = now + browse.interval;
        browse.interval = doubled(browse.interval, kMaxBrowseInterval);
        // Known answers: the PTR records we hold for more than half of their lifetime still.
        for (const CachedRecord* ptr : live(browse.type, rtype::PTR)) {
            const auto remaining = ptr->expires - now;
            // With a TTL of 120 s, a record with 61 s left is listed and one with 60 s is not. A
            // responder leaves out answers it finds listed, so omitting the older ones lets them
            // be renewed.
            if (remaining * 2 <= std::chrono::seconds(ptr->record.ttl)) continue;
            ResourceRecord answer = ptr->record;
            // The flush bit has no place in a known-answer list; there it would read as a claim to
            // replace records.
            answer.cache_flush = false;
            // The listed TTL is the time left, not the original one, since responders judge by it
            // whether an answer is still needed.
            answer.ttl = static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::seconds>(remaining).count());
            const bool listed = std::any_of(query.answers.begin(), query.answers.end(),
                                            [&](const ResourceRecord& r) { return r.data == answer.data; });
            if (!listed) query.answers.push_back(std::move(answer));
        }
    }
    for (Browse& browse : browses_) {
        for (auto& [key, instance] : browse.instances) {
            // Resolved instances hold `max()` and are passed over. One with only a PTR is asked
            // about at 0, 1, 3 and 7 s, then ever more slowly, up to once a minute.
            if (instance.next_query > now) continue;
            instance.next_query = now + instance.interval;
            instance.interval = doubled(instance.interval, kMaxResolveInterval);
            ask(instance.name, rtype::SRV);
            ask(instance.name, rtype::TXT);
            // The host is known only from an SRV, so address questions wait until one is cached.
            if (const CachedRecord* srv = newest(instance.name, rtype::SRV)) {
                const DnsName& host = std::get<SrvData>(srv->record.data).target;
                ask(host, rtype::A);
                ask(host, rtype::AAAA);
            }
        }
    }
    for (const CacheKey& key : records_of_interest()) {
        auto found = cache_.find(key);
        if (found == cache_.end()) continue;
        for (CachedRecord& cached : found->second) {
            if (refresh_point(cached) > now) continue;
            // Moves the record on to its next refresh point, so each point gives one question.
            // After a late poll the next point may already be past, and `next_deadline` then asks
            // for another poll at once.
            ++cached.refreshes_sent;
            ask(cached.record.name, cached.record.type);
        }
    }
    std::vector<Query> queries;
    // Questions beyond one packet's share are left out; their next round asks again.
    if (query.questions.size() > kMaxQuestionsPerPacket) query.questions.resize(kMaxQuestionsPerPacket);
    if (!query.questions.empty()) queries.push_back({write_query(std::move(query)), one_shot});
    return queries;
}

BrowserEngine::TimePoint BrowserEngine::next_deadline() const {
    TimePoint next = TimePoint::max();
    for (const Browse& browse : browses_) {
        next = std::min(next, browse.next_query);
        for (const auto& [key, instance] : browse.instances)
            next = std::min(next, instance.next_query);
    }
    // Covers the whole cache, not just the records in use, since unused ones must be removed on
    // time too.
    for (const auto& [key, entries] : cache_) {
        for (const CachedRecord& cached : entries)
            next = std::min(next, cached.expires);
    }
    // Refresh points count only for records the browses rely on, matching `poll`. A point listed
    // here that `poll` never served would stay in the past and keep the caller polling without
    // pause.
    for (const CacheKey& key : records_of_interest()) {
        auto found = cache_.find(key);
        if (found == cache_.end()) continue;
        for (const CachedRecord& cached : found->second)
            next = std::min(next, refresh_point(cached));
    }
    return next;
}

}  // namespace orvia::net::mdns
