#include "proto/crc16.hpp"

#include <array>
#include <cstddef>

#if ORVIA_CRC16_CLMUL
#include <immintrin.h>
#endif

namespace orvia::proto {
namespace {

// x^16 + x^15 + x^2 + 1, coefficient of x^d at bit d.
constexpr std::uint32_t kPoly = 0x18005;
constexpr std::uint16_t kInit = 0xFFFF;

// Coefficient of x^d moves from bit d to bit (width - 1 - d): the CRC runs least significant
// bit first, so the first bit of a message is its highest-degree coefficient.
constexpr std::uint64_t reflect(std::uint64_t value, unsigned width) {
    std::uint64_t out = 0;
    for (unsigned bit = 0; bit < width; ++bit)
        out |= ((value >> bit) & 1u) << (width - 1 - bit);
    return out;
}

constexpr auto kReflectedPoly = static_cast<std::uint16_t>(reflect(kPoly, 16));
static_assert(kReflectedPoly == 0xA001);

// Slicing-by-8 tables: kCrcTable[0] is the classic byte table (entry i is the CRC of byte i);
// kCrcTable[k][i] is the CRC of byte i followed by k zero bytes.
constexpr auto kCrcTable = [] {
    std::array<std::array<std::uint16_t, 256>, 8> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ kReflectedPoly)
                             : static_cast<std::uint16_t>(crc >> 1);
        }
        table[0][i] = crc;
    }
    for (std::size_t k = 1; k < table.size(); ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            const std::uint16_t prev = table[k - 1][i];
            table[k][i] = static_cast<std::uint16_t>((prev >> 8) ^ table[0][prev & 0xFFu]);
        }
    }
    return table;
}();
static_assert(kCrcTable[0][1] == 0xC0C1 && kCrcTable[0][255] == 0x4040);

// Continues the CRC register `crc16` over n bytes.
std::uint16_t table_update(std::uint16_t crc16, const std::uint8_t* p, std::size_t n) {
    const auto& t = kCrcTable;
    std::uint32_t crc = crc16;
    // Eight bytes per step: the running CRC folds into the first two, the rest enter directly.
    for (; n >= 8; n -= 8, p += 8) {
        crc = t[7][(p[0] ^ crc) & 0xFFu] ^ t[6][(p[1] ^ (crc >> 8)) & 0xFFu] ^ t[5][p[2]] ^
              t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; --n, ++p)
        crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFFu];
    return static_cast<std::uint16_t>(crc);
}

#if ORVIA_CRC16_CLMUL

// Long division of x^n by P: the remainder, and the quotient's coefficients below x^64.
struct Division {
    std::uint64_t quotient = 0;
    std::uint32_t remainder = 0;
};

constexpr Division divide_x_pow(unsigned n) {
    Division d;
    // Bit 0 of the window is the dividend's coefficient of x^i; bit 16 set means P * x^i goes.
    for (unsigned i = n + 1; i-- > 0;) {
        d.remainder = (d.remainder << 1) | (i == n ? 1u : 0u);
        if (d.remainder & 0x10000u) {
            d.remainder ^= kPoly;
            if (i < 64) d.quotient |= std::uint64_t{1} << i;
        }
    }
    return d;
}
static_assert(divide_x_pow(16).remainder == 0x8005 && divide_x_pow(16).quotient == 1);
static_assert(divide_x_pow(17).remainder == (0x8005u << 1 ^ kPoly) &&
              divide_x_pow(17).quotient == 0b11);

// The 128-bit registers hold reflected polynomials: bit k of 16 loaded bytes is the coefficient
// of x^(127 - k), so the low 64-bit half holds the high-degree coefficients. A carry-less product
// of two reflected 64-bit halves comes out one degree short (bit i + j holds x^(126 - i - j)), so
// moving a half forward by d bits multiplies it by x^(d - 1) mod P.
constexpr std::uint64_t shift_constant(unsigned d) {
    return reflect(divide_x_pow(d - 1).remainder, 64);
}

// Moves a 128-bit value forward by `bits`: its high-degree half by bits + 64, its low-degree half
// by bits. The products have degree below 80, so they fit in one register again.
struct FoldConstants {
    std::uint64_t high_half, low_half;
};
constexpr FoldConstants fold_constants(unsigned bits) {
    return {shift_constant(bits + 64), shift_constant(bits)};
}

// Final reduction: x^80 mod P for the high half; floor(x^79 / P) for Barrett's quotient, which
// is floor(x^80 / P) over x without its constant term (the carry-less product brings the x back,
// and the constant term reaches only coefficients below x^64, which the quotient drops); and P
// itself, reflected into 64 bits.
constexpr std::uint64_t kShiftBy80 = shift_constant(80);
constexpr std::uint64_t kBarrettMu = reflect(divide_x_pow(79).quotient, 64);
constexpr std::uint64_t kReflectedPoly64 = reflect(kPoly, 64);

#define ORVIA_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

ORVIA_CLMUL_TARGET inline __m128i load(const std::uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

ORVIA_CLMUL_TARGET inline __m128i constants(FoldConstants k) {
    return _mm_set_epi64x(static_cast<long long>(k.low_half), static_cast<long long>(k.high_half));
}

// A value congruent to v * x^bits mod P, with `k` = constants(fold_constants(bits)).
ORVIA_CLMUL_TARGET inline __m128i fold(__m128i v, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x00), _mm_clmulepi64_si128(v, k, 0x11));
}

// The CRC register after a message whose folded value is v: v * x^16 mod P, reflected.
ORVIA_CLMUL_TARGET std::uint16_t reduce(__m128i v) {
    // z = v * x^16, of degree below 80 (bits 48..127): the high half through x^80 mod P, the low
    // half shifted by 16 bits.
    const __m128i z = _mm_xor_si128(_mm_clmulepi64_si128(v, _mm_cvtsi64_si128(kShiftBy80), 0x00),
                                    _mm_slli_si128(_mm_srli_si128(v, 8), 6));
    // Barrett: the quotient floor(z / P) from floor(z / x^16) (bits 48..111), then the remainder
    // is the low 16 coefficients of z - quotient * P.
    const __m128i quotient =
        _mm_clmulepi64_si128(_mm_srli_si128(z, 6), _mm_cvtsi64_si128(kBarrettMu), 0x00);
    const __m128i product =
        _mm_clmulepi64_si128(quotient, _mm_cvtsi64_si128(kReflectedPoly64), 0x00);
    // x^15..x^0 of z sit at bits 112..127; those of the product at bits 111..126 (one degree
    // short).
    const auto z_high = static_cast<std::uint64_t>(_mm_extract_epi64(z, 1));
    const auto product_high = static_cast<std::uint64_t>(_mm_extract_epi64(product, 1));
    return static_cast<std::uint16_t>((z_high >> 48) ^ (product_high >> 47));
}

ORVIA_CLMUL_TARGET std::uint16_t clmul_update(std::uint16_t crc, const std::uint8_t* p,
                                              std::size_t n) {
    if (n < 16) return table_update(crc, p, n);
    // The running CRC enters as the message's first 16 bits.
    __m128i a0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(crc));
    p += 16;
    n -= 16;
    const __m128i k128 = constants(fold_constants(128));
    if (n >= 48) {
        // Four independent lanes, 64 bytes apart, hide the multiply's latency.
        __m128i a1 = load(p), a2 = load(p + 16), a3 = load(p + 32);
        p += 48;
        n -= 48;
        const __m128i k512 = constants(fold_constants(512));
        for (; n >= 64; n -= 64, p += 64) {
            a0 = _mm_xor_si128(fold(a0, k512), load(p));
            a1 = _mm_xor_si128(fold(a1, k512), load(p + 16));
            a2 = _mm_xor_si128(fold(a2, k512), load(p + 32));
            a3 = _mm_xor_si128(fold(a3, k512), load(p + 48));
        }
        a0 = _mm_xor_si128(_mm_xor_si128(fold(a0, constants(fold_constants(384))),
                                         fold(a1, constants(fold_constants(256)))),
                           _mm_xor_si128(fold(a2, k128), a3));
    }
    for (; n >= 16; n -= 16, p += 16)
        a0 = _mm_xor_si128(fold(a0, k128), load(p));
    return table_update(reduce(a0), p, n);
}

#undef ORVIA_CLMUL_TARGET

#endif  // ORVIA_CRC16_CLMUL

// Below this length the tables answer sooner: the final reduction costs about as much as 32 bytes
// through the tables (bench/crc_bench).
constexpr std::size_t kClmulMinLength = 32;

using Kernel = std::uint16_t (*)(std::uint16_t, const std::uint8_t*, std::size_t);

Kernel long_kernel() {
#if ORVIA_CRC16_CLMUL
    if (detail::crc16_clmul_supported()) return clmul_update;
#endif
    return table_update;
}

}  // namespace

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kClmulMinLength) return table_update(kInit, bytes.data(), bytes.size());
    static const Kernel kernel = long_kernel();
    return kernel(kInit, bytes.data(), bytes.size());
}

namespace detail {

std::uint16_t crc16_table(std::span<const std::uint8_t> bytes) {
    return table_update(kInit, bytes.data(), bytes.size());
}

#if ORVIA_CRC16_CLMUL
bool crc16_clmul_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

std::uint16_t crc16_clmul(std::span<const std::uint8_t> bytes) {
    return clmul_update(kInit, bytes.data(), bytes.size());
}
#endif

}  // namespace detail
}  // namespace orvia::proto
