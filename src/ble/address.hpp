// Texts of addresses and UUIDs as callers write them.
#pragma once

#include <string>
#include <string_view>

#include "ble/platform/types.hpp"

namespace orvia::ble {

// Why a device id text is no address: "Bluetooth address has to be 6 bytes long" or
// "Invalid digit in address: <reason>".
struct AddressError {
    enum class Kind { IncorrectByteCount, InvalidDigit };
    Kind kind;
    std::string reason;  // of InvalidDigit
    std::string to_string() const;
};

// Six ":"-separated pieces, each one or more hex digits of either case (an optional leading "+",
// leading zeros allowed), each at most 0xFF; bytes in text order.
Expected<BdAddr, AddressError> parse_bd_addr(std::string_view text);

// A UUID in the hyphenated form (36 characters), the same digits without hyphens (32), the
// hyphenated form in braces (38) or after "urn:uuid:" (45); hex digits of either case.
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace orvia::ble
