// Building blocks of the message tables: a field descriptor (number, name, JSON key, member
// pointer; the kind follows from the member's type) and the name table of a wire enum. Every
// message lists its fields once with these, and the generic codec and JSON writer walk the lists.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace orvia::proto {

using Bytes = std::vector<std::uint8_t>;

// A bytes field whose usual size is known: up to `N` bytes are held in place, so decoding one
// allocates nothing; longer values go to the heap and stay exact.
template <std::size_t N>
class InlineBytes {
  public:
    InlineBytes() = default;
    InlineBytes(std::initializer_list<std::uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
    template <std::ranges::contiguous_range R>
        requires std::same_as<std::ranges::range_value_t<R>, std::uint8_t> &&
                 (!std::same_as<std::remove_cvref_t<R>, InlineBytes>)
    InlineBytes(const R& bytes) {
        const std::uint8_t* first = std::ranges::data(bytes);
        assign(first, first + std::ranges::size(bytes));
    }

    void assign(const std::uint8_t* first, const std::uint8_t* last) {
        size_ = static_cast<std::size_t>(last - first);
        if (size_ <= N) {
            heap_.clear();
            if (size_ != 0) std::memcpy(inline_.data(), first, size_);
        } else {
            heap_.assign(first, last);
        }
    }

    const std::uint8_t* data() const { return size_ <= N ? inline_.data() : heap_.data(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size_; }
    std::uint8_t operator[](std::size_t i) const { return data()[i]; }
    operator std::span<const std::uint8_t>() const { return {data(), size_}; }

    friend bool operator==(const InlineBytes& a, const InlineBytes& b) {
        return std::ranges::equal(a, b);
    }

  private:
    std::size_t size_ = 0;
    std::array<std::uint8_t, N> inline_;  // only the first `size_` bytes are ever read
    std::vector<std::uint8_t> heap_;
};

// Converts to any message default-initialised: every field takes its declared default and
// nothing else is written. Value-initialisation (what `emplace()` does) first clears the whole
// object, kilobytes for a message of EEG samples.
struct DefaultInitialized {
    template <class M>
    operator M() const {
        M message;
        return message;
    }
};

// The field types that hold bytes.
template <class T>
inline constexpr bool kIsByteString = false;
template <>
inline constexpr bool kIsByteString<Bytes> = true;
template <std::size_t N>
inline constexpr bool kIsByteString<InlineBytes<N>> = true;
template <class T>
concept ByteString = kIsByteString<T>;

// One named member of a wire enum.
struct EnumMember {
    std::int32_t value;
    std::string_view name;
};

// Specialised for every wire enum: `name` and its non-zero `members`.
template <class E>
struct EnumTraits;

template <class E>
concept WireEnum = std::is_enum_v<E> && requires { EnumTraits<E>::members; };

// The name of an enum number, or an empty view when the number has none (0 included).
template <WireEnum E>
constexpr std::string_view enum_name(E value) {
    for (const EnumMember& member : EnumTraits<E>::members) {
        if (member.value == static_cast<std::int32_t>(value)) return member.name;
    }
    return {};
}

// Specialised for every message: `name` (as in decode error paths) and `fields`, a tuple of
// `Field` descriptors in ascending field-number order.
template <class M>
struct MessageTraits;

template <class M>
concept Message = requires { MessageTraits<M>::fields; };

enum class FieldKind { UInt32, Enum, Bool, Float, String, Bytes, Message };

template <class T>
struct KindOf;
template <>
struct KindOf<std::uint32_t> : std::integral_constant<FieldKind, FieldKind::UInt32> {};
template <>
struct KindOf<bool> : std::integral_constant<FieldKind, FieldKind::Bool> {};
template <>
struct KindOf<float> : std::integral_constant<FieldKind, FieldKind::Float> {};
template <>
struct KindOf<std::string> : std::integral_constant<FieldKind, FieldKind::String> {};
template <ByteString B>
struct KindOf<B> : std::integral_constant<FieldKind, FieldKind::Bytes> {};
template <WireEnum E>
struct KindOf<E> : std::integral_constant<FieldKind, FieldKind::Enum> {};
template <class M>
struct KindOf<std::optional<M>> : std::integral_constant<FieldKind, FieldKind::Message> {};

template <auto Member>
struct Field;

// A field of message `M` stored in member `Member` of type `T`.
template <class M, class T, T M::*Member>
struct Field<Member> {
    using message_type = M;
    using value_type = T;
    static constexpr FieldKind kind = KindOf<T>::value;

    std::uint32_t number;
    std::string_view name;      // as in decode error paths
    std::string_view json_key;  // as written by the JSON writer

    static constexpr T& get(M& message) { return message.*Member; }
    static constexpr const T& get(const M& message) { return message.*Member; }
};

template <auto Member>
constexpr Field<Member> field(std::uint32_t number, std::string_view name,
                              std::string_view json_key) {
    return {number, name, json_key};
}

// Calls `f(descriptor)` for every field of `M`, in table order.
template <Message M, class F>
constexpr void for_each_field(F&& f) {
    std::apply([&](const auto&... fields) { (f(fields), ...); }, MessageTraits<M>::fields);
}

// Whether a field value differs from its default and so is written in either encoding.
// Negative zero counts as 0.0; a NaN differs from it. A present sub-message is always written.
constexpr bool is_set(std::uint32_t value) {
    return value != 0;
}
constexpr bool is_set(bool value) {
    return value;
}
constexpr bool is_set(float value) {
    return value != 0.0f;
}
inline bool is_set(const std::string& value) {
    return !value.empty();
}
template <ByteString B>
bool is_set(const B& value) {
    return !value.empty();
}
template <WireEnum E>
constexpr bool is_set(E value) {
    return static_cast<std::int32_t>(value) != 0;
}
template <class M>
constexpr bool is_set(const std::optional<M>& value) {
    return value.has_value();
}

// Wire types of the binary encoding, numbered as on the wire.
enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

constexpr WireType wire_type_of(FieldKind kind) {
    switch (kind) {
        case FieldKind::Float:
            return WireType::ThirtyTwoBit;
        case FieldKind::String:
        case FieldKind::Bytes:
        case FieldKind::Message:
            return WireType::LengthDelimited;
        default:
            return WireType::Varint;
    }
}

}  // namespace orvia::proto
