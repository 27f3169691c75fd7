/*
 * Turns TXT strings, addresses, browse events and durations into typed properties and readable
 * text. Each function works from its arguments alone and keeps no state between calls.
 * txt_properties builds the list that txt_text later searches, and both compare keys through the
 * same case-blind helper, so a lookup has at most one entry to find in such a list. debug_text
 * combines the name from event_kind with quoted strings and, for a resolved service, scoped
 * addresses.
 */
#include "net/mdns/service_events.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orvia::net::mdns {
namespace {

// Folds only ASCII letters; other bytes must match exactly. Texts of different length are unequal,
// as both ends are passed to std::equal.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](char x, char y) { return lower(x) == lower(y); });
}

bool valid_utf8(const Bytes& bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t c = bytes[i];
        std::size_t extra = 0;
        std::uint32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            point = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            point = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            point = c & 0x07;
        } else {
            return false;
        }
        // Rejects a sequence cut off by the end before the loop below reads past it: E2 82 alone
        // has extra 2, and 0 + 2 >= 2.
        if (i + extra >= bytes.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            point = point << 6 | (bytes[i + k] & 0x3F);
        }
        // Smallest code point for each count of extra bytes. It rejects overlong forms: C0 80
        // decodes to 0, below 0x80. Surrogates are refused too: ED A0 80 gives 0xD800.
        constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (point < kMinimum[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string address_text(const ServiceAddress& address) {
    if (address.ip.is_v4()) return address.ip.to_v4().to_string();
    auto v6 = address.ip.to_v6();
    // Clears the scope on a copy, since to_string would otherwise append it after a "%".
    v6.scope_id(0);
    return v6.to_string();
}

std::string scoped_address_text(const ServiceAddress& address) {
    std::string text = address_text(address);
    if (address.ip.is_v6() && address.scope != 0) text += fmt::format("%{}", address.scope);
    return text;
}

std::vector<TxtProperty> txt_properties(const TxtData& txt) {
    std::vector<TxtProperty> properties;
    for (const Bytes& entry : txt.strings) {
        const auto equals = std::find(entry.begin(), entry.end(), '=');
        // For an empty entry find returns end(), which equals begin(), so this one test also skips
        // empty strings.
        if (equals == entry.begin()) continue;
        TxtProperty property{std::string(entry.begin(), equals), std::nullopt};
        // Splits at the first "=": "k=a=b" has the value "a=b", "k=" an empty value, and "k" none.
        if (equals != entry.end()) property.value.emplace(equals + 1, entry.end());
        const bool seen = std::any_of(properties.begin(), properties.end(), [&](const auto& p) {
            return equal_ignoring_case(p.key, property.key);
        });
        if (!seen) properties.push_back(std::move(property));
    }
    return properties;
}

std::optional<std::string> ResolvedService::txt_text(std::string_view key) const {
    for (const TxtProperty& property : txt) {
        if (!equal_ignoring_case(property.key, key)) continue;
        // Callers that must tell a missing or invalid value from an empty one have to read `txt`
        // itself.
        if (!property.value || !valid_utf8(*property.value)) return std::string();
        return std::string(property.value->begin(), property.value->end());
    }
    return std::nullopt;
}

std::string_view event_kind(const ServiceEvent& event) {
    // Indexed by the variant's index, so the order must follow the alternatives of ServiceEvent.
    constexpr std::string_view kNames[] = {"SearchStarted", "ServiceFound", "ServiceResolved",
                                           "ServiceRemoved", "SearchStopped"};
    return kNames[event.index()];
}

std::string debug_text(const ServiceEvent& event) {
    const std::string_view kind = event_kind(event);
    return std::visit(
        [&](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, SearchStarted> || std::is_same_v<T, SearchStopped>) {
                return fmt::format("{}({})", kind, quoted(e.service_type));
            } else if constexpr (std::is_same_v<T, ServiceResolved>) {
                std::vector<std::string> addresses;
                for (const auto& a : e.info.addresses)
                    addresses.push_back(scoped_address_text(a));
                // Doubled braces print as single ones; the inner pair of the triple is the
                // placeholder for the address list.
                return fmt::format("{}(ResolvedService {{ fullname: {}, host: {}, port: {}, "
                                   "addresses: {{{}}} }})",
                                   kind, quoted(e.info.fullname), quoted(e.info.hostname),
                                   e.info.port, fmt::join(addresses, ", "));
            } else {
                return fmt::format("{}({}, {})", kind, quoted(e.service_type), quoted(e.fullname));
            }
        },
        event);
}

std::string debug_duration(std::chrono::nanoseconds duration) {
    // A negative duration counts as zero.
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    struct Unit {
        std::uint64_t size;
        const char* name;
    };
    constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
    for (const Unit& unit : kUnits) {
        // Picks the largest unit that fits; nanoseconds take whatever is left, zero included.
        if (ns < unit.size && unit.size != 1) continue;
        std::string text = std::to_string(ns / unit.size);
        if (std::uint64_t rest = ns % unit.size; rest != 0) {
            std::string fraction = std::to_string(rest);
            // Restores the leading zeros lost by to_string: 1'050'000'000 ns leaves 50000000,
            // padded to nine digits as 050000000, then trimmed to give "1.05s". The trimming stops
            // in time because rest is not zero.
            fraction.insert(0, std::to_string(unit.size).size() - 1 - fraction.size(), '0');
            while (fraction.back() == '0')
                fraction.pop_back();
            text += "." + fraction;
        }
        return text + unit.name;
    }
    return "0ns";
}

}  // namespace orvia::net::mdns
