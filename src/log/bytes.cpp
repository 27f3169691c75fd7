/*
 * Renders a byte span as a bracketed list for the log: one shared template cuts the list at the
 * caller's limit and adds the full length if it cut something, and the public functions supply the
 * format and digit width.
 */
#include "log/bytes.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orvia::log {
namespace {

template <class Render>
std::string bracketed(std::span<const std::uint8_t> bytes, std::size_t limit, std::size_t width,
                      Render render) {
    const std::size_t shown = std::min(bytes.size(), limit);
    std::string out;
    // Each value at its widest plus its separator, and 24 for the brackets and the tail: 64 bytes
    // in hex reserve 24 + 64 * 4 = 280.
    out.reserve(24 + shown * (width + 2));
    out.push_back('[');
    for (std::size_t i = 0; i < shown; ++i) {
        if (i != 0) out.append(", ");
        render(out, bytes[i]);
    }
    if (shown < bytes.size()) {
        // With a limit of 0 no value precedes the dots, so the comma is left out.
        fmt::format_to(std::back_inserter(out), "{}...] ({} bytes)", shown != 0 ? ", " : "",
                       bytes.size());
    } else {
        out.push_back(']');
    }
    return out;
}

}  // namespace

std::string hex_list_upper(std::span<const std::uint8_t> bytes, std::size_t shown) {
    return bracketed(bytes, shown, 2, [](std::string& out, std::uint8_t b) {
        fmt::format_to(std::back_inserter(out), "{:02X}", b);
    });
}

std::string hex_list_lower(std::span<const std::uint8_t> bytes, std::size_t shown) {
    return bracketed(bytes, shown, 2, [](std::string& out, std::uint8_t b) {
        fmt::format_to(std::back_inserter(out), "{:02x}", b);
    });
}

std::string decimal_list(std::span<const std::uint8_t> bytes, std::size_t shown) {
    return bracketed(bytes, shown, 3, [](std::string& out, std::uint8_t b) {
        fmt::format_to(std::back_inserter(out), "{}", b);
    });
}

}  // namespace orvia::log
