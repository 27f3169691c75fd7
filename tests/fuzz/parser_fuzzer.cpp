// Fuzzes the frame parser and the message decoder.
//
// Input: one selector byte, then the data.
//   selector even: the data is a byte stream fed to a parser (variant chosen by the selector) in
//     chunks whose sizes come from the stream itself; whatever it decodes must equal what the
//     same stream decodes in one piece.
//   selector odd: the data is a payload decoded as one message type (chosen by the selector);
//     what decodes must re-encode to bytes that decode to the same encoding again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "log/log.hpp"
#include "proto/codec.hpp"
#include "proto/json.hpp"
#include "proto/msg_parser.hpp"

namespace {

using namespace orvia;
using Bytes = std::vector<std::uint8_t>;

using fuzz::check;
using fuzz::NullSink;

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
    proto::MessageParser parser("fuzz", type);
    auto receiver = parser.subscribe();
    std::size_t at = 0;
    while (at < stream.size()) {
        // Chunk sizes 1 to 64, taken from the stream itself.
        const std::size_t size = chunked ? 1 + stream[at] % 64 : stream.size();
        const std::size_t n = std::min(size, stream.size() - at);
        parser.append(stream.subspan(at, n));
        at += n;
    }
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
    log::add_sink(std::make_shared<NullSink>());
    proto::set_data_handler([](const std::string&, const proto::ParsedMessage&) {});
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
