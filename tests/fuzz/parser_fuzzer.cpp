// Fuzzes the frame parser and the message decoder.
//
// Input: one selector byte, then the data.
//   selector even: the data is a byte stream fed to a parser (variant chosen by the selector) in
//     chunks whose sizes come from the stream itself; whatever it decodes must equal what the
//     same stream decodes in one piece. Within one second, however bad the stream, the parser
//     writes at most a few complaints of each kind.
//   selector odd: the data is a payload decoded as one message type (chosen by the selector);
//     what decodes must re-encode to bytes that decode to the same encoding again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "proto/codec.hpp"
#include "proto/json.hpp"
#include "proto/msg_parser.hpp"

namespace {

using namespace orvia;
using Bytes = std::vector<std::uint8_t>;

using fuzz::check;
using fuzz::NullSink;

// Counts the parser's complaints (warnings and errors) and drops every record.
class ComplaintCounter : public NullSink {
  public:
    void write(const log::Record& record) override {
        if (record.level <= log::Level::Warn && record.target.starts_with("orvia_sdk::proto::")) {
            ++count;
        }
    }
    std::size_t count = 0;
};
ComplaintCounter* complaints = nullptr;

// Kinds of complaint times the lines each writes: empty data, overflow, no prefix (2), garbage
// before a prefix, CRC32 (2), CRC16 (2), failed parse, decoding error.
constexpr std::size_t kComplaintLines = 11;

template <class M>
void round_trip(std::span<const std::uint8_t> payload) {
    auto decoded = proto::decode<M>(payload);
    if (!decoded) return;
    const Bytes encoded = proto::encode(*decoded);
    check(encoded.size() == proto::encoded_size(*decoded));
    auto again = proto::decode<M>(encoded);
    check(again.ok());
    check(proto::encode(*again) == encoded);
    (void)proto::to_json(*decoded);
    (void)proto::to_json(*decoded, proto::JsonOptions{.mask_password = true});
}

using RoundTrip = void (*)(std::span<const std::uint8_t>);
#define ORVIA_ROUND_TRIP(M) &round_trip<proto::M>,
constexpr RoundTrip kRoundTrips[] = {ORVIA_PROTO_MESSAGES(ORVIA_ROUND_TRIP)};
#undef ORVIA_ROUND_TRIP

// The encodings of the decoded messages, each tagged with its variant.
std::vector<Bytes> parse(proto::MsgType type, std::span<const std::uint8_t> stream, bool chunked) {
    // The clock stands still: every complaint falls in the first second.
    proto::MessageParser parser(
        "fuzz", type, [](const std::string&, const proto::ParsedMessage&) {},
        [] { return std::chrono::steady_clock::time_point{}; });
    complaints->count = 0;
    auto receiver = parser.subscribe();
    std::size_t at = 0;
    while (at < stream.size()) {
        // Chunk sizes 1 to 64, taken from the stream itself.
        const std::size_t size = chunked ? 1 + stream[at] % 64 : stream.size();
        const std::size_t n = std::min(size, stream.size() - at);
        parser.append(stream.subspan(at, n));
        at += n;
    }
    check(complaints->count <= kComplaintLines * log::LineLimiter::kLinesPerWindow);
    std::vector<Bytes> encodings;
    for (auto pair = receiver.try_recv(); pair; pair = receiver.try_recv()) {
        const proto::ParsedMessage& message = pair->second;
        (void)proto::parsed_message_to_json(message);
        Bytes encoded = std::visit([](const auto& m) { return proto::encode(m); }, message);
        encoded.push_back(static_cast<std::uint8_t>(message.index()));
        encodings.push_back(std::move(encoded));
    }
    return encodings;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto sink = std::make_shared<ComplaintCounter>();
    complaints = sink.get();
    log::add_sink(std::move(sink));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (selector % 2 == 1) {
        kRoundTrips[(selector / 2) % std::size(kRoundTrips)](rest);
        return 0;
    }
    // Mostly the headset's own variant; sometimes another one.
    const auto& variants = proto::kMsgTypes;
    const proto::MsgType type =
        (selector & 0x80) ? variants[(selector / 2) % variants.size()].type : proto::MsgType::Orvia;
    check(parse(type, rest, true) == parse(type, rest, false));
    return 0;
}
