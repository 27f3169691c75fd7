/*
 * Decodes in one pass: ASCII is copied, and a lead byte sets how many continuation bytes must
 * follow and the range of the first. Complete sequences are copied unchanged, broken ones
 * replaced.
 */
#include "ble/utf8.hpp"

namespace orvia::ble {

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t need = 0;
        std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            // The narrowed ranges reject overlong forms (after E0 and F0), surrogates (after ED)
            // and values above U+10FFFF (after F4).
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            // Stray continuation bytes and leads that cannot start a sequence are replaced one by
            // one.
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t taken = 1;
        while (taken <= need && i + taken < bytes.size()) {
            const std::uint8_t b = bytes[i + taken];
            const bool ok = taken == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
            ++taken;
        }
        if (taken == need + 1) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), taken);
        } else {
            out += kReplacement;
        }
        // The byte that broke a sequence is not consumed. E2 82 41 stops with `taken` at 2, gives
        // one U+FFFD, and 41 is then read as "A".
        i += taken;
    }
    return out;
}

}  // namespace orvia::ble
