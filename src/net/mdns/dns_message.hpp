// DNS messages as multicast DNS uses them: a bounded reader for packets from the network (every
// length checked, compression pointers only ever pointing further back) and a writer with name
// compression. Only the record types a DNS-SD browser needs are decoded; others keep their bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace orvia::net::mdns {

using Bytes = std::vector<std::uint8_t>;

// The largest packet read or written (RFC 6762 allows up to 9000 bytes on the link).
inline constexpr std::size_t kMaxPacketSize = 9000;

namespace rtype {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t ANY = 255;
}  // namespace rtype
inline constexpr std::uint16_t kClassIn = 1;

// A domain name as its labels (a label may hold any byte, dots included). Names compare without
// regard to ASCII letter case.
struct DnsName {
    std::vector<std::string> labels;

    // "a.b.local." (labels joined by dots, with the final dot; "." for the root).
    std::string text() const;
    // The name of `text` split at its dots (a trailing dot is optional).
    static DnsName parse(std::string_view text);
    // The lower-case text: a key for maps.
    std::string key() const;
    bool operator==(const DnsName& other) const;
};

struct SrvData {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    DnsName target;
    bool operator==(const SrvData&) const = default;
};

struct TxtData {
    std::vector<Bytes> strings;
    bool operator==(const TxtData&) const = default;
};

struct RawData {
    Bytes bytes;
    bool operator==(const RawData&) const = default;
};

using RecordData = std::variant<RawData, DnsName /* PTR */, SrvData, TxtData,
                                std::array<std::uint8_t, 4> /* A */,
                                std::array<std::uint8_t, 16> /* AAAA */>;

struct Question {
    DnsName name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIn;
    bool unicast_response = false;  // the top bit of the class
};

struct ResourceRecord {
    DnsName name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIn;
    bool cache_flush = false;  // the top bit of the class
    std::uint32_t ttl = 0;
    RecordData data;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> authorities;
    std::vector<ResourceRecord> additionals;

    static constexpr std::uint16_t kResponseFlags = 0x8400;  // QR and AA
    bool is_response() const { return (flags & 0x8000) != 0; }
};

// Reads one message; refuses anything malformed, truncated, oversized or looping.
Result<Message> read_message(std::span<const std::uint8_t> packet);

// Writes one message, compressing repeated name suffixes.
Bytes write_message(const Message& message);

}  // namespace orvia::net::mdns
