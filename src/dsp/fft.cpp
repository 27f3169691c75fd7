#include "dsp/fft.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <kissfft.hh>
#include <memory>
#include <mutex>
#include <numbers>

namespace orvia::dsp {
namespace {

constexpr double kHighestFrequency = 80.0;
// Above this prime factor a mixed-radix transform costs N x p; the chirp-z form costs a few
// power-of-two transforms of about 4N instead.
constexpr std::size_t kLargestDirectFactor = 128;

using Complex = std::complex<double>;
using Plan = kissfft<double>;

// A transform's plan (its twiddle table) costs about as much to make as the transform itself and
// never changes once made: the most recently used few are kept and shared, read-only, by callers.
// Larger plans than `kLargestKeptPlan` points (16 bytes each) are made for each call, so that the
// four kept ones hold 16 MB at most.
constexpr std::size_t kLargestKeptPlan = std::size_t{1} << 18;

std::shared_ptr<const Plan> plan_for(std::size_t n, bool inverse) {
    if (n > kLargestKeptPlan) return std::make_shared<const Plan>(n, inverse);
    struct Entry {
        std::size_t n = 0;
        bool inverse = false;
        std::shared_ptr<const Plan> plan;
    };
    struct Kept {
        std::mutex mutex;
        std::array<Entry, 4> recent;  // most recent first
    };
    // Never destroyed: a thread may still transform while the process exits.
    static Kept& kept = *new Kept;
    auto& [mutex, recent] = kept;
    {
        const std::lock_guard lock(mutex);
        for (auto it = recent.begin(); it != recent.end(); ++it) {
            if (it->plan && it->n == n && it->inverse == inverse) {
                std::rotate(recent.begin(), it, it + 1);
                return recent.front().plan;
            }
        }
    }
    auto plan = std::make_shared<const Plan>(n, inverse);  // made outside the lock
    const std::lock_guard lock(mutex);
    std::rotate(recent.begin(), recent.end() - 1, recent.end());
    recent.front() = {n, inverse, plan};
    return plan;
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

// Forward transform of any length by Bluestein's chirp-z identity
// kn = (k^2 + n^2 - (k - n)^2) / 2, as one circular convolution of power-of-two length.
std::vector<Complex> chirp_z_transform(const std::vector<Complex>& x) {
    const std::size_t n = x.size();
    std::size_t m = 1;
    while (m < 2 * n - 1)
        m *= 2;
    // w[j] = exp(-i pi j^2 / n), with j^2 reduced modulo 2n so the phase stays exact.
    std::vector<Complex> chirp(n);
    const std::uint64_t period = 2 * static_cast<std::uint64_t>(n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t square = static_cast<std::uint64_t>(j) * j % period;
        chirp[j] = std::polar(
            1.0, -std::numbers::pi * static_cast<double>(square) / static_cast<double>(n));
    }
    std::vector<Complex> a(m), b(m);
    for (std::size_t j = 0; j < n; ++j)
        a[j] = x[j] * chirp[j];
    b[0] = std::conj(chirp[0]);
    for (std::size_t j = 1; j < n; ++j)
        b[j] = b[m - j] = std::conj(chirp[j]);

    const auto forward = plan_for(m, false);
    const auto inverse = plan_for(m, true);
    std::vector<Complex> fa(m), fb(m);
    forward->transform(a.data(), fa.data());
    forward->transform(b.data(), fb.data());
    for (std::size_t j = 0; j < m; ++j)
        fa[j] *= fb[j];
    inverse->transform(fa.data(), a.data());
    std::vector<Complex> out(n);
    for (std::size_t k = 0; k < n; ++k)
        out[k] = chirp[k] * a[k] / static_cast<double>(m);
    return out;
}

// Bins 0 to N/2 of the unnormalised forward transform (the rest mirrors them for real input).
std::vector<Complex> half_spectrum(std::span<const double> samples) {
    const std::size_t n = samples.size();
    if (largest_prime_factor(n) > kLargestDirectFactor) {
        std::vector<Complex> spectrum = chirp_z_transform({samples.begin(), samples.end()});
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

}  // namespace

Spectrum calculate_fft_data(std::span<const double> samples, double fs) {
    Spectrum result;
    const std::size_t n = samples.size();
    if (n == 0) return result;
    const double step = 1.0 / ((1.0 / fs) * static_cast<double>(n));
    const std::size_t positive = (n - 1) / 2 + 1;  // bins labelled 0 and up
    auto frequency = [&](std::size_t k) {
        return k < positive ? static_cast<double>(k) * step
                            : (static_cast<double>(k) - static_cast<double>(n)) * step;
    };
    auto kept = [](double f) { return f > 0 && f < kHighestFrequency; };

    std::size_t first = n;
    for (std::size_t k = 0; k < n && first == n; ++k) {
        if (kept(frequency(k))) first = k;
    }
    if (first == n) return result;  // nothing to compute

    const std::vector<Complex> half = half_spectrum(samples);
    const double scale = fs * 0.5;
    for (std::size_t k = first; k < n; ++k) {
        const double f = frequency(k);
        if (!kept(f)) continue;
        // Bin k of a real signal is the conjugate of bin N - k.
        const Complex x = k < half.size() ? half[k] : half[n - k];
        result.frequencies.push_back(f);
        result.amplitudes.push_back(std::hypot(x.real(), x.imag()) / scale);
    }
    return result;
}

}  // namespace orvia::dsp
