#include "dsp/fft.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <kissfft.hh>
#include <memory>
#include <mutex>
#include <numbers>
#include <tuple>

#include "common/fork_state.hpp"
#include "common/leaked.hpp"

namespace orvia::dsp {
namespace {

constexpr double kHighestFrequency = 80.0;
// Above this prime factor a mixed-radix transform costs N x p; the chirp-z form costs a few
// power-of-two transforms of about 4N instead.
constexpr std::size_t kLargestDirectFactor = 128;

using Complex = std::complex<double>;
using Plan = kissfft<double>;

// A transform's plan (its twiddle table), and the chirp tables of the chirp-z form, cost about as
// much to make as the transform itself and never change once made: the most recently used few of
// each kind are kept and shared, read-only, by callers. Tables of more than `kLargestKept` complex
// values (16 bytes each) are made for each call, so that the four kept of a kind hold 16 MB at
// most.
constexpr std::size_t kLargestKept = std::size_t{1} << 18;

// The kept tables of every kind share one lock, made while the process loads and held across
// every fork: a forked child's transform finds them whole and free.
constinit std::mutex kept_mutex;

[[maybe_unused]] const bool kept_held_across_forks =
    fork::hold_across_forks<[]() -> auto& { return kept_mutex; }>(fork::Guard::fft_tables);

template <class Table, class... Key>
struct KeptEntry {
    std::tuple<Key...> key;
    std::shared_ptr<const Table> table;
};

// The kept tables of one kind, most recent first, made while the process loads.
template <class Table, class... Key>
auto& kept_recent = leaked<std::array<KeptEntry<Table, Key...>, 4>>();

// The kept table of one kind made from and found by `key`; `values` is the size of the table.
template <class Table, class... Key>
std::shared_ptr<const Table> kept_table(std::size_t values, Key... key) {
    if (values > kLargestKept) return std::make_shared<const Table>(key...);
    auto& recent = kept_recent<Table, Key...>;
    {
        const std::lock_guard lock(kept_mutex);
        for (auto it = recent.begin(); it != recent.end(); ++it) {
            if (it->table && it->key == std::tuple(key...)) {
                std::rotate(recent.begin(), it, it + 1);
                return recent.front().table;
            }
        }
    }
    auto table = std::make_shared<const Table>(key...);  // made outside the lock
    const std::lock_guard lock(kept_mutex);
    std::rotate(recent.begin(), recent.end() - 1, recent.end());
    recent.front() = {std::tuple(key...), table};
    return table;
}

std::size_t largest_prime_factor(std::size_t n);

// A plan to transform with on this thread. kissfft's butterfly for a prime factor above 5 writes
// scratch space kept inside the plan, so such a plan is never shared while it transforms: each
// call gets a copy of the kept one (copying its twiddles costs far less than making them).
std::shared_ptr<const Plan> plan_for(std::size_t n, bool inverse) {
    auto plan = kept_table<Plan>(n, n, inverse);
    if (largest_prime_factor(n) <= 5) return plan;
    return std::make_shared<const Plan>(*plan);
}

std::size_t largest_prime_factor(std::size_t n) {
    std::size_t largest = 1;
    for (std::size_t p = 2; p * p <= n; ++p) {
        while (n % p == 0) {
            largest = p;
            n /= p;
        }
    }
    return n > 1 ? n : largest;
}

// The fixed parts of Bluestein's chirp-z identity kn = (k^2 + n^2 - (k - n)^2) / 2 for length n:
// the chirp w[j] = exp(-i pi j^2 / n) and the transform of the circular filter conj(w[|j|]) of
// power-of-two length m >= 2n - 1.
struct ChirpTables {
    std::size_t m;
    std::vector<Complex> chirp;
    std::vector<Complex> filter_spectrum;

    static std::size_t padded_length(std::size_t n) { return std::bit_ceil(2 * n - 1); }

    explicit ChirpTables(std::size_t n) : m(padded_length(n)), chirp(n) {
        // j^2 is reduced modulo 2n so that the phase stays exact.
        const std::uint64_t period = 2 * static_cast<std::uint64_t>(n);
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint64_t square = static_cast<std::uint64_t>(j) * j % period;
            chirp[j] = std::polar(
                1.0, -std::numbers::pi * static_cast<double>(square) / static_cast<double>(n));
        }
        std::vector<Complex> b(m);
        b[0] = std::conj(chirp[0]);
        for (std::size_t j = 1; j < n; ++j)
            b[j] = b[m - j] = std::conj(chirp[j]);
        filter_spectrum.resize(m);
        plan_for(m, false)->transform(b.data(), filter_spectrum.data());
    }
};

// Forward transform of any length as one circular convolution of power-of-two length.
std::vector<Complex> chirp_z_transform(std::span<const double> x) {
    const std::size_t n = x.size();
    const auto tables = kept_table<ChirpTables>(n + ChirpTables::padded_length(n), n);
    const std::size_t m = tables->m;
    const std::vector<Complex>& chirp = tables->chirp;
    std::vector<Complex> a(m), fa(m);
    for (std::size_t j = 0; j < n; ++j)
        a[j] = x[j] * chirp[j];
    plan_for(m, false)->transform(a.data(), fa.data());
    for (std::size_t j = 0; j < m; ++j)
        fa[j] *= tables->filter_spectrum[j];
    plan_for(m, true)->transform(fa.data(), a.data());
    std::vector<Complex> out(n);
    for (std::size_t k = 0; k < n; ++k)
        out[k] = chirp[k] * a[k] / static_cast<double>(m);
    return out;
}

// Bins 0 to N/2 of the unnormalised forward transform (the rest mirrors them for real input).
std::vector<Complex> half_spectrum(std::span<const double> samples) {
    const std::size_t n = samples.size();
    if (largest_prime_factor(n) > kLargestDirectFactor) {
        std::vector<Complex> spectrum = chirp_z_transform(samples);
        spectrum.resize(n / 2 + 1);
        return spectrum;
    }
    std::vector<Complex> spectrum(n / 2 + 1);
    if (n % 2 == 0) {
        // A real transform of even length runs as a complex transform of half the length.
        plan_for(n / 2, false)->transform_real(samples.data(), spectrum.data());
        // The packed first bin holds the DC and Nyquist terms.
        const Complex packed = spectrum[0];
        spectrum[0] = {packed.real(), 0};
        spectrum[n / 2] = {packed.imag(), 0};
        return spectrum;
    }
    const std::vector<Complex> input(samples.begin(), samples.end());
    std::vector<Complex> output(n);
    plan_for(n, false)->transform(input.data(), output.data());
    std::copy(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(n / 2 + 1),
              spectrum.begin());
    return spectrum;
}

// w^j = exp(-2 pi i j / N) for j = 0 to N / 2, the twiddles of the last decimation step.
struct Twiddles {
    std::vector<Complex> w;

    explicit Twiddles(std::size_t n) : w(n / 2 + 1) {
        for (std::size_t j = 0; j < w.size(); ++j) {
            w[j] = std::polar(
                1.0, -2 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n));
        }
    }
};

// Fewest and most parts of a decimation: below the fewest one transform costs less than the
// parts and their combination, above the most the short transforms cost more in calls than in
// arithmetic.
constexpr std::size_t kFewestParts = 4;
constexpr std::size_t kMostParts = 32;

// The most parts P dividing N whose transforms (of N / P samples) hold the lowest `needed` bins
// in their own lowest half; 1 when none fits.
std::size_t decimation_parts(std::size_t n, std::size_t needed) {
    for (std::size_t parts = kMostParts; parts >= kFewestParts; --parts) {
        if (n % parts == 0 && (n / parts) / 2 + 1 >= needed) return parts;
    }
    return 1;
}

// x * y without the checks for infinite parts of the library's product: the inputs are finite
// wherever the result matters.
Complex multiply(Complex x, Complex y) {
    return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

// Bins 0 to needed - 1 (needed <= N / 2 + 1) of the unnormalised forward transform. When few bins
// are needed the samples split, by decimation in time, into P interleaved sequences
// x[p], x[p + P], ...: X[k] = sum over p of w^(pk) Y_p[k], Y_p being the transform of sequence p,
// whose own lowest half holds bin k. P short transforms cost less than a long one. Samples with
// infinities or NaNs take the whole transform, whose non-finite bins are what they always were.
std::vector<Complex> low_spectrum(std::span<const double> samples, std::size_t needed) {
    const std::size_t n = samples.size();
    std::size_t parts = decimation_parts(n, needed);
    if (parts > 1 &&
        !std::all_of(samples.begin(), samples.end(), [](double x) { return std::isfinite(x); })) {
        parts = 1;
    }
    if (parts == 1) {
        std::vector<Complex> spectrum = half_spectrum(samples);
        spectrum.resize(needed);
        return spectrum;
    }
    const std::size_t length = n / parts;
    std::vector<double> sequences(n);  // sequence p at p x length, in one pass over the samples
    for (std::size_t j = 0; j < length; ++j) {
        for (std::size_t p = 0; p < parts; ++p)
            sequences[p * length + j] = samples[j * parts + p];
    }
    const auto twiddles = kept_table<Twiddles>(n / 2 + 1, n);
    const std::vector<Complex>& w = twiddles->w;
    std::vector<Complex> spectrum(needed);
    for (std::size_t p = 0; p < parts; ++p) {
        const std::vector<Complex> y =
            half_spectrum(std::span(sequences).subspan(p * length, length));
        for (std::size_t k = 0; k < needed; ++k)
            spectrum[k] += multiply(w[p * k], y[k]);
    }
    return spectrum;
}

// A run of bins [begin, end).
struct BinRange {
    std::size_t begin = 0, end = 0;

    std::size_t size() const { return end - begin; }
    bool empty() const { return begin == end; }
};

// First k of [begin, end) at which `reached(k)` holds, it being false and then true along the
// range.
template <class Reached>
std::size_t first_reached(std::size_t begin, std::size_t end, Reached reached) {
    while (begin < end) {
        const std::size_t middle = begin + (end - begin) / 2;
        if (reached(middle)) {
            end = middle;
        } else {
            begin = middle + 1;
        }
    }
    return begin;
}

// The bins of [begin, end) whose labels lie in (0, 80) Hz. The labels are k or (k - N) times one
// step, so they rise (step > 0) or fall (any other step) along the range: the kept bins are one
// run, found by bisection rather than by labelling every bin.
template <class Label>
BinRange kept_bins(std::size_t begin, std::size_t end, bool rising, Label label) {
    BinRange range;
    if (rising) {
        range.begin = first_reached(begin, end, [&](std::size_t k) { return label(k) > 0; });
        range.end = first_reached(range.begin, end,
                                  [&](std::size_t k) { return !(label(k) < kHighestFrequency); });
    } else {
        range.begin =
            first_reached(begin, end, [&](std::size_t k) { return label(k) < kHighestFrequency; });
        range.end = first_reached(range.begin, end, [&](std::size_t k) { return !(label(k) > 0); });
    }
    return range;
}

// |x| as std::hypot gives it to within an ulp, by the square root of the sum of squares where
// that can neither overflow nor lose precision to underflow (hypot costs several times more).
double magnitude(Complex x) {
    const double squares = x.real() * x.real() + x.imag() * x.imag();
    if (squares > 0x1p-900 && squares < 0x1p900) return std::sqrt(squares);
    return std::hypot(x.real(), x.imag());
}

}  // namespace

Spectrum calculate_fft_data(std::span<const double> samples, double fs) {
    Spectrum result;
    const std::size_t n = samples.size();
    if (n == 0) return result;
    const double step = 1.0 / ((1.0 / fs) * static_cast<double>(n));
    const std::size_t positive = (n - 1) / 2 + 1;  // bins labelled 0 and up
    auto label_up = [&](std::size_t k) { return static_cast<double>(k) * step; };
    auto label_down = [&](std::size_t k) {
        return (static_cast<double>(k) - static_cast<double>(n)) * step;
    };
    const BinRange up = kept_bins(0, positive, step > 0, label_up);
    const BinRange down = kept_bins(positive, n, step > 0, label_down);
    // Bin k of a real signal is the conjugate of bin N - k: the lowest `needed` bins serve all.
    const std::size_t needed =
        std::max(up.empty() ? 0 : up.end, down.empty() ? 0 : n - down.begin + 1);
    if (needed == 0) return result;  // nothing to compute

    const std::vector<Complex> low = low_spectrum(samples, needed);
    const double scale = fs * 0.5;
    result.frequencies.reserve(up.size() + down.size());
    result.amplitudes.reserve(up.size() + down.size());
    for (std::size_t k = up.begin; k < up.end; ++k) {
        result.frequencies.push_back(label_up(k));
        result.amplitudes.push_back(magnitude(low[k]) / scale);
    }
    for (std::size_t k = down.begin; k < down.end; ++k) {
        result.frequencies.push_back(label_down(k));
        result.amplitudes.push_back(magnitude(low[n - k]) / scale);
    }
    return result;
}

}  // namespace orvia::dsp
