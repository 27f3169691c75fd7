/*
 * Turns a sampling rate and edge frequencies into the coefficients of the header's sections.
 * Tangents of the edges carry the analogue design over to the sampled one. Two private helpers
 * compute the recurrence terms that a pair of designs has in common, and each public design adds
 * its own gain and output weights. The `make_` variants check the order of the band edges first.
 */
#include "dsp/butterworth_sections.hpp"

#include <cmath>
#include <numbers>

namespace orvia::dsp {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr const char* kBandEdgeError =
    "ERROR: Lower half-power frequency is larger than or equal to higher half-power frequency";

// Coefficients shared by the band-pass and band-stop sections of one band.
struct BandTerms {
    double alpha, beta, sigma;
    double d1, d2, d3, d4;
};

BandTerms band_terms(double fs, double fl, double fu) {
    // `alpha` places the band and `beta` depends on its width alone: 49 to 51 at fs 250 gives beta
    // = tan(2 * pi / 250) = 0.02514 and sigma = 1.03618, and so does 30 to 32.
    const double alpha = std::cos(kPi * (fu + fl) / fs) / std::cos(kPi * (fu - fl) / fs);
    const double beta = std::tan(kPi * (fu - fl) / fs);
    const double rho = kSectionPoleTerm;
    const double beta2 = beta * beta;
    const double sigma = beta2 + 2 * beta * rho + 1;
    return {
        .alpha = alpha,
        .beta = beta,
        .sigma = sigma,
        .d1 = 4 * alpha * (1 + beta * rho) / sigma,
        .d2 = 2 * (beta2 - 2 * alpha * alpha - 1) / sigma,
        .d3 = 4 * alpha * (1 - beta * rho) / sigma,
        .d4 = -(beta2 - 2 * beta * rho + 1) / sigma,
    };
}

// Shared by the low- and high-pass designs, which differ only in their gain.
struct SecondOrderTerms {
    double t2, denominator, d1, d2;
};

SecondOrderTerms second_order_terms(double fs, double f) {
    // At f = fs/4 the tangent is 1, so denominator = 3.4142, d1 = 0 and d2 = -0.1716.
    const double t = std::tan(kPi * f / fs);
    const double t2 = t * t;
    const double k = kSectionPoleTerm;
    const double denominator = t2 + 2 * t * k + 1;
    return {t2, denominator, 2 * (1 - t2) / denominator, -(t2 - 2 * t * k + 1) / denominator};
}

}  // namespace

LowPassSection design_lowpass_section(double fs, double fl) {
    const SecondOrderTerms terms = second_order_terms(fs, fl);
    // This gain makes the response 1 at zero frequency: for f = fs/4, a = 0.2929 and 4 * a = 1 -
    // d1 - d2 = 1.1716.
    return {.a = terms.t2 / terms.denominator, .d1 = terms.d1, .d2 = terms.d2};
}

HighPassSection design_highpass_section(double fs, double fu) {
    const SecondOrderTerms terms = second_order_terms(fs, fu);
    // Here the response is 1 at fs/2 instead.
    return {.a = 1 / terms.denominator, .d1 = terms.d1, .d2 = terms.d2};
}

BandPassSection design_bandpass_section(double fs, double fl, double fu) {
    const BandTerms terms = band_terms(fs, fl, fu);
    return {
        .a = terms.beta * terms.beta / terms.sigma,
        .d1 = terms.d1,
        .d2 = terms.d2,
        .d3 = terms.d3,
        .d4 = terms.d4,
    };
}

BandStopSection design_bandstop_section(double fs, double fl, double fu) {
    const BandTerms terms = band_terms(fs, fl, fu);
    // `r` and `s` put a double zero pair at the band's centre: 49 to 51 at fs 250 has alpha =
    // 0.30911, so r = 1.23646 and s = 2.38221.
    return {
        .a = 1 / terms.sigma,
        .d1 = terms.d1,
        .d2 = terms.d2,
        .d3 = terms.d3,
        .d4 = terms.d4,
        .r = 4 * terms.alpha,
        .s = 4 * terms.alpha * terms.alpha + 2,
    };
}

Result<BandPassSection> make_bandpass_section(double fs, double fl, double fu) {
    // Equal edges are refused too: they would make `beta` and with it the gain 0.
    if (fl >= fu) return Error{kBandEdgeError};
    return design_bandpass_section(fs, fl, fu);
}

Result<BandStopSection> make_bandstop_section(double fs, double fl, double fu) {
    if (fl >= fu) return Error{kBandEdgeError};
    return design_bandstop_section(fs, fl, fu);
}

}  // namespace orvia::dsp
