// Filters as cascades of second-order sections: order-N Butterworth designs (the published
// design: analogue prototype -> band transform -> bilinear transform -> sections), the mains
// notch, and zero-phase forward-backward filtering.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace orvia::dsp {

// b0 + b1 z^-1 + b2 z^-2 over a0 + a1 z^-1 + a2 z^-2, with a0 = 1 in every section built here.
// The two state values stay 0 in stored sections; filtering works on copies.
struct SosSection {
    double b0 = 0, b1 = 0, b2 = 0;
    double a0 = 1, a1 = 0, a2 = 0;
    double z0 = 0, z1 = 0;

    friend bool operator==(const SosSection&, const SosSection&) = default;
};

using SosFilterDesign = std::vector<SosSection>;

// Highest Butterworth order accepted: far beyond any useful design, low enough that a design
// never asks for unbounded memory.
inline constexpr std::uint32_t kMaxButterworthOrder = 1000;

Result<SosFilterDesign> design_lowpass_sos(std::uint32_t order, double fs, double cutoff);
Result<SosFilterDesign> design_highpass_sos(std::uint32_t order, double fs, double cutoff);
Result<SosFilterDesign> design_bandpass_sos(std::uint32_t order, double fs, double low,
                                            double high);
Result<SosFilterDesign> design_bandstop_sos(std::uint32_t order, double fs, double low,
                                            double high);

// One notch section. The quality factor sets the bandwidth (w0 / Q) for every pair; the common
// mains pairs (50 or 60 Hz at 250 to 4000 Hz) use the bandwidth-based design, which gives the
// well-known coefficient rows at Q = 30, any other pair the Audio EQ Cookbook notch.
SosFilterDesign notch_coefficients(double f0, double fs, double quality);

// Samples of odd extension at each end: 3 x the taps of the cascade.
std::size_t zero_phase_edge(std::span<const SosSection> sections);

// Forward-backward filtering with odd extension and steady-state initial conditions, as
// scipy.signal.sosfiltfilt with its defaults. Refuses a signal not longer than the extension.
Result<std::vector<double>> zero_phase_filter(std::span<const SosSection> sections,
                                              std::span<const double> samples);

// The steps of the Butterworth design, each checkable on its own.
namespace butterworth {

using Complex = std::complex<double>;

struct Zpk {
    std::vector<Complex> zeros;
    std::vector<Complex> poles;
    double gain = 1;
};

// Analogue low-pass prototype of cut-off 1 rad/s.
Zpk prototype(std::uint32_t order);
Zpk lowpass_to_lowpass(const Zpk& prototype, double cutoff);
Zpk lowpass_to_highpass(const Zpk& prototype, double cutoff);
Zpk lowpass_to_bandpass(const Zpk& prototype, double centre, double width);
Zpk lowpass_to_bandstop(const Zpk& prototype, double centre, double width);
// Bilinear transform at sample rate fs (zeros at infinity go to Nyquist).
Zpk bilinear(const Zpk& analogue, double fs);
// Pairs poles with their nearest zeros, the poles nearest the unit circle last; the gain goes
// into the first section.
Result<SosFilterDesign> to_sections(const Zpk& digital);

}  // namespace butterworth

enum class BandKind { Lowpass, Highpass, Bandpass, Bandstop };

// The digital zeros, poles and gain of a Butterworth design (one edge for low- and high-pass,
// two for the band kinds), with the refusals of the section designs.
Result<butterworth::Zpk> design_butterworth_zpk(BandKind kind, std::uint32_t order, double fs,
                                                std::span<const double> edges);

}  // namespace orvia::dsp
