/*
 * Turns the message structs into protobuf wire bytes and back, driven by each message's field
 * table, so no message needs code of its own. Encoding takes two passes: `message_size` measures
 * the message, the buffer grows once by that amount, and `Writer` fills it without bounds checks,
 * so both passes must agree on every field. Decoding runs one `Reader` over the input; it checks
 * each read against the end, recurses into sub-messages under a shrinking budget and merges into
 * what the message already holds. A failure travels up as false, with the description and the
 * field path left in a `DecodeError`.
 */
#include "proto/codec.hpp"

#include <bit>
#include <cstring>
#include <utility>

#include "proto/wire_utf8.hpp"

namespace orvia::proto {

// The path runs from the innermost field outwards, since `merge_field` adds an entry at each level
// as the failure unwinds: field `b` of `Inner`, held by field `a` of `Outer`, gives "Inner.b:
// Outer.a: " and then the description.
std::string DecodeError::to_string() const {
    std::string text;
    for (const FieldPathEntry& entry : path) {
        text.append(entry.message).append(".").append(entry.field).append(": ");
    }
    return text.append(description);
}

namespace {

// ---- sizes -------------------------------------------------------------------------------------

constexpr std::size_t varint_size(std::uint64_t value) {
    // 1 byte per started group of 7 significant bits, at least one.
    return static_cast<std::size_t>((std::bit_width(value | 1) + 6) / 7);
}

// The low three bits hold the wire type and the rest the field number: field 1, length-delimited
// (2), gives 1 << 3 | 2 = 10. The number is widened first so that the shift cannot drop its top
// bits.
constexpr std::uint64_t key_of(std::uint32_t number, WireType wire_type) {
    return (std::uint64_t{number} << 3) | static_cast<std::uint8_t>(wire_type);
}

// An enum number travels as the varint of its 64-bit sign extension.
template <WireEnum E>
constexpr std::uint64_t enum_varint(E value) {
    // Going through the signed 64-bit type makes a negative number fill all 64 bits: -1 becomes
    // ten bytes on the wire, while 1 takes one.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value)));
}

// Declared ahead because it and the `value_size` overload for sub-messages call each other.
template <Message M>
std::size_t message_size(const M& message);

constexpr std::size_t value_size(std::uint32_t value) {
    return varint_size(value);
}
constexpr std::size_t value_size(bool) {
    return 1;
}
constexpr std::size_t value_size(float) {
    return 4;
}
inline std::size_t value_size(const std::string& value) {
    return varint_size(value.size()) + value.size();
}
template <ByteString B>
std::size_t value_size(const B& value) {
    return varint_size(value.size()) + value.size();
}
template <WireEnum E>
constexpr std::size_t value_size(E value) {
    return varint_size(enum_varint(value));
}
// Dereferences without a check, so it relies on `message_size` having passed the field through
// `is_set`. The result covers the length prefix too: a body of 200 bytes counts as 202, as 200
// needs a two-byte varint.
template <class M>
std::size_t value_size(const std::optional<M>& value) {
    const std::size_t size = message_size(*value);
    return varint_size(size) + size;
}

template <Message M>
std::size_t message_size(const M& message) {
    std::size_t size = 0;
    for_each_field<M>([&]<class F>(const F& field) {
        const auto& value = F::get(message);
        // A field that is not set takes no bytes, not even a key. `Writer::message` must apply the
        // same test, or the buffer would be too short or keep unwritten bytes at its end.
        if (is_set(value)) {
            size += varint_size(key_of(field.number, wire_type_of(F::kind))) + value_size(value);
        }
    });
    return size;
}

// ---- writing -----------------------------------------------------------------------------------

// Writes into a buffer already sized by `message_size`.
class Writer {
  public:
    // Keeps only a write pointer and knows no end: room for the whole message must exist
    // beforehand and must not be reallocated while writing.
    explicit Writer(std::uint8_t* out) : p_(out) {}
    std::uint8_t* position() const { return p_; }

    template <Message M>
    void message(const M& message) {
        for_each_field<M>([&]<class F>(const F& field) {
            const auto& value = F::get(message);
            if (is_set(value)) {
                varint(key_of(field.number, wire_type_of(F::kind)));
                write(value);
            }
        });
    }

  private:
    // Emits seven bits at a time, lowest first, with the top bit set on every byte but the last.
    // 300 (0x12C) gives 0xAC, then 300 >> 7 = 2 gives 0x02. Zero skips the loop and still writes
    // one byte.
    void varint(std::uint64_t value) {
        while (value >= 0x80) {
            *p_++ = static_cast<std::uint8_t>(value | 0x80);
            value >>= 7;
        }
        *p_++ = static_cast<std::uint8_t>(value);
    }
    void raw(const void* data, std::size_t size) {
        // An empty vector may hand over a null pointer, which `memcpy` must not get even for zero
        // bytes.
        if (size != 0) std::memcpy(p_, data, size);
        p_ += size;
    }

    void write(std::uint32_t value) { varint(value); }
    void write(bool value) { *p_++ = value ? 1 : 0; }
    void write(float value) {
        // Written byte by byte, lowest first, so the result does not depend on the host's byte
        // order: 1.0f (0x3F800000) becomes 00 00 80 3F.
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8)
            *p_++ = static_cast<std::uint8_t>(bits >> shift);
    }
    void write(const std::string& value) {
        varint(value.size());
        raw(value.data(), value.size());
    }
    template <ByteString B>
    void write(const B& value) {
        varint(value.size());
        raw(value.data(), value.size());
    }
    template <WireEnum E>
    void write(E value) {
        varint(enum_varint(value));
    }
    template <class M>
    void write(const std::optional<M>& value) {
        // The length precedes the body, so the sub-message is measured again here. No size is
        // cached: a field nested two levels deep is measured three times per encoding.
        varint(message_size(*value));
        message(*value);
    }

    std::uint8_t* p_;
};

// ---- reading -----------------------------------------------------------------------------------

constexpr std::string_view wire_type_name(WireType wire_type) {
    switch (wire_type) {
        case WireType::Varint:
            return "Varint";
        case WireType::SixtyFourBit:
            return "SixtyFourBit";
        case WireType::LengthDelimited:
            return "LengthDelimited";
        case WireType::StartGroup:
            return "StartGroup";
        case WireType::EndGroup:
            return "EndGroup";
        case WireType::ThirtyTwoBit:
            return "ThirtyTwoBit";
    }
    // Not reached for a type that came through `key`, which rejects values above 5.
    return "";
}

// Reads one message from [begin, end). Every length is checked against the bytes that remain
// before anything is allocated, and nesting is bounded by a budget that each sub-message and each
// skipped group spends one unit of, so hostile input costs neither memory nor stack.
class Reader {
  public:
    // Borrows both the input and the error object, which must outlive the reader.
    Reader(std::span<const std::uint8_t> bytes, DecodeError& error)
        : p_(bytes.data()), end_(bytes.data() + bytes.size()), error_(error) {}

    // Merges fields into `message` until `limit` is reached; fields may run past `limit` but not
    // past the end of the input (the caller of a sub-message checks where they stopped).
    template <Message M>
    bool merge_until(M& message, const std::uint8_t* limit, int budget) {
        while (p_ < limit) {
            std::uint32_t number = 0;
            WireType wire_type{};
            if (!key(number, wire_type)) return false;
            bool known = false;
            bool ok = merge_known(message, number, wire_type, budget, known,
                                  std::make_index_sequence<
                                      std::tuple_size_v<decltype(MessageTraits<M>::fields)>>{});
            // An unknown field is passed over rather than refused. `merge_known` returns true when
            // nothing matched, so `ok` counts only together with `known`.
            if (!known) ok = skip(number, wire_type, budget);
            if (!ok) return false;
        }
        return true;
    }

  private:
    // Merges the field numbered `number` if `message` defines it (`known` tells whether it does).
    // Inlined with the field readers into the message's loop, where it becomes a switch.
    template <Message M, std::size_t... I>
    [[gnu::always_inline]] bool merge_known(M& message, std::uint32_t number, WireType wire_type,
                                            int budget, bool& known, std::index_sequence<I...>) {
        constexpr const auto& fields = MessageTraits<M>::fields;
        bool ok = true;
        // The comma makes a matching entry count as true even when its merge failed: the fold
        // stops there, and the failure is carried by `ok`. Otherwise a broken known field would be
        // skipped as an unknown one.
        known = ((std::get<I>(fields).number == number &&
                  (ok = merge_field(std::get<I>(fields), message, wire_type, budget), true)) ||
                 ...);
        return ok;
    }

    // Returns false so that a caller can report and leave in one statement.
    bool fail(std::string description) {
        error_.description = std::move(description);
        return false;
    }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

    // The readers of every field are inlined into the message loops: most varints on the wire
    // (keys, lengths, small counters) fit in one byte, and a call would cost more than reading it.
    [[gnu::always_inline]] bool varint(std::uint64_t& out) {
        if (p_ < end_ && *p_ < 0x80) [[likely]] {
            out = *p_++;
            return true;
        }
        return long_varint(out);
    }
    // Takes what the fast path left: longer varints, and empty input, which fails. AC 02 gives
    // 0x2C + (2 << 7) = 300. Input that ends inside a varint, or ten bytes without a final one,
    // falls out of the loop into the error; padded forms such as 80 00 are accepted as 0.
    [[gnu::noinline]] bool long_varint(std::uint64_t& out) {
        std::uint64_t value = 0;
        for (int i = 0; i < 10 && p_ < end_; ++i) {
            const std::uint8_t byte = *p_++;
            value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
            if (byte < 0x80) {
                // The tenth byte may only contribute the 64th bit.
                if (i == 9 && byte > 1) break;
                out = value;
                return true;
            }
        }
        return fail("invalid varint");
    }

    [[gnu::always_inline]] bool key(std::uint32_t& number, WireType& wire_type) {
        std::uint64_t key = 0;
        if (!varint(key)) return false;
        // Once the key fits 32 bits, the field number fits 29, so neither narrowing below loses
        // anything.
        if (key > 0xFFFFFFFFu) return fail("invalid key value: " + std::to_string(key));
        const auto type = static_cast<std::uint32_t>(key & 7);
        if (type > 5) return fail("invalid wire type value: " + std::to_string(type));
        wire_type = static_cast<WireType>(type);
        number = static_cast<std::uint32_t>(key) >> 3;
        if (number == 0) return fail("invalid tag value: 0");
        return true;
    }

    // A length-delimited payload: its length, checked against the remaining input.
    [[gnu::always_inline]] bool length(std::size_t& out) {
        std::uint64_t length = 0;
        if (!varint(length)) return false;
        // Compared while still 64 bits wide, before the narrowing to `std::size_t` could hide a
        // huge length.
        if (length > remaining()) return fail("buffer underflow");
        out = static_cast<std::size_t>(length);
        return true;
    }

    template <class F, class M>
    [[gnu::always_inline]] bool merge_field(const F& field, M& message, WireType wire_type,
                                            int budget) {
        // The wire type must be the one the field's kind prescribes; a mismatch is an error, not a
        // reason to skip the field.
        constexpr WireType expected = wire_type_of(F::kind);
        const bool ok = wire_type == expected ? read(F::get(message), budget)
                                              : fail(std::string("invalid wire type: ")
                                                         .append(wire_type_name(wire_type))
                                                         .append(" (expected ")
                                                         .append(wire_type_name(expected))
                                                         .append(")"));
        if (!ok) error_.path.push_back({MessageTraits<M>::name, field.name});
        return ok;
    }

    [[gnu::always_inline]] bool read(std::uint32_t& value, int) {
        std::uint64_t raw = 0;
        if (!varint(raw)) return false;
        // Keeps the low 32 bits of a longer varint: 2^32 + 5 is read as 5.
        value = static_cast<std::uint32_t>(raw);
        return true;
    }
    template <WireEnum E>
    [[gnu::always_inline]] bool read(E& value, int) {
        std::uint64_t raw = 0;
        if (!varint(raw)) return false;
        // The low 32 bits undo the sign extension of `enum_varint`, so ten bytes of -1 come back
        // as -1. The number is not compared with the enumerators.
        value = static_cast<E>(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
        return true;
    }
    [[gnu::always_inline]] bool read(bool& value, int) {
        std::uint64_t raw = 0;
        if (!varint(raw)) return false;
        value = raw != 0;
        return true;
    }
    [[gnu::always_inline]] bool read(float& value, int) {
        if (remaining() < 4) return fail("buffer underflow");
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i)
            bits |= std::uint32_t{p_[i]} << (8 * i);
        p_ += 4;
        value = std::bit_cast<float>(bits);
        return true;
    }
    bool read(std::string& value, int) {
        std::size_t size = 0;
        if (!length(size)) return false;
        const auto* data = reinterpret_cast<const char*>(p_);
        // Checked before the assignment, so a bad string leaves the previous value in place. A
        // valid one replaces it: the last occurrence wins.
        if (!is_valid_utf8({data, size})) {
            return fail("invalid string value: data is not UTF-8 encoded");
        }
        value.assign(data, size);
        p_ += size;
        return true;
    }
    template <ByteString B>
    [[gnu::always_inline]] bool read(B& value, int) {
        std::size_t size = 0;
        if (!length(size)) return false;
        value.assign(p_, p_ + size);
        p_ += size;
        return true;
    }
    // A later occurrence of a sub-message merges into the one already held.
    template <Message M>
    bool read(std::optional<M>& value, int budget) {
        if (budget == 0) return fail("recursion limit reached");
        std::size_t size = 0;
        if (!length(size)) return false;
        const std::uint8_t* limit = p_ + size;
        if (!value) value.emplace(DefaultInitialized{});
        if (!merge_until(*value, limit, budget - 1)) return false;
        // The fields inside may run past the declared length: with a length of 2 and a three-byte
        // field, `p_` stops one past `limit`. Accepting that would take bytes that belong to the
        // enclosing message.
        if (p_ != limit) return fail("delimited length exceeded");
        return true;
    }

    // Passes over a field that the message does not define.
    bool skip(std::uint32_t number, WireType wire_type, int budget) {
        // This applies to plain values too: a sub-message read with budget 0 can still take its
        // known scalar fields, but an unknown field of any type fails.
        if (budget == 0) return fail("recursion limit reached");
        std::uint64_t size = 0;
        switch (wire_type) {
            case WireType::Varint:
                return varint(size);
            case WireType::SixtyFourBit:
                size = 8;
                break;
            case WireType::ThirtyTwoBit:
                size = 4;
                break;
            case WireType::LengthDelimited:
                if (!varint(size)) return false;
                break;
            case WireType::StartGroup:
                // A group has no length, so its fields are skipped one by one until the end key
                // with the same number. `size` stays 0, and the shared step at the end then moves
                // nothing.
                for (;;) {
                    std::uint32_t inner_number = 0;
                    WireType inner_type{};
                    if (!key(inner_number, inner_type)) return false;
                    if (inner_type == WireType::EndGroup) {
                        if (inner_number != number) return fail("unexpected end group tag");
                        break;
                    }
                    if (!skip(inner_number, inner_type, budget - 1)) return false;
                }
                break;
            case WireType::EndGroup:
                return fail("unexpected end group tag");
        }
        // One check serves the fixed-width and length-delimited cases; `size` is still 64 bits
        // wide here, so a huge length cannot wrap.
        if (size > remaining()) return fail("buffer underflow");
        p_ += size;
        return true;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    DecodeError& error_;
};

}  // namespace

template <class M>
std::size_t encoded_size(const M& message) {
    return message_size(message);
}

template <class M>
void append_encoded(const M& message, std::vector<std::uint8_t>& out) {
    // Bytes already in `out` stay in front of the message. The pointer for the writer is taken
    // only after the resize, which may move the storage.
    const std::size_t size = message_size(message);
    const std::size_t start = out.size();
    out.resize(start + size);
    Writer writer(out.data() + start);
    writer.message(message);
}

template <class M>
std::vector<std::uint8_t> encode(const M& message) {
    std::vector<std::uint8_t> out;
    append_encoded(message, out);
    return out;
}

template <class M>
Status decode_into(std::span<const std::uint8_t> bytes, M& message, DecodeError* detail) {
    DecodeError local;
    DecodeError& error = detail != nullptr ? *detail : local;
    // Clears what an earlier decode left, so a reused `detail` does not gather old path entries.
    error = {};
    Reader reader(bytes, error);
    // `message` is not reset first: fields absent from the input keep their values, and after a
    // failure those merged before the bad one stay changed.
    if (!reader.merge_until(message, bytes.data() + bytes.size(), kDecodeRecursionLimit)) {
        // The returned error carries the description alone; the field path reaches only a caller
        // that passed `detail`.
        return Error{error.description};
    }
    return {};
}

template <class M>
Result<M> decode(std::span<const std::uint8_t> bytes, DecodeError* detail) {
    // Starts from a fresh message and drops it on failure, so a caller never sees a half-decoded
    // one, unlike with `decode_into`.
    M message{};
    if (Status status = decode_into(bytes, message, detail); !status) return status.error();
    return message;
}

// The templates are defined in this source file, so other sources can link only against the
// instantiations made here. A message type missing from the list compiles there but fails to link.
#define ORVIA_INSTANTIATE(M)                                               \
    template std::size_t encoded_size<M>(const M&);                        \
    template std::vector<std::uint8_t> encode<M>(const M&);                \
    template void append_encoded<M>(const M&, std::vector<std::uint8_t>&); \
    template Result<M> decode<M>(std::span<const std::uint8_t>, DecodeError*); \
    template Status decode_into<M>(std::span<const std::uint8_t>, M&, DecodeError*);
ORVIA_PROTO_MESSAGES(ORVIA_INSTANTIATE)
#undef ORVIA_INSTANTIATE

}  // namespace orvia::proto
