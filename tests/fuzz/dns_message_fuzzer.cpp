// Fuzzes the DNS message reader and the browser engine that takes packets from the network.
//
// Input: one selector byte, then the packet.
//   selector even: the packet is read; a message that reads must write to bytes that read back
//     to the same bytes again (names compare without case, so the second writing is the witness).
//   selector odd: the packet goes to a browser engine with a browse running, as a response from
//     interface (selector / 2), as its copy from another interface and as sent again from the
//     first; the engine then polls and lists its deadline, takes the packet again while no
//     browse runs and once more with a new browse, polls and stops.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "fuzz_support.hpp"
#include "log/log.hpp"
#include "net/mdns/browser_engine.hpp"
#include "net/mdns/dns_message.hpp"

namespace {

using namespace orvia;
using namespace orvia::net::mdns;

using fuzz::check;
using fuzz::NullSink;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::add_sink(std::make_shared<NullSink>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::span<const std::uint8_t> packet(data + 1, size - 1);
    if (selector % 2 == 0) {
        auto message = read_message(packet);
        if (!message) return 0;
        const Bytes written = write_message(*message);
        auto again = read_message(written);
        // Labels over 63 bytes cannot occur in a message that read, so writing loses nothing.
        check(again.ok());
        check(write_message(*again) == written);
        return 0;
    }
    BrowserEngine engine(selector);
    const auto start = BrowserEngine::Clock::time_point{} + std::chrono::hours(1);
    const std::string_view type = "_veldran-eeg._tcp.local.";
    int events = 0;
    auto sink = [&](ServiceEvent event) {
        (void)debug_text(event);
        ++events;
    };
    engine.add_browse(1, type, sink, start);
    engine.on_packet(packet, selector / 2, start);
    engine.on_packet(packet, selector / 2 + 1, start);  // its copy from another interface
    engine.on_packet(packet, selector / 2, start);  // sent again by the first path
    (void)engine.poll(start + std::chrono::seconds(1));
    (void)engine.next_deadline();
    // Goodbyes and flushes reach the cache while no browse runs; a new browse is told what is left.
    engine.end_browse(1);
    engine.on_packet(packet, selector / 2, start + std::chrono::seconds(2));
    engine.add_browse(2, type, sink, start + std::chrono::seconds(2));
    engine.on_packet(packet, selector / 2, start + std::chrono::seconds(3));
    (void)engine.poll(start + std::chrono::hours(3));
    engine.stop_browses(type);
    return 0;
}
