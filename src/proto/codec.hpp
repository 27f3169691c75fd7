// Binary encoding of the device messages (protobuf wire format, proto3 field semantics), driven
// by the field tables of messages.hpp. Encoding cannot fail; decoding either yields the whole
// message or an error naming what went wrong and the fields through which it was reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "proto/messages.hpp"

namespace orvia::proto {

// The exact number of bytes of the binary encoding of `message`.
template <class M>
std::size_t encoded_size(const M& message);

// The binary encoding, written into one allocation of exactly `encoded_size` bytes.
template <class M>
std::vector<std::uint8_t> encode(const M& message);

// Appends the binary encoding to `out` (growing it once, by exactly `encoded_size`).
template <class M>
void append_encoded(const M& message, std::vector<std::uint8_t>& out);

// One step of a decode error's path: the message and the field through which it was reached.
struct FieldPathEntry {
    std::string_view message;
    std::string_view field;
    bool operator==(const FieldPathEntry&) const = default;
};

struct DecodeError {
    std::string description;           // e.g. "buffer underflow"
    std::vector<FieldPathEntry> path;  // innermost first

    // "EegConfig.freq: EegAcqRequest.config: AppMain.eeg: <description>"
    std::string to_string() const;
};

// Decodes one whole message. On failure Error::message is the description alone; pass `detail`
// to receive the field path as well.
template <class M>
Result<M> decode(std::span<const std::uint8_t> bytes, DecodeError* detail = nullptr);

// The same, decoded into `message`, which the caller gives default-constructed: a large message
// is decoded where it is to stay.
template <class M>
Status decode_into(std::span<const std::uint8_t> bytes, M& message, DecodeError* detail = nullptr);

// Unknown fields may hold groups nested this deep (counted from the top-level message).
inline constexpr int kDecodeRecursionLimit = 100;

}  // namespace orvia::proto
