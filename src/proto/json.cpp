/*
 * Writes a message as compact JSON by walking its compile-time field table. For a field that is
 * set, the key is written and the overload matching the value's type appends the value, going back
 * to the object writer for a nested message. All levels append to the same caller-owned string, so
 * nothing is copied between them. An enum value without a name is the one failure: it stops the
 * walk and leaves the text written so far in the string.
 */
#include "proto/json.hpp"

#include <charconv>
#include <cmath>
#include <type_traits>

namespace orvia::proto {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Cuts each three bytes into four 6-bit indexes, high bits first, and pads the last group with
// '='. 4D 61 6E gives "TWFu", 4D 61 gives "TWE=" and 4D alone gives "TQ=="; empty input appends
// nothing.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t full = bytes.size() / 3 * 3;
    std::size_t i = 0;
    for (; i < full; i += 3) {
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        // A group stays below 2^24, so the top index needs no mask.
        out.push_back(kBase64Alphabet[group >> 18]);
        out.push_back(kBase64Alphabet[(group >> 12) & 63]);
        out.push_back(kBase64Alphabet[(group >> 6) & 63]);
        out.push_back(kBase64Alphabet[group & 63]);
    }
    if (const std::size_t rest = bytes.size() - full; rest != 0) {
        // Here `i` equals `full`. Absent bytes count as zero bits, and bytes[i + 1] is read only
        // when two bytes remain.
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        out.push_back(kBase64Alphabet[group >> 18]);
        out.push_back(kBase64Alphabet[(group >> 12) & 63]);
        out.push_back(rest == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=');
        out.push_back('=');
    }
}

template <class T>
void append_number(std::string& out, T value) {
    // Enough for the ten digits of the largest uint32_t and for a float's exponent, so the
    // conversion cannot run out of room. to_chars writes no terminator; result.ptr marks the end.
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// A finite float with its shortest round-trip digits d1..dn and the decimal exponent e of d1:
// plain notation for -6 <= e <= 12 ("1.0", "12.25", "0.001", "30000000000.0"), otherwise
// "d1.d2..dne±x" ("1e-7", "1.5e+13"). NaN and the infinities are null.
void append_float(std::string& out, float value) {
    // JSON has no literal for NaN or infinity.
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    char text[32];
    // Without a precision, to_chars yields the shortest digits that read back as the same float:
    // 12.25 becomes "1.225e+01". The code below only rearranges these digits and never rounds.
    const auto result =
        std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    std::string_view scientific(text, static_cast<std::size_t>(result.ptr - text));
    if (scientific.front() == '-') {
        out.push_back('-');
        scientific.remove_prefix(1);
    }
    const std::size_t e_pos = scientific.find('e');
    char digits[16];
    std::size_t n = 0;
    // Dropping the point leaves the bare digits, "1225" for 12.25. A float needs at most nine of
    // them.
    for (char c : scientific.substr(0, e_pos)) {
        if (c != '.') digits[n++] = c;
    }
    int e = 0;
    std::string_view exponent = scientific.substr(e_pos + 1);
    const bool negative_exponent = exponent.front() == '-';
    // from_chars does not accept a leading '+', so the sign is skipped here and applied
    // afterwards.
    std::from_chars(exponent.data() + 1, exponent.data() + exponent.size(), e);
    if (negative_exponent) e = -e;

    const int count = static_cast<int>(n);
    if (e >= -6 && e <= 12) {
        // All digits lie before the point: 1200 has digits "12" and e = 3, so two zeros and ".0"
        // follow. Zero itself takes this path as "0.0".
        if (e >= count - 1) {
            out.append(digits, n).append(static_cast<std::size_t>(e - count + 1), '0').append(".0");
        } else if (e >= 0) {
            // The point falls inside the digits: "1225" with e = 1 splits into "12" and "25".
            out.append(digits, static_cast<std::size_t>(e + 1))
                .append(".")
                .append(digits + e + 1, static_cast<std::size_t>(count - e - 1));
        } else {
            // For 0.001, e = -3 puts two zeros between the point and the digit.
            out.append("0.").append(static_cast<std::size_t>(-e - 1), '0').append(digits, n);
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) out.append(".").append(digits + 1, n - 1);
    out.append(e < 0 ? "e-" : "e+");
    // Printing the parsed integer drops the zero padding of to_chars, so "1e-07" comes out as
    // "1e-7".
    append_number(out, e < 0 ? -e : e);
}

// Holds references only, so the output string and the options must outlive the writer.
class JsonWriter {
  public:
    JsonWriter(std::string& out, const JsonOptions& options) : out_(out), options_(options) {}

    template <Message M>
    Status object(const M& message) {
        out_.push_back('{');
        bool first = true;
        Status status;
        // The comma fold runs left to right, so members appear in field-table order. After a
        // failure the remaining fields are skipped; the ", 0" merely gives both branches the type
        // int.
        std::apply(
            [&](const auto&... fields) {
                ((status.ok() ? (status = member(fields, message, first), 0) : 0), ...);
            },
            MessageTraits<M>::fields);
        if (!status.ok()) return status;
        out_.push_back('}');
        return status;
    }

  private:
    template <class F, class M>
    Status member(const F& field, const M& message, bool& first) {
        const auto& value = F::get(message);
        // Returns before the comma and `first` are touched, so skipped fields leave no stray comma
        // and a message with nothing set becomes "{}".
        if (!is_set(value)) return {};
        if (!first) out_.push_back(',');
        first = false;
        // Keys are plain identifiers: nothing to escape.
        out_.push_back('"');
        out_.append(field.json_key).append("\":");
        // Matches the field's type at compile time, so a password field elsewhere is not masked by
        // this. An unset password has already been left out, and the fixed mask does not reveal
        // the length of one that is set.
        if constexpr (std::is_same_v<F, Field<&WpaConfig::password>>) {
            if (options_.mask_password) {
                out_.append("\"***\"");
                return {};
            }
        }
        return write(value);
    }

    Status write(std::uint32_t value) {
        append_number(out_, value);
        return {};
    }
    Status write(bool) {
        out_.append("true");  // false is left out
        return {};
    }
    Status write(float value) {
        append_float(out_, value);
        return {};
    }
    Status write(const std::string& value) {
        append_json_string(out_, value);
        return {};
    }
    template <ByteString B>
    Status write(const B& value) {
        // No base64 character needs escaping, so the text goes directly between the quotes.
        out_.push_back('"');
        append_base64(out_, value);
        out_.push_back('"');
        return {};
    }
    template <WireEnum E>
    Status write(E value) {
        const std::string_view name = enum_name(value);
        // The key and colon are already in the output at this point. The error passes up through
        // every enclosing object, none of which writes its closing brace.
        if (name.empty()) {
            return Error{"Invalid variant " + std::to_string(static_cast<std::int32_t>(value))};
        }
        out_.push_back('"');
        out_.append(name);
        out_.push_back('"');
        return {};
    }
    template <Message M>
    Status write(const std::optional<M>& value) {
        // Relies on is_set in member() having turned away an empty optional.
        return object(*value);
    }

    std::string& out_;
    const JsonOptions& options_;
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        // Where char is signed, bytes of 0x80 and above would be negative and pass the
        // control-character test below. As unsigned values they are copied unchanged, which keeps
        // UTF-8 sequences intact.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default:
                if (byte < 0x20) {
                    out.append("\\u00");
                    out.push_back(kHexDigits[byte >> 4]);
                    out.push_back(kHexDigits[byte & 15]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

template <class M>
Status append_json(std::string& out, const M& message, const JsonOptions& options) {
    return JsonWriter(out, options).object(message);
}

// Adds one member to an object whose braces the caller writes. `first` is passed by value, so the
// caller also keeps track of it. The key is escaped here because it may be any string.
template <class M>
Status append_json_member(std::string& out, std::string_view key, const M& message, bool first,
                          const JsonOptions& options) {
    if (!first) out.push_back(',');
    append_json_string(out, key);
    out.push_back(':');
    return append_json(out, message, options);
}

template <class M>
Result<std::string> to_json(const M& message, const JsonOptions& options) {
    std::string out;
    out.reserve(options.initial_capacity);
    // On failure the partial text is dropped with the local string, unlike in the append
    // functions, where it stays in the caller's.
    if (Status status = append_json(out, message, options); !status.ok()) return status.error();
    return out;
}

#define ORVIA_INSTANTIATE(M)                                                              \
    template Status append_json<M>(std::string&, const M&, const JsonOptions&);           \
    template Status append_json_member<M>(std::string&, std::string_view, const M&, bool, \
                                          const JsonOptions&);                            \
    template Result<std::string> to_json<M>(const M&, const JsonOptions&);
// The template bodies are defined in this source, so other sources can link only against the
// message types listed in ORVIA_PROTO_MESSAGES.
ORVIA_PROTO_MESSAGES(ORVIA_INSTANTIATE)
#undef ORVIA_INSTANTIATE

}  // namespace orvia::proto
