/*
 * Turns text into Bluetooth addresses and UUIDs without keeping any state. An address is cut at
 * its colons and each piece is parsed as one hex byte; the count is checked after the last piece,
 * so a bad digit is reported ahead of a wrong length. A UUID's length alone picks its layout,
 * which is reduced to the hyphenated form for the final parse.
 */
#include "ble/address.hpp"

#include <vector>

namespace orvia::ble {

std::string AddressError::to_string() const {
    if (kind == Kind::IncorrectByteCount) return "Bluetooth address has to be 6 bytes long";
    return "Invalid digit in address: " + reason;
}

namespace {

// One piece as an unsigned byte in base 16; the reason texts are those of an integer parse.
Expected<std::uint8_t, std::string> parse_byte(std::string_view piece) {
    if (piece.empty()) return std::string("cannot parse integer from empty string");
    // One plus is dropped; a second one fails as a digit.
    if (piece.front() == '+') {
        piece.remove_prefix(1);
        if (piece.empty()) return std::string("invalid digit found in string");
    }
    unsigned value = 0;
    bool overflow = false;
    for (char c : piece) {
        const int digit = hex_digit(c);
        if (digit < 0) return std::string("invalid digit found in string");
        value = value * 16 + static_cast<unsigned>(digit);
        // "1FF" runs 1, 31, 511 and is too large, while "1FFg" still reports its invalid digit.
        if (value > 0xFF) {
            overflow = true;
            value = 0x100;  // keeps checking the remaining digits without wrapping
        }
    }
    if (overflow) return std::string("number too large to fit in target type");
    return static_cast<std::uint8_t>(value);
}

}  // namespace

Expected<BdAddr, AddressError> parse_bd_addr(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    for (;;) {
        const auto colon = text.find(':');
        // Without a colon this takes the rest of the text. A trailing or doubled colon gives an
        // empty piece, which is an error.
        auto byte = parse_byte(text.substr(0, colon));
        if (!byte) return AddressError{AddressError::Kind::InvalidDigit, std::move(byte).error()};
        bytes.push_back(*byte);
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    if (bytes.size() != 6) return AddressError{AddressError::Kind::IncorrectByteCount, {}};
    BdAddr address;
    std::copy(bytes.begin(), bytes.end(), address.bytes.begin());
    return address;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
    constexpr std::string_view kUrn = "urn:uuid:";
    switch (text.size()) {
        case 36:
            return Uuid::from_hyphenated(text);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return Uuid::from_hyphenated(text.substr(1, 36));
        case 45:
            // The prefix must be lower case; its 9 characters and the 36 of the UUID make 45.
            if (text.substr(0, kUrn.size()) != kUrn) return std::nullopt;
            return Uuid::from_hyphenated(text.substr(kUrn.size()));
        case 32: {
            std::string hyphenated;
            for (std::size_t i = 0; i < 32; ++i) {
                // Hyphens before digits 8, 12, 16 and 20 give groups of 8-4-4-4-12, 36 characters
                // in all.
                if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated.push_back('-');
                if (text[i] == '-') return std::nullopt;
                hyphenated.push_back(text[i]);
            }
            return Uuid::from_hyphenated(hyphenated);
        }
        default:
            return std::nullopt;
    }
}

}  // namespace orvia::ble
