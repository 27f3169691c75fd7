#include "dsp/fft.hpp"

#include <cmath>
#include <complex>
#include <cstddef>
#include <kissfft.hh>

namespace orvia::dsp {
namespace {

constexpr double kHighestFrequency = 80.0;

using Complex = std::complex<double>;

// Half of the spectrum, bins 0 to N/2: the rest mirrors it for real input.
std::vector<Complex> half_spectrum(std::span<const double> samples) {
    const std::size_t n = samples.size();
    std::vector<Complex> spectrum;
    if (n % 2 == 0) {
        // A real transform of even length runs as a complex transform of half the length.
        spectrum.resize(n / 2 + 1);
        kissfft<double>(n / 2, false).transform_real(samples.data(), spectrum.data());
        // The packed first bin holds the DC and Nyquist terms.
        const Complex packed = spectrum[0];
        spectrum[0] = {packed.real(), 0};
        spectrum[n / 2] = {packed.imag(), 0};
        return spectrum;
    }
    std::vector<Complex> input(samples.begin(), samples.end());
    std::vector<Complex> output(n);
    kissfft<double>(n, false).transform(input.data(), output.data());
    output.resize(n / 2 + 1);
    return output;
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
