// The multicast DNS browser: the DNS message reader against hostile packets, the browser engine
// on a scripted clock, and the two scans against a scripted daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "net/mdns/browser_engine.hpp"
#include "net/mdns/discovery.hpp"
#include "net/mdns/dns_message.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/mdns_scripted_daemon.hpp"
#include "support/waiting_log_handler.hpp"

namespace orvia::net::mdns {
namespace {

using namespace std::chrono_literals;
using orvia::testing::LogCapture;
using orvia::testing::ScriptedDaemon;

// text() ends every name with a dot, so the comparisons with "EEG A1." + kType hold only because
// this constant ends with one too.
const std::string kType(MDNS_SERVICE_TYPE);

// flush is the record's cache-flush mark. It defaults to false because a PTR set is shared by many
// responders; the records that belong to one responder pass true.
ResourceRecord record(std::string name, std::uint16_t type, std::uint32_t ttl, RecordData data,
                      bool flush = false) {
    return {DnsName::parse(name), type, kClassIn, flush, ttl, std::move(data)};
}

TxtData txt(std::vector<std::string> strings) {
    // Each string becomes one length-prefixed entry of the TXT data, so "sn=A1" is a key and its
    // value in a single entry.
    TxtData data;
    for (auto& s : strings)
        data.strings.emplace_back(s.begin(), s.end());
    return data;
}

// A headset's full announcement: PTR, SRV, TXT, A and a link-local AAAA.
Message announcement(std::string instance, std::uint16_t port, std::uint32_t ttl = 120,
                     std::uint32_t ptr_ttl = 4500) {
    // The host is derived from the instance, so two announcements never share an SRV target,
    // although all of them give the same addresses. Passing 0 for both TTLs turns the same record
    // set into a goodbye.
    const std::string fullname = instance + "." + kType;
    const std::string host = instance + ".local.";
    Message m;
    m.flags = Message::kResponseFlags;
    // The PTR goes out without the flush mark: with it, one headset's announcement would push the
    // other instances of the type out of the cache.
    m.answers.push_back(record(kType, rtype::PTR, ptr_ttl, DnsName::parse(fullname)));
    // Tests rely on this order: SRV and TXT come first, so cutting additionals to two entries
    // leaves exactly those.
    m.additionals.push_back(
        record(fullname, rtype::SRV, ttl, SrvData{0, 0, port, DnsName::parse(host)}, true));
    m.additionals.push_back(record(fullname, rtype::TXT, ttl, txt({"sn=A1", "model=Orvia"}), true));
    m.additionals.push_back(record(host, rtype::A, ttl, std::array<std::uint8_t, 4>{10, 0, 0, 2}, true));
    // The bytes not listed are zero, so with the last one set to 1 this is fe80::1, an address
    // that means nothing without an interface scope.
    std::array<std::uint8_t, 16> v6{0xfe, 0x80};
    v6[15] = 1;
    m.additionals.push_back(record(host, rtype::AAAA, ttl, v6, true));
    return m;
}

// ---- messages ----------------------------------------------------------------------------------

TEST(MdnsMessage, WritesAndReadsEveryRecordKindWithCompression) {
    Message m = announcement("EEG A1", 5000);
    m.questions.push_back({DnsName::parse(kType), rtype::PTR, kClassIn, true});
    // Data the reader has no structure for must come back byte for byte as RawData, neither
    // dropped nor refused.
    m.additionals.push_back(record("x.local.", 47, 120, RawData{{1, 2, 3}}));
    const Bytes bytes = write_message(m);
    auto back = read_message(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->flags, m.flags);
    ASSERT_EQ(back->questions.size(), 1u);
    EXPECT_TRUE(back->questions[0].unicast_response);
    // This has to be an ASSERT: the loop below indexes both vectors by the same i, and a shorter
    // result would be read past its end.
    ASSERT_EQ(back->additionals.size(), m.additionals.size());
    for (std::size_t i = 0; i < m.additionals.size(); ++i) {
        EXPECT_EQ(back->additionals[i].name, m.additionals[i].name);
        EXPECT_EQ(back->additionals[i].cache_flush, m.additionals[i].cache_flush);
        EXPECT_EQ(back->additionals[i].data, m.additionals[i].data);
    }
    // Names compare without case, so the text is compared here to show that the spelling survives
    // the trip too.
    EXPECT_EQ(std::get<DnsName>(back->answers[0].data).text(), "EEG A1." + kType);
    // The service type is written once and pointed to afterwards.
    const std::string text(bytes.begin(), bytes.end());
    // Labels stand in the packet as plain bytes, so a text search can count them. The PTR owner,
    // its target, the SRV and TXT owners and the question all end in the type, yet the first and
    // last match must be the same place.
    EXPECT_EQ(text.find("_veldran-eeg"), text.rfind("_veldran-eeg"));
}

TEST(MdnsMessage, NamesCompareWithoutCase) {
    // The right side also lacks the final dot: a name written with or without it is the same name.
    EXPECT_EQ(DnsName::parse("EEG._Veldran-EEG._tcp.LOCAL."), DnsName::parse("eeg._veldran-eeg._tcp.local"));
    EXPECT_NE(DnsName::parse("a.local."), DnsName::parse("b.local."));
    // The empty name is the DNS root, which is written as a lone dot.
    EXPECT_EQ(DnsName::parse("").text(), ".");
}

// Twelve bytes: id 0, response flags 0x8400, then four big-endian counts with the last two zero.
// Just the low byte of a count is written, so it must stay below 256. The first name of a packet
// therefore starts at offset 12, which is what the pointer {0xC0, 12} refers to.
Bytes header(std::uint16_t questions, std::uint16_t answers) {
    return {0, 0, 0x84, 0, 0, static_cast<std::uint8_t>(questions), 0,
            static_cast<std::uint8_t>(answers), 0, 0, 0, 0};
}

Bytes join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(MdnsMessage, RefusesHostilePackets) {
    // The fixed end of a question: type 12 (PTR) and class 1 (IN), both big-endian.
    const Bytes question_tail = {0, 12, 0, 1};
    // Each body is laid out by hand after header(). In "data length past the end", for example,
    // the bytes are the root name 0, type 1, class 1, a four-byte TTL and a length of 9, with one
    // byte left to read. In "SRV shorter than its name", the length 7 covers the six bytes of
    // priority, weight and port and just the first byte of the target.
    const struct {
        const char* what;
        Bytes packet;
    } cases[] = {
        {"short header", {0, 0, 0x84}},
        {"counts beyond the packet", join(header(0, 200), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"pointer to itself", join(header(1, 0), join({0xC0, 12}, question_tail))},
        {"pointer forward", join(header(1, 0), join({0xC0, 14, 1, 'a', 0}, question_tail))},
        {"pointer loop between two names",
         join(header(2, 0), join(join({1, 'a', 0xC0, 18}, question_tail),
                                 join({1, 'b', 0xC0, 12}, question_tail)))},
        {"reserved label kind", join(header(1, 0), join({0x40, 'a', 0}, question_tail))},
        {"label past the end", join(header(1, 0), {5, 'a', 'b'})},
        {"name over 255 bytes", [] {
             Bytes p = header(1, 0);
             // Five labels of 63 bytes, the longest a label may be, take 5 * 64 + 1 = 321 bytes
             // with the closing zero. Each label is valid alone; the total is what breaks the
             // 255-byte limit.
             for (int i = 0; i < 5; ++i) {
                 p.push_back(63);
                 p.insert(p.end(), 63, 'x');
             }
             p.push_back(0);
             // The question's end is spelled out again because this lambda captures nothing and
             // cannot use question_tail.
             return join(p, {0, 12, 0, 1});
         }()},
        {"data length past the end", join(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1})},
        {"A record of 3 bytes", join(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3})},
        {"SRV shorter than its name", join(header(0, 1), {0, 0, 33, 0, 1, 0, 0, 0, 0, 0, 7, 0, 0,
                                                          0, 0, 0, 1, 3, 'a', 'b', 'c', 0})},
        {"TXT string over its record", join(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 2, 5, 'a'})},
        {"PTR with bytes after its name",
         join(header(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 0, 0, 3, 0, 7, 7})},
        {"oversized", Bytes(kMaxPacketSize + 1, 0)},
    };
    // Only refusal is checked, not which error is given; the case's text tells which packet was
    // accepted if one is.
    for (const auto& c : cases)
        EXPECT_FALSE(read_message(c.packet).ok()) << c.what;
    // A valid backward pointer chain reads.
    const Bytes chain = join(header(2, 0), join(join({5, 'l', 'o', 'c', 'a', 'l', 0}, question_tail),
                                                join({1, 'a', 0xC0, 12}, question_tail)));
    // The first name, "local", starts at offset 12. The second is the label "a" followed by a
    // pointer to 12, so it reads as "a.local.".
    auto read = read_message(chain);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->questions[1].name.text(), "a.local.");
}

// ---- the engine --------------------------------------------------------------------------------

struct MdnsEngine : ::testing::Test {
    BrowserEngine engine{42};
    // Every instant is an offset from this one and is handed to the engine, so these tests never
    // sleep and their timing is exact. Ten hours keeps it apart from a default-constructed
    // TimePoint.
    BrowserEngine::TimePoint t0 = BrowserEngine::TimePoint{} + 10h;
    std::vector<ServiceEvent> events;
    // Filled by poll() alone, in sending order; a test that calls engine.poll() directly leaves it
    // untouched.
    std::vector<bool> one_shot;  // per query sent

    void browse() {
        // The callback runs inside the engine's own calls, on the test's thread, so events can be
        // read as soon as a call returns.
        engine.add_browse(1, kType, [this](ServiceEvent e) { events.push_back(std::move(e)); }, t0);
    }
    void receive(const Message& m, std::chrono::milliseconds at, std::uint32_t interface = 7) {
        // The message goes through its wire form, so each test of the engine also exercises the
        // writer and the reader. The sender is left out; tests that need one call on_packet
        // themselves.
        engine.on_packet(write_message(m), interface, t0 + at);
    }
    std::vector<Message> poll(std::chrono::milliseconds at) {
        std::vector<Message> out;
        for (const auto& query : engine.poll(t0 + at)) {
            // The result is dereferenced unchecked: the engine must have written a packet that its
            // own reader accepts.
            out.push_back(*read_message(query.packet));
            one_shot.push_back(query.one_shot);
        }
        return out;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            out.emplace_back(event_kind(e));
        return out;
    }
    // The reference points into events, so it holds only until another event is added or the
    // vector is cleared. Use it before the next receive() or poll().
    const ResolvedService& last_resolved() const {
        // Searched from the back, since a service can resolve more than once and the newest
        // details are the ones wanted.
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (auto* r = std::get_if<ServiceResolved>(&*it)) return r->info;
        }
        throw std::logic_error("nothing resolved");
    }
};

TEST_F(MdnsEngine, QueriesWithDoublingIntervalsAndKnownAnswers) {
    browse();
    // The first query is held back at least 20 ms after the browse starts, and the check on
    // sent[0] below allows it up to 120 ms.
    EXPECT_TRUE(poll(19ms).empty());
    std::vector<std::chrono::milliseconds> sent;
    for (auto at = 20ms; at < 16s; at += 10ms) {
        for (const Message& m : poll(at)) {
            ASSERT_FALSE(m.is_response());
            EXPECT_EQ(m.questions.at(0).name.text(), kType);
            sent.push_back(at);
        }
    }
    // Four sends are needed for three intervals, and the indexing below depends on it.
    ASSERT_GE(sent.size(), 4u);
    EXPECT_LE(sent[0], 120ms);
    // Only the ratio is fixed: sends at s, s + d, s + 3d and s + 7d pass for whatever d the engine
    // starts with.
    EXPECT_EQ(sent[2] - sent[1], 2 * (sent[1] - sent[0]));
    EXPECT_EQ(sent[3] - sent[2], 2 * (sent[2] - sent[1]));
    // Only the first query also goes out as a one-shot query.
    std::vector<bool> expected(sent.size(), false);
    // one_shot can be compared whole with sent, because the poll at 19 ms sent nothing and later
    // polls add one entry to each.
    expected[0] = true;
    EXPECT_EQ(one_shot, expected);
    // SearchStarted comes once, while polling, and not again for the later queries. Tests that
    // never poll do not see it.
    EXPECT_EQ(kinds(), std::vector<std::string>{"SearchStarted"});

    // A PTR lifetime of 100 s makes half of it 50 s. A known answer is listed with its remaining
    // time, and only while more than half is left, hence the bound checked at the end.
    receive(announcement("EEG A1", 5000, 120, 100), 16s);
    // The clock is stepped until a query appears. The loop has no limit of its own and ends
    // because a running browse keeps asking.
    auto next = t0 + 16s;
    std::vector<Message> query;
    while (query.empty()) query = poll(std::chrono::duration_cast<std::chrono::milliseconds>((next += 100ms) - t0));
    ASSERT_EQ(query[0].answers.size(), 1u);  // the PTR we hold, as a known answer
    EXPECT_EQ(std::get<DnsName>(query[0].answers[0].data).text(), "EEG A1." + kType);
    EXPECT_GT(query[0].answers[0].ttl, 50u);
}

TEST_F(MdnsEngine, ResolvesAnAnnouncementWithTheScopeOfItsInterface) {
    browse();
    receive(announcement("EEG A1", 5000), 50ms, 7);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"ServiceFound", "ServiceResolved"}));
    const ResolvedService& info = last_resolved();
    EXPECT_EQ(info.fullname, "EEG A1." + kType);
    EXPECT_EQ(info.hostname, "EEG A1.local.");
    EXPECT_EQ(info.port, 5000);
    std::vector<std::string> addresses;
    for (const auto& a : info.addresses)
        addresses.push_back(scoped_address_text(a));
    // The link-local address takes the receiving interface as its scope, 7 here, while the IPv4
    // address gets none.
    EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.2", "fe80::1%7"}));
    // The record says "sn": TXT keys are looked up without regard to case, and a missing key gives
    // nullopt, not an empty string.
    EXPECT_EQ(info.txt_text("SN"), "A1");
    EXPECT_EQ(info.txt_text("absent"), std::nullopt);
    // The same announcement again changes nothing.
    receive(announcement("EEG A1", 5000), 60ms, 7);
    EXPECT_EQ(events.size(), 2u);
    // A browse started later is told from the cache at once.
    std::vector<ServiceEvent> late;
    engine.add_browse(2, kType, [&](ServiceEvent e) { late.push_back(std::move(e)); }, t0 + 70ms);
    // No poll and no packet in between: ServiceFound and ServiceResolved are both delivered from
    // within add_browse().
    EXPECT_EQ(late.size(), 2u);
}

TEST_F(MdnsEngine, AsksForWhatAResponseLeftOut) {
    browse();
    Message full = announcement("EEG A1", 5000);
    Message ptr_only = full;
    ptr_only.additionals.clear();
    receive(ptr_only, 50ms);
    EXPECT_EQ(kinds(), std::vector<std::string>{"ServiceFound"});
    auto asked = [](const Message& m) {
        std::vector<std::uint16_t> types;
        for (const auto& q : m.questions)
            types.push_back(q.type);
        return types;
    };
    // The follow-up is due at the very instant the incomplete response came in, with no wait for
    // the next browse query.
    auto first = poll(50ms);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(asked(first[0]), (std::vector<std::uint16_t>{rtype::SRV, rtype::TXT}));
    Message srv_txt = full;
    srv_txt.answers.clear();
    // Keeps the SRV and TXT and drops both addresses, so the host name is now known but not where
    // it is.
    srv_txt.additionals.resize(2);
    receive(srv_txt, 60ms);
    // Other queries may be due by now as well, so the last one is examined, and only for
    // containing both address types.
    auto second = poll(1100ms);
    ASSERT_FALSE(second.empty());
    auto types = asked(second.back());
    EXPECT_NE(std::find(types.begin(), types.end(), rtype::A), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), rtype::AAAA), types.end());
    receive(full, 1200ms);
    EXPECT_EQ(kinds().back(), "ServiceResolved");
}

TEST_F(MdnsEngine, GoodbyeRemovesAndExpiryRemoves) {
    browse();
    poll(120ms);  // the search has started
    receive(announcement("EEG A1", 5000), 50ms);
    // A TTL of zero on every record withdraws them. The removal is reported on receipt, before any
    // further poll.
    Message goodbye = announcement("EEG A1", 5000, 0, 0);
    receive(goodbye, 1s);
    EXPECT_EQ(kinds().back(), "ServiceRemoved");

    // Only the PTR is short-lived. The other records last 120 s, so the removal below is caused by
    // the PTR running out alone.
    receive(announcement("EEG B2", 5001, 120, 10), 2s);
    EXPECT_EQ(kinds().back(), "ServiceResolved");
    // Refresh queries for the PTR at 80 % of its 10 s; unanswered, it expires at 12 s.
    bool refreshed = false;
    // Ends at 11.9 s, the last step before expiry, where the service must still count as resolved.
    for (std::chrono::milliseconds at = 2s; at < 12s; at += 100ms) {
        for (const Message& m : poll(std::chrono::duration_cast<std::chrono::milliseconds>(at)))
            refreshed |= at >= 9s && at < 12s && m.questions.at(0).type == rtype::PTR;
    }
    EXPECT_TRUE(refreshed);
    EXPECT_EQ(kinds().back(), "ServiceResolved");
    // 2 s + 10 s: the record is gone at the exact instant its lifetime ends, not one step later.
    poll(12s);
    EXPECT_EQ(kinds().back(), "ServiceRemoved");
}

TEST_F(MdnsEngine, ALateCopyOfAnAnnouncementNeverUndoesTheGoodbyeThatFollowedIt) {
    // The responder sends each packet on IPv4 (interface 1) and IPv6 (interface 2); the daemon
    // reads all that waits on one socket before the other.
    browse();
    poll(120ms);  // the search has started
    const Message hello = announcement("EEG A1", 5000);
    const Message goodbye = announcement("EEG A1", 5000, 0, 0);
    receive(hello, 150ms, 1);
    receive(hello, 150ms, 2);
    // Interface 1 delivers the repeated announcement and the goodbye before interface 2 has been
    // read at all.
    receive(hello, 2s, 1);
    receive(goodbye, 2s, 1);
    // This copy arrives after the goodbye though it was sent before it. Taken as news, it would
    // bring the departed device back.
    receive(hello, 2s + 1ms, 2);
    receive(goodbye, 2s + 1ms, 2);
    poll(3s);
    // The exact list rules out a second ServiceFound as well as a second ServiceRemoved from the
    // copied goodbye.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"SearchStarted", "ServiceFound", "ServiceResolved",
                                                 "ServiceRemoved"}));
    // Back a second later, the same packet is news again.
    receive(hello, 4s, 1);
    EXPECT_EQ(kinds().back(), "ServiceResolved");
}

TEST_F(MdnsEngine, AnAnnouncementSentAgainAfterItsGoodbyeIsTakenInAndALateCopyIsNot) {
    // What a later browse finds after a responder's packets arrive by some paths (interface and
    // sender): an identical packet by a path that delivered it already was sent again; by
    // another path it is a copy of a sending taken in already.
    struct Arrival {
        bool hello;  // else the goodbye
        std::uint32_t interface;
        // Needed beside the interface: in the case with one interface for both families, the two
        // paths differ by sender alone.
        const char* sender;
        std::chrono::milliseconds at;
    };
    const char* v4 = "10.0.0.5";
    const char* v6 = "fe80::5";
    // In the two-path case, the hello at 600 ms uses v4, which delivered it at 0 ms, so it was
    // sent again and counts; the v6 one at 601 ms is its copy. In "late copy after the goodbye",
    // v6 first delivers the hello at 1 ms, after v4 brought both packets, so it is a copy and the
    // device stays gone.
    const struct {
        const char* what;
        std::vector<Arrival> arrivals;
        bool found;
    } cases[] = {
        {"left and came back, one path",
         {{true, 1, v4, 0ms}, {false, 1, v4, 300ms}, {true, 1, v4, 600ms}}, true},
        {"left and came back, two paths",
         {{true, 1, v4, 0ms}, {true, 2, v6, 1ms}, {false, 1, v4, 300ms}, {false, 2, v6, 301ms},
          {true, 1, v4, 600ms}, {true, 2, v6, 601ms}},
         true},
        {"left and came back, the other path read first",
         {{true, 1, v4, 0ms}, {true, 2, v6, 1ms}, {false, 1, v4, 300ms}, {false, 2, v6, 301ms},
          {true, 2, v6, 600ms}, {true, 1, v4, 601ms}},
         true},
        {"late copy after the goodbye",
         {{true, 1, v4, 0ms}, {false, 1, v4, 0ms}, {true, 2, v6, 1ms}, {false, 2, v6, 1ms}}, false},
        {"late copy after the goodbye, one interface for both families",
         {{true, 3, v4, 0ms}, {false, 3, v4, 0ms}, {true, 3, v6, 1ms}, {false, 3, v6, 1ms}}, false},
        {"late copy after the goodbye, then came back",
         {{true, 1, v4, 0ms}, {false, 1, v4, 0ms}, {true, 2, v6, 1ms}, {false, 2, v6, 1ms},
          {true, 1, v4, 600ms}, {true, 2, v6, 600ms}},
         true},
    };
    // Both packets are encoded once, so each repeat is identical to the last byte, which is what
    // marks it as a copy or a resend.
    const Bytes hello = write_message(announcement("EEG A1", 5000));
    const Bytes goodbye = write_message(announcement("EEG A1", 5000, 0, 0));
    for (const auto& c : cases) {
        // A new engine for each case: packets remembered from the case before would change what
        // counts as a repeat.
        BrowserEngine browser(7);
        auto ignore = [](ServiceEvent) {};
        browser.add_browse(1, kType, ignore, t0);
        (void)browser.poll(t0 + 120ms);
        const auto start = t0 + 200ms;
        for (const Arrival& a : c.arrivals) {
            browser.on_packet(a.hello ? hello : goodbye, a.interface, start + a.at,
                             asio::ip::make_address(a.sender));
        }
        // The next scan, once every goodbye has run its course.
        const auto later = start + 3s;
        (void)browser.poll(later);
        std::vector<std::string> seen;
        // Nothing arrives after this browse starts, so what it is told comes from the cache and
        // shows what the arrivals left there.
        browser.add_browse(2, kType, [&](ServiceEvent e) { seen.emplace_back(event_kind(e)); },
                          later);
        const bool found = std::ranges::find(seen, "ServiceResolved") != seen.end();
        EXPECT_EQ(found, c.found) << c.what;
    }
}

TEST_F(MdnsEngine, ACacheFlushReplacesAnOldPort) {
    browse();
    receive(announcement("EEG A1", 5000), 50ms);
    // A flush spares records received within the last second, so the new port is announced nearly
    // three seconds after the old one.
    receive(announcement("EEG A1", 6000), 3s);
    EXPECT_EQ(last_resolved().port, 6000);
    poll(5s);  // the old SRV is gone for good
    const std::size_t before = events.size();
    receive(announcement("EEG A1", 6000), 6s);
    // Had the old SRV stayed in the cache, repeating the new one could have brought another change
    // of port.
    EXPECT_EQ(events.size(), before);
}

TEST_F(MdnsEngine, GoodbyesAndFlushesWhileNoBrowseRunsReachTheCache) {
    // Each message arrives between two browses, when no browse of the type runs.
    Message ptr_goodbye;
    ptr_goodbye.flags = Message::kResponseFlags;
    // The first answer of an announcement is its PTR. With its TTL at zero, the instance is
    // withdrawn while its SRV, TXT and addresses get no goodbye.
    ptr_goodbye.answers.push_back(announcement("EEG A1", 5000).answers[0]);
    ptr_goodbye.answers[0].ttl = 0;
    const struct {
        const char* what;
        Message between;
        bool a_listed;  // A still an instance of the next browse
    } cases[] = {
        {"a goodbye for the PTR alone", ptr_goodbye, false},
        {"goodbyes for every record", announcement("EEG A1", 5000, 0, 0), false},
        {"a cache flush moving A to another port", announcement("EEG A1", 6000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BrowserEngine fresh{42};
        // Gives each case an empty cache and no browses. The callbacks capture the fixture, not
        // the engine, so they are unaffected by the swap.
        std::swap(engine, fresh);
        events.clear();
        browse();
        receive(announcement("EEG A1", 5000), 50ms);
        receive(announcement("EEG B2", 5001), 50ms);
        engine.end_browse(1);
        receive(c.between, 5s);
        // Drops what the first browse reported, so everything collected below was told to the
        // second one.
        events.clear();
        engine.add_browse(2, kType, [this](ServiceEvent e) { events.push_back(std::move(e)); },
                          t0 + 5100ms);
        // The first query of the type, which lists the known answers.
        std::optional<Message> browse_query;
        for (auto at = 5100ms; !browse_query; at += 10ms) {
            for (Message& m : poll(at)) {
                // Follow-up queries for missing records can come first; they ask for other types
                // and are passed over.
                if (m.questions.at(0).type == rtype::PTR) browse_query = std::move(m);
            }
        }
        std::set<std::string> found;
        std::vector<std::pair<std::string, std::uint16_t>> resolved;
        for (const ServiceEvent& e : events) {
            if (auto* f = std::get_if<ServiceFound>(&e)) found.insert(f->fullname);
            if (auto* r = std::get_if<ServiceResolved>(&e))
                resolved.emplace_back(r->info.fullname, r->info.port);
        }
        std::set<std::string> known;
        for (const ResourceRecord& answer : browse_query->answers)
            known.insert(std::get<DnsName>(answer.data).text());
        const std::string a = "EEG A1." + kType;
        const std::string b = "EEG B2." + kType;
        // In the flush case A keeps its PTR, so it is found and listed as a known answer, yet it
        // does not resolve: neither port 5000 nor 6000 shows up in the resolved list.
        EXPECT_EQ(found.contains(a), c.a_listed);
        EXPECT_EQ(known.contains(a), c.a_listed);
        EXPECT_TRUE(found.contains(b) && known.contains(b));
        // B resolves from the cache; A never with what its goodbye or flush took back.
        EXPECT_EQ(resolved, (std::vector<std::pair<std::string, std::uint16_t>>{{b, 5001}}));
    }
}

TEST_F(MdnsEngine, QueriesStayWithinOnePacketWhateverTheNetworkAnnounces) {
    // Hundreds of instances of the browsed type, some with names near the 255-byte limit: the
    // known answers and questions they bring must never make a query that cannot be sent or read.
    browse();
    for (int packet = 0; packet < 6; ++packet) {
        Message m;
        m.flags = Message::kResponseFlags;
        for (int i = packet * 50; i < packet * 50 + 50; ++i) {
            // Labels must stay within 63 bytes: "hostile-299" is 11 characters, and 50 more make
            // 61. Every tenth name gets two further labels of 60, so long and short names are
            // mixed in each packet.
            std::string instance = "hostile-" + std::to_string(i) + std::string(50, 'x');
            if (i % 10 == 0) instance += "." + std::string(60, 'y') + "." + std::string(60, 'z');
            m.answers.push_back(
                record(kType, rtype::PTR, 4500, DnsName::parse(instance + "." + kType)));
        }
        // An oversized packet would be refused by the reader, and the test would then pass without
        // the engine having seen these names.
        ASSERT_LE(write_message(m).size(), kMaxPacketSize);
        receive(m, 100ms);
    }
    std::size_t queries = 0;
    std::size_t known_answers = 0;
    for (auto at = 200ms; at < 5s; at += 500ms) {
        // Polled directly, not through the fixture's poll(), because the size of the encoded
        // packet is what matters here.
        for (const auto& query : engine.poll(t0 + at)) {
            ++queries;
            EXPECT_LE(query.packet.size(), kMaxPacketSize);
            auto read = read_message(query.packet);
            ASSERT_TRUE(read.ok()) << read.error().message;
            EXPECT_FALSE(read->questions.empty());
            known_answers += read->answers.size();
        }
    }
    EXPECT_GE(queries, 3u);
    // Keeps the size limit from being met by simply leaving out all known answers.
    EXPECT_GT(known_answers, 0u);
}

TEST_F(MdnsEngine, AFloodStaysWithinTheCapsAndTheDeviceIsStillFound) {
    LogCapture logs;
    browse();
    // Comes before the flood, so it is the oldest entry when the caps are reached and must still
    // not be the one given up.
    receive(announcement("EEG A1", 5000), 50ms);
    auto flood = [](int packet) {
        Message m;
        m.flags = Message::kResponseFlags;
        for (int i = 0; i < 20; ++i) {
            // The packet and index make every name new, so no record merely refreshes an earlier
            // one.
            const std::string tag = std::to_string(packet) + "-" + std::to_string(i);
            // Unrelated: another service type, and the address of a host no SRV names.
            m.answers.push_back(record("_other" + tag + "._tcp.local.", rtype::PTR, 4500,
                                       DnsName::parse("x._other" + tag + "._tcp.local.")));
            m.answers.push_back(record("stray-" + tag + ".local.", rtype::A, 4500,
                                       std::array<std::uint8_t, 4>{10, 1, 0, 1}));
        }
        for (int i = 0; i < 10; ++i) {
            // Related: instances of the browsed type that never resolve (no TXT), with hosts.
            const std::string tag = std::to_string(packet) + "-" + std::to_string(i);
            const std::string instance = "flood-" + tag + "." + kType;
            const std::string host = "flood-" + tag + ".local.";
            m.answers.push_back(record(kType, rtype::PTR, 4500, DnsName::parse(instance)));
            // The instance has a port and an address but no TXT, so it takes up room in the cache
            // without ever becoming a usable service.
            m.answers.push_back(
                record(instance, rtype::SRV, 4500, SrvData{0, 0, 1, DnsName::parse(host)}));
            m.answers.push_back(
                record(host, rtype::A, 4500, std::array<std::uint8_t, 4>{10, 2, 0, 1}));
        }
        return m;
    };
    std::uint64_t most_checks = 0;
    // 200 packets with 10 instances each make 2000 instances and 6000 related records, spread over
    // about two seconds of scripted time.
    for (int packet = 0; packet < 200; ++packet) {
        const Message m = flood(packet);
        ASSERT_LE(write_message(m).size(), kMaxPacketSize);
        const std::uint64_t before = engine.instance_checks();
        receive(m, 100ms + packet * 10ms);
        // The largest number of checks caused by one packet. Bounding it keeps the work per packet
        // tied to the instance cap, not to the number of records a packet carries.
        most_checks = std::max(most_checks, engine.instance_checks() - before);
        ASSERT_LE(engine.cached_records(), kMaxCachedRecords);
    }
    // 1000 flooded instances, 3000 related records: both caps were reached.
    EXPECT_GT(engine.cached_records(), kMaxCachedRecords / 2);
    EXPECT_LE(most_checks, kMaxInstancesPerType);
    std::set<std::string> present;
    // Replays the events into the set a listener would hold. An instance dropped for the cap must
    // have been reported as removed, or the set would exceed the limit.
    for (const ServiceEvent& e : events) {
        if (auto* found = std::get_if<ServiceFound>(&e)) present.insert(found->fullname);
        if (auto* removed = std::get_if<ServiceRemoved>(&e)) present.erase(removed->fullname);
    }
    EXPECT_LE(present.size(), kMaxInstancesPerType);
    // The resolved device outlived the flood; one arriving after it is found too.
    EXPECT_TRUE(present.contains("EEG A1." + kType));
    // The cache is still crowded, so a newcomer gets in only if room is made for it.
    receive(announcement("EEG B2", 5001), 3s);
    EXPECT_EQ(last_resolved().fullname, "EEG B2." + kType);
    // Unrelated records cost nothing: no instance is checked for them.
    Message unrelated = flood(999);
    // The first 40 answers are the 20 unrelated pairs; the instances of the browsed type start
    // after them.
    unrelated.answers.resize(40);
    const std::uint64_t before = engine.instance_checks();
    receive(unrelated, 4s);
    EXPECT_EQ(engine.instance_checks(), before);
    // One warning for the whole flood, not one for each record or packet turned away, so the log
    // cannot be flooded either.
    EXPECT_EQ(logs.messages(log::Level::Warn).size(), 1u);
}

TEST_F(MdnsEngine, StopTellsEachBrowseAndIgnoresQueriesAndGarbage) {
    browse();
    Message query;
    // The flags are left at their default, which makes this a query. Its answers are what another
    // browser already knows, and must not be taken as an announcement.
    query.questions.push_back({DnsName::parse(kType), rtype::PTR});
    query.answers = announcement("EEG A1", 5000).answers;
    receive(query, 10ms);
    // Three bytes are less than the 12-byte header; the packet is dropped without an event or an
    // exception.
    engine.on_packet(Bytes{1, 2, 3}, 1, t0);
    EXPECT_TRUE(events.empty());
    engine.stop_browses(kType);
    // The stop is reported even though no query was ever sent and no SearchStarted came before it.
    EXPECT_EQ(kinds(), std::vector<std::string>{"SearchStopped"});
    EXPECT_FALSE(engine.has_browses());
}

// ---- the scans ---------------------------------------------------------------------------------

struct MdnsDiscovery : ::testing::Test {
    std::shared_ptr<ScriptedDaemon> daemon = std::make_shared<ScriptedDaemon>();
    LogCapture logs;

    MdnsDiscovery() { testing::install_scripted_daemon(daemon); }
    ~MdnsDiscovery() override {
        // The scan state outlives a single test: while a scan runs, a further start does nothing.
        // It is stopped while the scripted daemon is still installed, and only then is the network
        // daemon put back.
        mdns_stop([] {});
        set_daemon_factory(&start_network_daemon);
    }

    template <class T>
    runtime::JoinHandle<T> start(asio::awaitable<T> work) {
        // The work runs on the shared runtime and not on the test's thread, so its effects have to
        // be awaited with wait_for() or the handle.
        return runtime::shared_runtime()->spawn_with_handle(std::move(work));
    }
    void wait_for(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!condition()) {
            // A fatal assertion returns from this helper only; the calling test goes on after a
            // timeout, with the failure recorded.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(1ms);
        }
    }
};

TEST_F(MdnsDiscovery, SingleScanSkipsAddresslessAndEndsItsBrowse) {
    auto scan = start(mdns_scan_once(std::nullopt));
    // Events are emitted only once the scan's browse exists on the other thread.
    wait_for([&] { return daemon->active_browses() == 1; });
    // Neither this event nor the service without an address may finish the scan; it has to go on
    // to the third event.
    daemon->emit(SearchStopped{kType});
    daemon->emit(testing::resolved_service("none", 1, {}, {}));
    daemon->emit(testing::resolved_service("v6", 2, {"fe80::1%7"}, {}));
    auto result = scan.wait();
    ASSERT_TRUE(result.ok());
    // Two layers: the outer result says the task ran to its end, the inner one that the scan
    // itself succeeded.
    ASSERT_TRUE(result->ok());
    // The returned address has lost its scope, while the log line checked below keeps "%7".
    EXPECT_EQ(**result, (std::pair<std::string, std::uint16_t>{"fe80::1", 2}));
    // The browse may end slightly after the result is handed over, so this is awaited and not
    // checked at once.
    wait_for([&] { return daemon->active_browses() == 0; });
    const auto info = logs.messages(log::Level::Info, std::string(kMdnsTarget));
    EXPECT_NE(std::find(info.begin(), info.end(), "Resolved Address: fe80::1%7"), info.end());
    EXPECT_NE(std::find(info.begin(), info.end(), "SearchStopped"), info.end());
}

TEST_F(MdnsDiscovery, CallbackScanRunsOnceAndStopsDelivering) {
    std::mutex mutex;
    std::vector<ScanRecord> delivered;
    auto deliver = [&](const ScanRecord& r, std::uint64_t generation) {
        // A delivery can still be under way when its scan is stopped. Comparing generations drops
        // it, so a result of an earlier scan is not taken for one of the current scan.
        if (generation != callback_scan_generation()) return;
        std::lock_guard lock(mutex);
        delivered.push_back(r);
    };
    runtime::block_on([&]() -> asio::awaitable<void> {
        mdns_scan_with_callback(deliver);
        // The second start finds a scan running and must not open another browse, hence the single
        // call counted below.
        mdns_scan_with_callback(deliver);
        co_return;
    }());
    EXPECT_EQ(daemon->browse_calls(), 1);
    daemon->emit(testing::resolved_service("eeg", 7000, {"fe80::1%7"}, {"sn=A1"}));
    wait_for([&] {
        std::lock_guard lock(mutex);
        return delivered.size() == 1;
    });
    EXPECT_EQ(delivered[0].addr, "fe80::1%7");
    EXPECT_EQ(delivered[0].sn, "A1");
    // The TXT data has no model, and the record then carries an empty string.
    EXPECT_EQ(delivered[0].model, "");
    mdns_stop([] {});
    // The end of the scan is logged from elsewhere after mdns_stop() returns, so the message is
    // awaited.
    wait_for([&] {
        const auto info = logs.messages(log::Level::Info, std::string(kMdnsTarget));
        return std::find(info.begin(), info.end(), "mdns scan stopped") != info.end();
    });
    // A new scan after the stop browses again.
    mdns_scan_with_callback(deliver);
    EXPECT_EQ(daemon->browse_calls(), 2);
}

TEST_F(MdnsDiscovery, AFailureIsLoggedWithoutTheScanStateLocked) {
    struct Case {
        const char* name;
        std::function<void()> act;
    };
    const std::vector<Case> cases = {
        {"a start whose browse fails",
         [&] {
             // The error is set just around the call, so the failure must happen, and be logged,
             // before mdns_scan_with_callback() returns.
             daemon->browse_error = "no socket";
             mdns_scan_with_callback([](const ScanRecord&, std::uint64_t) {});
             daemon->browse_error.reset();
         }},
        {"a stop that fails",
         [&] {
             daemon->stop_error = "no socket";
             mdns_stop([] {});
             daemon->stop_error.reset();
         }},
    };
    for (const auto& c : cases) {
        // As a scan result's delivery does, under the interpreter lock.
        testing::ScopedWaitingLogHandler handler(log::Level::Warn, std::string(kMdnsTarget),
                                                 [] { (void)callback_scan_generation(); });
        c.act();
        // Exactly one matching warning was logged, and the call to callback_scan_generation() made
        // during it came back. With the scan state locked while logging, that call would have to
        // wait for the very code that is waiting on the log handler.
        EXPECT_EQ(handler.answered(), std::vector<bool>{true}) << c.name;
    }
}

TEST_F(MdnsDiscovery, AStartRacingAStopIsNeverStoppedByIt) {
    // A start at the same moment as a stop comes wholly before it (stopped, a later start
    // browses again) or wholly after it (its browse runs on): never "running" with no browse.
    auto deliver = [](const ScanRecord&, std::uint64_t) {};
    // The outcome depends on thread timing, so one round proves little; many rounds give both
    // orders a chance to occur.
    for (int round = 0; round < 200; ++round) {
        mdns_scan_with_callback(deliver);
        std::atomic<int> arrived{0};
        auto racer = [&](auto&& act) {
            // act is copied because racer's parameter is gone once racer returns, while the thread
            // still needs it. arrived is used by reference, which holds since both threads are
            // joined within the round.
            return std::thread([&, act] {
                arrived.fetch_add(1);
                // Each thread spins until both have arrived, so the stop and the start are let go
                // together and not one thread creation apart.
                while (arrived.load() < 2) {
                }
                act();
            });
        };
        std::thread stopper = racer([] { mdns_stop([] {}); });
        std::thread starter = racer([&] { mdns_scan_with_callback(deliver); });
        stopper.join();
        starter.join();
        // If the stop came last, this start opens a new browse; if the start came last, it does
        // nothing. Either way exactly one browse must be active, and zero would mean a scan marked
        // as running without one.
        mdns_scan_with_callback(deliver);
        ASSERT_EQ(daemon->active_browses(), 1u) << "round " << round;
        // Returns to no running scan, so the first start of the next round really opens a browse.
        mdns_stop([] {});
    }
}

}  // namespace
}  // namespace orvia::net::mdns
