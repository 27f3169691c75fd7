// What a browse of one service type reports: the search started, an instance was found, its
// host, port, addresses and TXT properties were resolved, it went away, the search stopped.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/mdns/dns_message.hpp"

namespace orvia::net::mdns {

// An address of a service; an IPv6 address carries the index of the interface it belongs to
// (0 when it needs none).
struct ServiceAddress {
    asio::ip::address ip;
    std::uint32_t scope = 0;
    bool operator==(const ServiceAddress&) const = default;
};

// "192.168.1.5", "fe80::1" (the scope left out).
std::string address_text(const ServiceAddress& address);
// "192.168.1.5", "fe80::1%7" (the scope index in decimal when there is one).
std::string scoped_address_text(const ServiceAddress& address);

struct TxtProperty {
    std::string key;
    std::optional<Bytes> value;  // none for a key written without "="
    bool operator==(const TxtProperty&) const = default;
};

// The properties of TXT strings "key=value" (a string without "=" is a key without value; empty
// strings and strings starting with "=" are skipped; the first occurrence of a key wins).
std::vector<TxtProperty> txt_properties(const TxtData& txt);

struct ResolvedService {
    std::string service_type;
    std::string fullname;
    std::string hostname;
    std::uint16_t port = 0;
    std::vector<ServiceAddress> addresses;
    std::vector<TxtProperty> txt;
    bool operator==(const ResolvedService&) const = default;

    // The value of property `key` (matched without regard to letter case) as text: empty when it
    // has no value or is not valid UTF-8; nothing when the key is absent.
    std::optional<std::string> txt_text(std::string_view key) const;
};

struct SearchStarted {
    std::string service_type;
};
struct ServiceFound {
    std::string service_type;
    std::string fullname;
};
struct ServiceResolved {
    ResolvedService info;
};
struct ServiceRemoved {
    std::string service_type;
    std::string fullname;
};
struct SearchStopped {
    std::string service_type;
};

using ServiceEvent =
    std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped>;

// "SearchStarted", "ServiceFound", "ServiceResolved", "ServiceRemoved", "SearchStopped".
std::string_view event_kind(const ServiceEvent& event);
// The event in debug notation: `ServiceFound("_x._tcp.local.", "a._x._tcp.local.")`.
std::string debug_text(const ServiceEvent& event);

// A duration as a debug rendering writes it: "1.204s", "350ms", "12.5µs", "80ns".
std::string debug_duration(std::chrono::nanoseconds duration);

}  // namespace orvia::net::mdns
