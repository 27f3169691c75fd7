/*
 * Turns filter specifications into cascades of second-order sections and runs such cascades over a
 * signal in both directions. A design call passes its edges through validation and pre-warping,
 * then transforms the zeros, poles and gain of a unit low-pass step by step until `to_sections`
 * groups the digital roots into sections. `notch_coefficients` skips that path and writes its
 * single section directly. Filtering is separate: `zero_phase_filter` takes finished sections,
 * extends the signal, derives each section's settled state and makes a forward and then a backward
 * pass. Nothing is shared between calls, and refusals travel back as `Error` values inside
 * `Result`.
 */
#include "dsp/sos.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <utility>

namespace orvia::dsp {
namespace butterworth {
namespace {

constexpr double kPi = std::numbers::pi;

// Complex division by Smith's method, the rounding that array libraries use (the C library's
// division rescales and rounds differently).
Complex divide(Complex n, Complex d) {
    const double nr = n.real(), ni = n.imag(), dr = d.real(), di = d.imag();
    // Dividing by the larger component keeps the ratio within -1..1, so no squared magnitude is
    // formed that could overflow. For 1 / (3 + 4i) the second branch applies: ratio 0.75, scale 1
    // / 6.25 = 0.16, result 0.12 - 0.16i.
    if (std::fabs(dr) >= std::fabs(di)) {
        // A zero divisor would make the ratio 0/0, so it is handled per component and yields
        // infinities or NaN. The absolute value stops a negative zero from flipping the sign.
        if (dr == 0 && di == 0) return {nr / std::fabs(dr), ni / std::fabs(dr)};
        const double ratio = di / dr;
        const double scale = 1.0 / (dr + di * ratio);
        return {(nr + ni * ratio) * scale, (ni - nr * ratio) * scale};
    }
    const double ratio = dr / di;
    const double scale = 1.0 / (di + dr * ratio);
    return {(nr * ratio + ni) * scale, (ni * ratio - nr) * scale};
}

// Written out as the plain four products, without the recovery of infinities that std::complex
// multiplication may add, so rounding and special values stay predictable.
Complex multiply(Complex x, Complex y) {
    return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

// Product of (offset + sign * v), used for the gain terms: offset 0 and sign -1 multiply the
// negated roots, offset 2 fs and sign -1 multiply (2 fs - root). An empty list gives 1.
Complex product(const std::vector<Complex>& values, Complex offset, double sign) {
    Complex result{1, 0};
    for (const Complex& v : values)
        result = multiply(result, offset + sign * v);
    return result;
}

// The exact comparison works because `conjugate_pairs_then_reals` stores a literal 0 as the
// imaginary part of each root it classes as real.
bool is_real(Complex z) {
    return z.imag() == 0;
}

// Splits roots into one member of each conjugate pair (positive imaginary part, pair-averaged)
// followed by the real roots, both sorted by real part.
Result<std::vector<Complex>> conjugate_pairs_then_reals(std::vector<Complex> z) {
    // About 2.2e-14, multiplied by a root's magnitude wherever it is used, so the tests below are
    // relative to the size of the root.
    const double tolerance = 100 * std::numeric_limits<double>::epsilon();
    // Sorting by real part and then by imaginary magnitude lets both halves of the conjugate pairs
    // enter `upper` and `lower` in matching order, except where rounding has disturbed equal real
    // parts.
    std::stable_sort(z.begin(), z.end(), [](Complex x, Complex y) {
        if (x.real() != y.real()) return x.real() < y.real();
        return std::fabs(x.imag()) < std::fabs(y.imag());
    });
    std::vector<Complex> reals, upper, lower;
    for (const Complex& v : z) {
        // Rounding residue in the imaginary part is dropped here. A root at the origin also counts
        // as real, since 0 <= 0 holds.
        if (std::fabs(v.imag()) <= tolerance * std::abs(v)) {
            reals.emplace_back(v.real(), 0.0);
        } else {
            (v.imag() > 0 ? upper : lower).push_back(v);
        }
    }
    // Real coefficients need each complex root to have its conjugate. Equal counts do not prove
    // that yet; the distance check further down does.
    if (upper.size() != lower.size()) return Error{"unpaired complex root"};
    // Within runs of (nearly) equal real parts, order both halves by imaginary magnitude.
    auto by_magnitude = [](Complex x, Complex y) {
        return std::fabs(x.imag()) < std::fabs(y.imag());
    };
    // Runs are measured on `upper` and the same bounds are applied to `lower`, which relies on the
    // equal sizes checked above. Real parts 0.5, 0.5 + 1e-15 and 0.9 form the runs [0, 2) and [2,
    // 3). Without the re-sort, roots with nearly equal real parts could be matched with the wrong
    // partner.
    for (std::size_t start = 0; start < upper.size();) {
        std::size_t stop = start + 1;
        while (stop < upper.size() && upper[stop].real() - upper[stop - 1].real() <=
                                          tolerance * std::abs(upper[stop - 1])) {
            ++stop;
        }
        std::stable_sort(upper.begin() + start, upper.begin() + stop, by_magnitude);
        std::stable_sort(lower.begin() + start, lower.begin() + stop, by_magnitude);
        start = stop;
    }
    std::vector<Complex> result;
    result.reserve(z.size());
    for (std::size_t i = 0; i < upper.size(); ++i) {
        if (std::abs(upper[i] - std::conj(lower[i])) > tolerance * std::abs(lower[i])) {
            return Error{"unpaired complex root"};
        }
        // Averaging a root with its mirrored partner evens out the rounding difference between the
        // two. From here on one stored complex value stands for two roots.
        result.push_back(divide(upper[i] + std::conj(lower[i]), {2, 0}));
    }
    result.insert(result.end(), reals.begin(), reals.end());
    return result;
}

// Equally near poles resolve to the lowest index. An empty list returns 0, which `take` then
// reports as no candidate. Magnitudes 0.5, 0.9 and 1.05 have distances 0.5, 0.1 and 0.05, so index
// 2 wins.
std::size_t index_nearest_unit_circle(const std::vector<Complex>& p) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < p.size(); ++i) {
        if (std::fabs(1 - std::abs(p[i])) < std::fabs(1 - std::abs(p[best]))) best = i;
    }
    return best;
}

// Restricts a nearest-root search by the result of `is_real`; `Any` applies no restriction.
enum class Kind { Real, Complex, Any };

// Index of the element of `from` nearest to `to` among those of the given kind (the first of
// equally near ones); `from` holds at least one element of that kind.
std::size_t index_nearest(const std::vector<Complex>& from, Complex to, Kind kind) {
    // The list size doubles as the mark for "nothing found yet". If no element matches, it is
    // returned as it stands and `take` turns it into an empty optional.
    std::size_t best = from.size();
    double best_distance = 0;
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (kind != Kind::Any && (kind == Kind::Real) != is_real(from[i])) continue;
        const double distance = std::abs(from[i] - to);
        if (best == from.size() || distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return best;
}

// Removes and returns values[index]; nothing when there was no candidate.
std::optional<Complex> take(std::vector<Complex>& values, std::size_t index) {
    if (index >= values.size()) return std::nullopt;
    const Complex v = values[index];
    // Erasing keeps the order of the remaining roots, so ties still resolve to the lowest index,
    // but positions found earlier become stale. Callers search again before each removal.
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(index));
    return v;
}

// Monic polynomial coefficients of up to two roots, highest power first.
std::vector<double> monic(std::span<const Complex> roots) {
    // Only real coefficients are kept, so two roots must be both real or conjugates of each other,
    // and a single root must be real. The pair 0.5 +- 0.5i gives {1, -1, 0.5}.
    if (roots.empty()) return {1.0};
    if (roots.size() == 1) return {1.0, -roots[0].real()};
    const Complex x = roots[0], y = roots[1];
    return {1.0, -(x.real() + y.real()), x.real() * y.real() - x.imag() * y.imag()};
}

SosSection section_of(std::initializer_list<Complex> zeros, std::initializer_list<Complex> poles) {
    const std::vector<double> b = monic(std::span(zeros.begin(), zeros.size()));
    const std::vector<double> a = monic(std::span(poles.begin(), poles.size()));
    // Coefficients are right-aligned because the polynomials are in descending powers of z and a
    // missing root lowers the degree. One zero r gives b = {0, 1, -r}; no zeros give b = {0, 0,
    // 1}. Callers pass two poles, which is what puts 1 in a0.
    double row[6] = {0, 0, 0, 0, 0, 0};
    std::copy(b.begin(), b.end(), row + 3 - b.size());
    std::copy(a.begin(), a.end(), row + 6 - a.size());
    return {.b0 = row[0], .b1 = row[1], .b2 = row[2], .a0 = row[3], .a1 = row[4], .a2 = row[5]};
}

}  // namespace

// Spaces the poles pi / order apart on the left half of the unit circle, with no zeros and gain 1.
// Order 2 has angles -pi/4 and pi/4, giving -0.707 +- 0.707i. Order 0 gives no poles, which
// `to_sections` turns into a pass-through section.
Zpk prototype(std::uint32_t order) {
    Zpk zpk;
    zpk.poles.reserve(order);
    const double n = order;
    for (std::uint32_t i = 0; i < order; ++i) {
        // m runs over -n + 1, -n + 3, ..., n - 1. It is computed in double because negating the
        // unsigned order would wrap.
        const double m = -n + 1 + 2.0 * i;
        // The middle pole (m = 0) comes out exactly real.
        const double angle = (kPi * m) * (1.0 / (2 * n));
        zpk.poles.emplace_back(-std::cos(angle), -std::sin(angle));
    }
    return zpk;
}

// Scaling the roots changes the gain at zero frequency by cutoff to the power of the surplus
// poles, and the new gain compensates. With order 2 and cutoff 2 the pole product becomes 4, so
// the gain becomes 4 as well.
Zpk lowpass_to_lowpass(const Zpk& prototype, double cutoff) {
    Zpk result{.zeros = {}, .poles = {}, .gain = prototype.gain};
    for (const Complex& z : prototype.zeros)
        result.zeros.push_back(z * cutoff);
    for (const Complex& p : prototype.poles)
        result.poles.push_back(p * cutoff);
    // The sizes are unsigned, so the prototype must not have more zeros than poles. The band
    // transforms below depend on the same condition.
    const double degree = double(prototype.poles.size() - prototype.zeros.size());
    result.gain = prototype.gain * std::pow(cutoff, degree);
    return result;
}

// Substitutes cutoff / s for s, which sends each root r to cutoff / r and swaps the behaviour at
// zero and infinite frequency. A root at the origin has no finite image.
Zpk lowpass_to_highpass(const Zpk& prototype, double cutoff) {
    Zpk result;
    for (const Complex& z : prototype.zeros)
        result.zeros.push_back(divide({cutoff, 0}, z));
    for (const Complex& p : prototype.poles)
        result.poles.push_back(divide({cutoff, 0}, p));
    // Each pole without a matching zero had its zero at infinity, which this substitution moves to
    // the origin. These zeros are what block a constant signal.
    result.zeros.resize(prototype.poles.size(), Complex{0, 0});
    // The prototype's gain at zero frequency becomes the gain at infinite frequency. Conjugate
    // roots make the quotient real apart from rounding, so taking the real part loses nothing.
    result.gain = prototype.gain *
                  divide(product(prototype.zeros, 0, -1), product(prototype.poles, 0, -1)).real();
    return result;
}

namespace {

// Each root r, scaled, becomes the pair r +- sqrt(r^2 - centre^2).
void split_around_centre(const std::vector<Complex>& scaled, double centre,
                         std::vector<Complex>& out) {
    // Results are appended to `out`: first all the plus roots, then all the minus roots. A scaled
    // root of -1 with centre 2 gives -1 +- 1.732i, whose magnitude is the centre, 2.
    const std::size_t first = out.size();
    out.resize(first + 2 * scaled.size());
    for (std::size_t i = 0; i < scaled.size(); ++i) {
        const Complex root = std::sqrt(multiply(scaled[i], scaled[i]) - centre * centre);
        out[first + i] = scaled[i] + root;
        out[first + scaled.size() + i] = scaled[i] - root;
    }
}

}  // namespace

// Doubles the order, since each prototype root splits in two. Half of the zeros at infinity move
// to the origin and the rest stay implicit until `bilinear` places them: order 2 gives four poles
// and two zeros at 0, and `bilinear` adds two zeros at -1.
Zpk lowpass_to_bandpass(const Zpk& prototype, double centre, double width) {
    std::vector<Complex> zeros, poles;
    for (const Complex& z : prototype.zeros)
        zeros.push_back(divide(z * width, {2, 0}));
    for (const Complex& p : prototype.poles)
        poles.push_back(divide(p * width, {2, 0}));
    const std::size_t degree = prototype.poles.size() - prototype.zeros.size();
    Zpk result;
    split_around_centre(zeros, centre, result.zeros);
    split_around_centre(poles, centre, result.poles);
    result.zeros.resize(result.zeros.size() + degree, Complex{0, 0});
    result.gain = prototype.gain * std::pow(width, double(degree));
    return result;
}

// Inverts the prototype roots before splitting them, so the pass band ends up on both sides of the
// centre.
Zpk lowpass_to_bandstop(const Zpk& prototype, double centre, double width) {
    std::vector<Complex> zeros, poles;
    for (const Complex& z : prototype.zeros)
        zeros.push_back(divide({width / 2, 0}, z));
    for (const Complex& p : prototype.poles)
        poles.push_back(divide({width / 2, 0}, p));
    const std::size_t degree = prototype.poles.size() - prototype.zeros.size();
    Zpk result;
    split_around_centre(zeros, centre, result.zeros);
    split_around_centre(poles, centre, result.poles);
    // Zeros on the imaginary axis at plus and minus the centre bring the response to zero there.
    // Equal numbers on both sides keep the roots in conjugate pairs, and zeros then match poles in
    // number, leaving none for `bilinear` to add.
    result.zeros.resize(result.zeros.size() + degree, Complex{0, centre});
    result.zeros.resize(result.zeros.size() + degree, Complex{0, -centre});
    result.gain = prototype.gain *
                  divide(product(prototype.zeros, 0, -1), product(prototype.poles, 0, -1)).real();
    return result;
}

// Maps s to (2 fs + s) / (2 fs - s), which takes the left half-plane inside the unit circle and so
// keeps a stable filter stable. At fs = 2, s = -4 goes to 0 and s = 0 goes to 1.
Zpk bilinear(const Zpk& analogue, double fs) {
    const double fs2 = 2.0 * fs;
    Zpk result;
    for (const Complex& z : analogue.zeros)
        result.zeros.push_back(divide(fs2 + z, fs2 - z));
    for (const Complex& p : analogue.poles)
        result.poles.push_back(divide(fs2 + p, fs2 - p));
    result.zeros.resize(analogue.poles.size(), Complex{-1, 0});
    // Each factor (s - r) turns into (2 fs - r) times a monic factor in z over (z + 1). The
    // constants (2 fs - r) are collected here because the roots alone cannot carry them.
    result.gain = analogue.gain *
                  divide(product(analogue.zeros, fs2, -1), product(analogue.poles, fs2, -1)).real();
    return result;
}

// Fills the sections from last to first, removing the roots each one uses, so both lists must be
// empty at the end. A first-order low-pass at a quarter of the sample rate arrives with pole 0,
// zero -1 and gain 0.5, is padded with a pole and a zero at 0, and gives b = {0.5, 0.5, 0} and a =
// {1, 0, 0}.
Result<SosFilterDesign> to_sections(const Zpk& digital) {
    std::vector<Complex> z = digital.zeros, p = digital.poles;
    // A filter without roots, such as an order 0 design, is a pure gain. Returning here also
    // guarantees at least one section below.
    if (z.empty() && p.empty()) {
        return SosFilterDesign{{.b0 = digital.gain, .b1 = 0, .b2 = 0, .a0 = 1, .a1 = 0, .a2 = 0}};
    }
    // Same number of poles and zeros, and an even count, padding at the origin.
    const std::size_t count = std::max(z.size(), p.size());
    p.resize(count, Complex{0, 0});
    z.resize(count, Complex{0, 0});
    const std::size_t n_sections = (count + 1) / 2;
    // A pole and a zero added at the same point cancel, so the response is unchanged while each
    // section gets two of each. Three roots become four, for two sections.
    if (count % 2 == 1) {
        p.emplace_back(0, 0);
        z.emplace_back(0, 0);
    }
    auto zeros = conjugate_pairs_then_reals(std::move(z));
    auto poles = conjugate_pairs_then_reals(std::move(p));
    const Error failed{"Failed to design filter"};
    if (!zeros || !poles) return failed;
    z = std::move(*zeros);
    p = std::move(*poles);
    auto count_real = [](const std::vector<Complex>& v) {
        return std::count_if(v.begin(), v.end(), is_real);
    };

    SosFilterDesign sections(n_sections);
    // The pole nearest the unit circle is taken first and goes into the highest free index, so the
    // sharpest resonance runs last in the cascade.
    for (std::size_t si = n_sections; si-- > 0;) {
        const std::optional<Complex> picked = take(p, index_nearest_unit_circle(p));
        if (!picked) return failed;
        const Complex p1 = *picked;
        if (is_real(p1) && count_real(p) == 0) {
            // The last real pole: a first-order section, padded with a pole and zero at 0.
            const std::optional<Complex> z1 = take(z, index_nearest(z, p1, Kind::Real));
            if (!z1) return failed;
            sections[si] = section_of({*z1, 0}, {p1, 0});
        } else if (p.size() + 1 == z.size() && !is_real(p1) && count_real(p) == 1 &&
                   count_real(z) == 1) {
            // One real pole and one real zero left: this complex pole must take a complex zero.
            const std::optional<Complex> z1 = take(z, index_nearest(z, p1, Kind::Complex));
            if (!z1) return failed;
            sections[si] = section_of({*z1, std::conj(*z1)}, {p1, std::conj(p1)});
        } else {
            // For a complex pole the partner is its conjugate, which the splitting step folded
            // into the same entry.
            Complex p2 = std::conj(p1);
            // A real pole needs another real pole to keep the coefficients real. The filtered list
            // is searched by nearness to the unit circle, and `real_indices` leads back to the
            // position in `p`. It cannot be empty here, because the first branch handles a real
            // pole with no other real pole left.
            if (is_real(p1)) {
                std::vector<std::size_t> real_indices;
                std::vector<Complex> real_poles;
                for (std::size_t i = 0; i < p.size(); ++i) {
                    if (is_real(p[i])) {
                        real_indices.push_back(i);
                        real_poles.push_back(p[i]);
                    }
                }
                const auto second = take(p, real_indices[index_nearest_unit_circle(real_poles)]);
                if (!second) return failed;
                p2 = *second;
            }
            if (z.empty()) {
                sections[si] = section_of({}, {p1, p2});
                continue;
            }
            const std::optional<Complex> z1 = take(z, index_nearest(z, p1, Kind::Any));
            if (!z1) return failed;
            // A complex zero brings its own conjugate and completes the numerator. A real zero
            // needs a second real one, again chosen by distance from p1 rather than from p2.
            if (!is_real(*z1)) {
                sections[si] = section_of({*z1, std::conj(*z1)}, {p1, p2});
            } else if (!z.empty()) {
                const std::optional<Complex> z2 = take(z, index_nearest(z, p1, Kind::Real));
                if (!z2) return failed;
                sections[si] = section_of({*z1, *z2}, {p1, p2});
            } else {
                sections[si] = section_of({*z1}, {p1, p2});
            }
        }
    }
    // Leftover roots would mean that the cascade describes a different filter, so the design is
    // refused.
    if (!p.empty() || !z.empty()) return failed;
    // Scaling one numerator scales the whole cascade; the denominators keep a0 = 1.
    sections[0].b0 *= digital.gain;
    sections[0].b1 *= digital.gain;
    sections[0].b2 *= digital.gain;
    return sections;
}

}  // namespace butterworth

namespace {

using butterworth::Zpk;

// Python's repr of a float, as the published design's messages show numbers.
std::string float_text(double value) {
    // The formatter prints a whole number without a decimal point, so 250 becomes "250.0". A
    // point, an exponent, "inf" or "nan" is recognised by one of the searched characters and left
    // as it is.
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".ena") == std::string::npos) text += ".0";
    return text;
}

// Normalised edges (fractions of Nyquist), checked as the published design checks them.
Result<std::vector<double>> normalised_edges(std::uint32_t order, double fs,
                                             std::span<const double> edges) {
    // Checked before any root is computed, so an excessive order costs no memory.
    if (order > kMaxButterworthOrder) {
        return Error{fmt::format("Filter order must be at most {}", kMaxButterworthOrder)};
    }
    std::vector<double> wn;
    // An edge of 25 Hz at a sample rate of 250 Hz becomes 0.2. The rate has no check of its own: a
    // negative one makes a positive edge negative, and a zero one makes it infinite, and both are
    // refused below.
    for (double edge : edges)
        wn.push_back(edge / (fs / 2));
    if (std::any_of(wn.begin(), wn.end(), [](double w) { return w <= 0; })) {
        return Error{"filter critical frequencies must be greater than 0"};
    }
    // The order of the checks decides which message is returned. The negated comparison also
    // catches a NaN in either edge of a band, as well as equal edges.
    if (wn.size() > 1 && !(wn[0] < wn[1])) return Error{"Wn[0] must be less than Wn[1]"};
    // Written so that NaN fails too.
    if (!std::all_of(wn.begin(), wn.end(), [](double w) { return w > 0 && w < 1; })) {
        return Error{fmt::format(
            "Digital filter critical frequencies must be 0 < Wn < fs/2 (fs={} -> fs/2={})",
            float_text(fs), float_text(fs / 2))};
    }
    return wn;
}

// Pre-warped analogue edge for the bilinear transform at the normalised sample rate 2.
double warp(double wn) {
    // Compensates for the frequency compression of the bilinear transform so that edges land
    // exactly. For wn = 0.5 this is 4 tan(pi/4) = 4, and `bilinear` sends 4i to i, half of
    // Nyquist. The rate 2 must match the one passed to `bilinear`; wn below 1 keeps the tangent
    // finite.
    return 2 * 2.0 * std::tan(std::numbers::pi * wn / 2.0);
}

}  // namespace

Result<butterworth::Zpk> design_butterworth_zpk(BandKind kind, std::uint32_t order, double fs,
                                                std::span<const double> edges) {
    const bool band = kind == BandKind::Bandpass || kind == BandKind::Bandstop;
    // Comes first because the edges are later read by fixed index, the second one for band kinds.
    if (edges.size() != (band ? 2u : 1u)) return Error{"Failed to design filter"};
    auto wn = normalised_edges(order, fs, edges);
    if (!wn) return wn.error();
    const Zpk prototype = butterworth::prototype(order);
    Zpk analogue;
    const double low = warp((*wn)[0]);
    if (!band) {
        analogue = kind == BandKind::Lowpass ? butterworth::lowpass_to_lowpass(prototype, low)
                                             : butterworth::lowpass_to_highpass(prototype, low);
    } else {
        const double high = warp((*wn)[1]);
        // The centre is the geometric mean because the band transform then maps both warped edges
        // onto the prototype's cut-off of 1. An arithmetic mean would shift the edges.
        const double centre = std::sqrt(low * high), width = high - low;
        analogue = kind == BandKind::Bandpass
                       ? butterworth::lowpass_to_bandpass(prototype, centre, width)
                       : butterworth::lowpass_to_bandstop(prototype, centre, width);
    }
    return butterworth::bilinear(analogue, 2.0);
}

namespace {

// Common path of the four public designs, which differ in the kind and the number of edges; a
// refusal from the root design is passed on unchanged.
Result<SosFilterDesign> design_sos(BandKind kind, std::uint32_t order, double fs,
                                   std::initializer_list<double> edges) {
    auto zpk = design_butterworth_zpk(kind, order, fs, std::span(edges.begin(), edges.size()));
    if (!zpk) return zpk.error();
    return butterworth::to_sections(*zpk);
}

}  // namespace

// Low- and high-pass designs of order 1 and above need (order + 1) / 2 sections: two for order 4,
// three for order 5.
Result<SosFilterDesign> design_lowpass_sos(std::uint32_t order, double fs, double cutoff) {
    return design_sos(BandKind::Lowpass, order, fs, {cutoff});
}

Result<SosFilterDesign> design_highpass_sos(std::uint32_t order, double fs, double cutoff) {
    return design_sos(BandKind::Highpass, order, fs, {cutoff});
}

// The band transform doubles the number of poles, so an order N band design has N sections for N
// of at least 1, about twice as many as a low-pass of that order.
Result<SosFilterDesign> design_bandpass_sos(std::uint32_t order, double fs, double low,
                                            double high) {
    return design_sos(BandKind::Bandpass, order, fs, {low, high});
}

Result<SosFilterDesign> design_bandstop_sos(std::uint32_t order, double fs, double low,
                                            double high) {
    return design_sos(BandKind::Bandstop, order, fs, {low, high});
}

namespace {

// Compares exactly, so a frequency of 49.999 or a rate of 250.1 takes the other notch formula.
bool is_common_mains_pair(double f0, double fs) {
    const bool mains = f0 == 50.0 || f0 == 60.0;
    const bool rate = fs == 250.0 || fs == 500.0 || fs == 1000.0 || fs == 2000.0 || fs == 4000.0;
    return mains && rate;
}

}  // namespace

SosFilterDesign notch_coefficients(double f0, double fs, double quality) {
    // Notch frequency in radians per sample. Both formulas below put their zeros on the unit
    // circle at this angle, which removes that frequency completely.
    const double w0 = f0 * 6.283185307179586 / fs;
    const double cos_w0 = std::cos(w0);
    if (is_common_mains_pair(f0, fs)) {
        // Bandwidth-based notch (-3 dB bandwidth w0 / Q).
        const double beta = std::tan(w0 / (2 * quality));
        const double gain = 1 / (1 + beta);
        const double b1 = -2 * gain * cos_w0;
        // At 50 Hz, 250 Hz and quality 30, w0 is about 1.257 and beta 0.0209, so b0 is about
        // 0.979, b1 -0.605 and a2 0.959. Numerator and denominator have the same sum, so a
        // constant signal passes with gain 1.
        return {{.b0 = gain, .b1 = b1, .b2 = gain, .a0 = 1, .a1 = b1, .a2 = 2 * gain - 1}};
    }
    // Audio EQ Cookbook notch, normalised to a0 = 1.
    const double alpha = std::sin(w0) / (2 * quality);
    const double b0 = 1 / (1 + alpha);
    const double b1 = -2 * cos_w0 / (1 + alpha);
    return {{.b0 = b0, .b1 = b1, .b2 = b0, .a0 = 1, .a1 = b1, .a2 = (1 - alpha) / (1 + alpha)}};
}

std::size_t zero_phase_edge(std::span<const SosSection> sections) {
    const auto zero_b2 = std::count_if(sections.begin(), sections.end(),
                                       [](const SosSection& s) { return s.b2 == 0; });
    const auto zero_a2 = std::count_if(sections.begin(), sections.end(),
                                       [](const SosSection& s) { return s.a2 == 0; });
    // A section shortens the cascade when both its b2 and a2 are 0, hence the smaller count. One
    // notch has 3 taps and an edge of 9; a first-order low-pass has 2 taps and an edge of 6. An
    // empty cascade still gives 3.
    const std::size_t ntaps =
        2 * sections.size() + 1 - static_cast<std::size_t>(std::min(zero_b2, zero_a2));
    return 3 * ntaps;
}

namespace {

// Section coefficients laid out for the inner loop, with their running state.
struct Biquad {
    double b0, b1, b2, a1, a2;
    double z0, z1;
};

// Initial state of each section for a unit step that has settled (steady state), solving
// (I - A^T) zi = b[1:] - a[1:] b0 per section by Gaussian elimination with partial pivoting;
// each section's state is scaled by the DC gain of the sections before it.
std::vector<Biquad> steady_state(std::span<const SosSection> sections) {
    std::vector<Biquad> biquads;
    biquads.reserve(sections.size());
    double scale = 1.0;
    for (const SosSection& s : sections) {
        // Right-hand side of the two equations (1 + a1) zi0 - zi1 = r0 and a2 zi0 + zi1 = r1. They
        // assume a0 = 1. For b = {0.5, 0.5, 0} and a = {1, 0, 0} the result is zi0 = 0.5 and zi1 =
        // 0.
        const double r0 = s.b1 - s.a1 * s.b0;
        const double r1 = s.b2 - s.a2 * s.b0;
        // Matrix [[1 + a1, -1], [a2, 1]].
        const double m00 = 1 + s.a1, m10 = s.a2;
        double zi0, zi1;
        // The row with the larger first entry is the pivot, so the multiplier stays within -1..1
        // and rounding errors are not amplified.
        if (std::fabs(m00) >= std::fabs(m10)) {
            const double l = m10 * (1 / m00);
            zi1 = (r1 - l * r0) / (1 + l);
            zi0 = (r0 + zi1) / m00;
        } else {
            const double l = m00 * (1 / m10);
            zi1 = (r0 - l * r1) / (-1 - l);
            zi0 = (r1 - zi1) / m10;
        }
        biquads.push_back({s.b0, s.b1, s.b2, s.a1, s.a2, scale * zi0, scale * zi1});
        // The next section sees the step multiplied by this gain. After a high-pass section it is
        // about 0, so later sections start practically at rest. A pole at z = 1 would have no
        // settled state to compute.
        scale *= (s.b0 + s.b1 + s.b2) / (s.a0 + s.a1 + s.a2);
    }
    return biquads;
}

// One pass over x[0], x[step], ... (transposed direct form II, in place), each section
// starting from its steady state times the first sample. The section count is a template
// argument so that every section's state stays in registers across samples.
template <std::size_t N>
void cascade_pass_fixed(const Biquad* initial, double* x, std::ptrdiff_t count,
                        std::ptrdiff_t step) {
    // Scaling by the first sample treats the signal as if it had held that value beforehand, which
    // avoids a start-up transient. The state is copied to locals, so `initial` stays usable for
    // the second pass.
    const double start = x[0];
    Biquad q[N];
    double z0[N], z1[N];
    for (std::size_t k = 0; k < N; ++k) {
        q[k] = initial[k];
        z0[k] = q[k].z0 * start;
        z1[k] = q[k].z1 * start;
    }
    for (std::ptrdiff_t i = 0; i < count; ++i, x += step) {
        double v = *x;
        // The comma fold runs the sections strictly from 0 to N - 1, and each result assigned to v
        // is the input of the next section.
        [&]<std::size_t... K>(std::index_sequence<K...>) {
            ((v = [&](const Biquad& s, double& s0, double& s1) {
                 const double y = s.b0 * v + s0;
                 // Reads s1 as left by the previous sample, so it has to run before s1 is
                 // overwritten.
                 s0 = s.b1 * v - s.a1 * y + s1;
                 s1 = s.b2 * v - s.a2 * y;
                 return y;
             }(q[K], z0[K], z1[K])),
             ...);
        }(std::make_index_sequence<N>{});
        *x = v;
    }
}

// The same pass for any number of sections, with the state in memory.
void cascade_pass_any(std::vector<Biquad> biquads, double* x, std::ptrdiff_t count,
                      std::ptrdiff_t step) {
    // The vector was passed by value, so scaling and updating the states here leaves the caller's
    // copy intact for the other pass. At least one sample is required.
    const double start = x[0];
    for (Biquad& q : biquads) {
        q.z0 *= start;
        q.z1 *= start;
    }
    Biquad* const first = biquads.data();
    Biquad* const last = first + biquads.size();
    for (std::ptrdiff_t i = 0; i < count; ++i, x += step) {
        double v = *x;
        for (Biquad* q = first; q != last; ++q) {
            // Same recurrence as in `cascade_pass_fixed`; the two must stay in step, or results
            // would depend on the section count. Without sections the samples pass through
            // unchanged.
            const double y = q->b0 * v + q->z0;
            q->z0 = q->b1 * v - q->a1 * y + q->z1;
            q->z1 = q->b2 * v - q->a2 * y;
            v = y;
        }
        *x = v;
    }
}

// Up to this many sections (order 16, or a band design of order 8) run in registers.
constexpr std::size_t kFixedSections = 8;

void cascade_pass(const std::vector<Biquad>& biquads, double* x, std::ptrdiff_t count,
                  std::ptrdiff_t step) {
    using Kernel = void (*)(const Biquad*, double*, std::ptrdiff_t, std::ptrdiff_t);
    // Builds the table at compile time with entry n - 1 holding the pass for n sections, so three
    // sections use kernels[2].
    static constexpr auto kernels = []<std::size_t... N>(std::index_sequence<N...>) {
        return std::array<Kernel, sizeof...(N)>{&cascade_pass_fixed<N + 1>...};
    }(std::make_index_sequence<kFixedSections>{});
    const std::size_t n = biquads.size();
    // Zero is excluded because n - 1 would wrap; an empty cascade goes to the general pass.
    if (n >= 1 && n <= kFixedSections) {
        kernels[n - 1](biquads.data(), x, count, step);
    } else {
        cascade_pass_any(biquads, x, count, step);
    }
}

}  // namespace

Result<std::vector<double>> zero_phase_filter(std::span<const SosSection> sections,
                                              std::span<const double> samples) {
    const std::size_t n = samples.size();
    const std::size_t edge = zero_phase_edge(sections);
    // The edge is at least 3, so an empty signal is refused before its first sample is read. A
    // longer signal than the edge also keeps both mirrored indices below within range.
    if (n <= edge) {
        return Error{fmt::format(
            "The length of the input vector x must be greater than padlen, which is {}.", edge)};
    }
    std::vector<double> extended(n + 2 * edge);
    const double first = samples.front(), last = samples.back();
    for (std::size_t i = 0; i < edge; ++i) {
        // Mirrors the signal through its end points, which continues both level and slope. With an
        // edge of 2, a start of 1, 2, 4 is preceded by -2 and 0. The end sample itself is not
        // repeated.
        extended[i] = 2 * first - samples[edge - i];
        extended[edge + n + i] = 2 * last - samples[n - 2 - i];
    }
    std::copy(samples.begin(), samples.end(), extended.begin() + static_cast<std::ptrdiff_t>(edge));

    const std::vector<Biquad> initial = steady_state(sections);
    const auto total = static_cast<std::ptrdiff_t>(extended.size());
    // The backward pass runs over the output of the forward pass and cancels its phase shift,
    // while the magnitude response is applied twice: a -3 dB edge ends up at -6 dB. Each pass
    // scales the same unit states by its own first sample.
    cascade_pass(initial, extended.data(), total, 1);
    cascade_pass(initial, extended.data() + total - 1, total, -1);
    // Drop the extension in place rather than copying the result out.
    extended.erase(extended.begin(), extended.begin() + static_cast<std::ptrdiff_t>(edge));
    // Cuts off the trailing extension; the leading one has just been erased.
    extended.resize(n);
    return extended;
}

}  // namespace orvia::dsp
