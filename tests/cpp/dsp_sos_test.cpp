// Second-order-section designs, the notch and zero-phase filtering. The comparison with
// scipy.signal itself lives in the Python tests; these check structure, refusals and invariants.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "dsp/sos.hpp"
#include "support/signals.hpp"

namespace orvia::dsp {
namespace {

// Examines cascades of second-order sections through their coefficients, their frequency response
// and their output on signals. The Butterworth designs return a Result that may hold a refusal,
// whereas notch_coefficients() returns its design directly. gain_at() works out the response from
// the coefficients alone and notch_bandwidth() searches on top of it, so the response tests filter
// no samples. The zero-phase tests at the end run data through the designs.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using testing::sine;

TEST(DspSos, SectionCountsAndNormalisation) {
    struct Case {
        Result<SosFilterDesign> design;
        std::size_t sections;
    };
    // A low-pass or high-pass of order n needs n / 2 sections rounded up, so order 5 gives 3. Band
    // designs double the number of poles and need n sections, so order 3 also gives 3. Order 0
    // still gives one section.
    Case cases[] = {
        {design_lowpass_sos(4, 250, 30), 2},     {design_highpass_sos(4, 250, 1), 2},
        {design_bandpass_sos(4, 250, 8, 13), 4}, {design_bandstop_sos(4, 250, 49, 51), 4},
        {design_lowpass_sos(5, 1000, 100), 3},   {design_bandpass_sos(3, 2000, 1, 500), 3},
        {design_lowpass_sos(0, 250, 30), 1},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.design.ok()) << c.design.error().message;
        EXPECT_EQ(c.design->size(), c.sections);
        for (const SosSection& s : *c.design) {
            EXPECT_EQ(s.a0, 1.0);
            EXPECT_EQ(s.z0, 0.0);
            EXPECT_EQ(s.z1, 0.0);
        }
    }
}

// |H(e^jw)| of a cascade.
double gain_at(const SosFilterDesign& design, double f, double fs) {
    // z stands for e^-jw, a delay of one sample, so the coefficients multiply rising powers of it.
    // At f = 0 it is 1, and a section's gain is the sum of its b values over the sum of its a
    // values.
    const std::complex<double> z = std::polar(1.0, -2 * std::numbers::pi * f / fs);
    std::complex<double> h = 1;
    for (const SosSection& s : design) {
        h *= (s.b0 + s.b1 * z + s.b2 * z * z) / (s.a0 + s.a1 * z + s.a2 * z * z);
    }
    return std::abs(h);
}

TEST(DspSos, ButterworthEdgesAreHalfPower) {
    const double half_power = std::sqrt(0.5);
    EXPECT_NEAR(gain_at(*design_lowpass_sos(4, 250, 30), 30, 250), half_power, 1e-12);
    EXPECT_NEAR(gain_at(*design_lowpass_sos(4, 250, 30), 0, 250), 1.0, 1e-12);
    EXPECT_NEAR(gain_at(*design_highpass_sos(3, 250, 1), 1, 250), half_power, 1e-12);
    const SosFilterDesign band = *design_bandpass_sos(4, 250, 8, 13);
    EXPECT_NEAR(gain_at(band, 8, 250), half_power, 1e-12);
    EXPECT_NEAR(gain_at(band, 13, 250), half_power, 1e-12);
    const SosFilterDesign stop = *design_bandstop_sos(4, 250, 49, 51);
    EXPECT_NEAR(gain_at(stop, 49, 250), half_power, 1e-12);
    // The zeros lie about 0.004 Hz off 50 Hz, because the centre is taken between the warped
    // edges. Against a half-width of 1 Hz, and raised to the fourth power by the order, that
    // leaves a gain near 3e-10 rather than exactly 0.
    EXPECT_NEAR(gain_at(stop, 50, 250), 0.0, 1e-9);
    EXPECT_NEAR(gain_at(stop, 10, 250), 1.0, 1e-9);
}

TEST(DspSos, DesignRefusals) {
    struct Case {
        Result<SosFilterDesign> design;
        const char* message;
    };
    // The lower bound is tested on the frequency divided by half the rate: an infinite rate turns
    // 30 Hz into 0 and a negative one makes it negative, so both report "greater than 0". A NaN
    // edge fails the "less than" test and is refused like reversed edges. Exactly half the rate,
    // 125 of 250 Hz, is already too high.
    const Case cases[] = {
        {design_lowpass_sos(4, 250, 0), "filter critical frequencies must be greater than 0"},
        {design_highpass_sos(4, 250, -1), "filter critical frequencies must be greater than 0"},
        {design_bandpass_sos(4, 250, 13, 8), "Wn[0] must be less than Wn[1]"},
        {design_bandstop_sos(4, 250, 10, 10), "Wn[0] must be less than Wn[1]"},
        {design_bandpass_sos(4, 250, kNaN, 10), "Wn[0] must be less than Wn[1]"},
        {design_lowpass_sos(4, 250, 125),
         "Digital filter critical frequencies must be 0 < Wn < fs/2 (fs=250.0 -> fs/2=125.0)"},
        {design_bandstop_sos(4, 110, 59, 61),
         "Digital filter critical frequencies must be 0 < Wn < fs/2 (fs=110.0 -> fs/2=55.0)"},
        {design_lowpass_sos(4, kNaN, 30),
         "Digital filter critical frequencies must be 0 < Wn < fs/2 (fs=nan -> fs/2=nan)"},
        {design_lowpass_sos(4, 0.5, 30),
         "Digital filter critical frequencies must be 0 < Wn < fs/2 (fs=0.5 -> fs/2=0.25)"},
        {design_lowpass_sos(4, kInf, 30), "filter critical frequencies must be greater than 0"},
        {design_lowpass_sos(4, -250, 30), "filter critical frequencies must be greater than 0"},
        {design_lowpass_sos(kMaxButterworthOrder + 1, 250, 30),
         "Filter order must be at most 1000"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.design.ok()) << c.message;
        EXPECT_EQ(c.design.error().message, c.message);
    }
    EXPECT_TRUE(design_bandpass_sos(kMaxButterworthOrder, 250, 8, 13).ok());
}

TEST(DspSos, NotchStoredRowsAtQuality30) {
    struct Row {
        // Three numbers describe a whole section, since b2 equals b0 and a1 equals b1. For 50 of
        // 250 Hz, b1 = -2 * cos(72 degrees) * b0 = -0.618034 * 0.979483 = -0.605354, and a2 = 2 *
        // b0 - 1 = 0.958966.
        double fs, f0, b0, b1, a2;
    };
    const Row rows[] = {
        {250, 50, 0.9794827609814495, -0.6053536376811252, 0.958965521962899},
        {250, 60, 0.975478390750534, -0.12250158988968947, 0.950956781501068},
        {500, 50, 0.9896361753628921, -1.6012649682336106, 0.9792723507257841},
        {500, 60, 0.9875889380903247, -1.4398427053125467, 0.9751778761806493},
        {1000, 50, 0.9947912376593769, -1.8922053778585424, 0.9895824753187539},
        {1000, 60, 0.9937559649536571, -1.8479418578501994, 0.9875119299073143},
        {2000, 50, 0.9973888361673892, -1.9702186490445686, 0.9947776723347783},
        {2000, 60, 0.9968682357708074, -1.9584219173081294, 0.9937364715416148},
        {4000, 50, 0.9986927135483012, -1.99122815441855, 0.9973854270966025},
        {4000, 60, 0.998431665916719, -1.9880011816839496, 0.9968633318334379},
    };
    for (const Row& row : rows) {
        const SosFilterDesign notch = notch_coefficients(row.f0, row.fs, 30);
        ASSERT_EQ(notch.size(), 1u);
        const SosSection& s = notch[0];
        EXPECT_EQ(s.b0, row.b0) << row.fs << " " << row.f0;
        EXPECT_EQ(s.b2, row.b0);
        EXPECT_EQ(s.b1, row.b1);
        EXPECT_EQ(s.a1, row.b1);
        EXPECT_EQ(s.a0, 1.0);
        EXPECT_EQ(s.a2, row.a2);
    }
}

// Half-power bandwidth of a notch, searched numerically around f0.
double notch_bandwidth(const SosFilterDesign& notch, double f0, double fs) {
    auto edge = [&](double direction) {
        // near starts at the bottom of the notch and far half of f0 away, where the gain must
        // already be above half power. For 50 Hz the upward search spans 50 to 75 Hz, which has to
        // stay below fs / 2.
        double near = f0, far = f0 + direction * f0 / 2;
        for (int i = 0; i < 200; ++i) {
            // The half-power point stays between the two: a midpoint with less gain moves near
            // outwards, any other moves far inwards.
            const double mid = (near + far) / 2;
            (gain_at(notch, mid, fs) < std::sqrt(0.5) ? near : far) = mid;
        }
        return near;
    };
    return edge(1) - edge(-1);
}

TEST(DspSos, NotchHonoursQualityForEveryPair) {
    // The stored pairs' design has a half-power bandwidth of exactly f0 / Q.
    for (double q : {5.0, 30.0, 100.0}) {
        const SosFilterDesign notch = notch_coefficients(50, 250, q);
        EXPECT_NEAR(gain_at(notch, 50, 250), 0.0, 1e-9);
        EXPECT_NEAR(notch_bandwidth(notch, 50, 250), 50 / q, 1e-3 * 50 / q) << q;
    }
    // The cookbook notch narrows in proportion to Q as well.
    const double wide = notch_bandwidth(notch_coefficients(55, 250, 5), 55, 250);
    const double narrow = notch_bandwidth(notch_coefficients(55, 250, 30), 55, 250);
    EXPECT_NEAR(wide / narrow, 6.0, 0.1);
    EXPECT_NE(notch_coefficients(50, 250, 5)[0].b0, notch_coefficients(50, 250, 30)[0].b0);
    // Away from the stored pairs the cookbook notch applies, even a tiny step away.
    EXPECT_NEAR(notch_coefficients(50, 250.5, 30)[0].b0, 0.98441, 1e-5);
    const SosSection cookbook = notch_coefficients(55, 250, 30)[0];
    // alpha is sin(w0) / (2 * Q), hence 60 for Q = 30. The order of operations matters, because
    // the next two comparisons are exact.
    const double w0 = 55 * 6.283185307179586 / 250, alpha = std::sin(w0) / 60;
    EXPECT_EQ(cookbook.b0, 1 / (1 + alpha));
    EXPECT_EQ(cookbook.a2, (1 - alpha) / (1 + alpha));
    // Nothing is validated: a NaN rate gives a NaN section.
    EXPECT_TRUE(std::isnan(notch_coefficients(50, kNaN, 30)[0].b1));
}

TEST(DspSos, ZeroPhaseExtensionLength) {
    // The length is 3 * (2 * sections + 1), less 3 for a section whose b2 and a2 are both 0. One
    // section gives 9, two give 15 and four give 27; order 3 gives 3 * (5 - 1) = 12 and order 0
    // gives 3 * (3 - 1) = 6.
    EXPECT_EQ(zero_phase_edge(notch_coefficients(50, 250, 30)), 9u);
    EXPECT_EQ(zero_phase_edge(*design_lowpass_sos(4, 250, 30)), 15u);
    EXPECT_EQ(zero_phase_edge(*design_bandpass_sos(4, 250, 8, 13)), 27u);
    // Odd orders have one section with b2 = a2 = 0.
    EXPECT_EQ(zero_phase_edge(*design_lowpass_sos(3, 250, 30)), 12u);
    EXPECT_EQ(zero_phase_edge(*design_lowpass_sos(0, 250, 30)), 6u);
}

TEST(DspSos, ZeroPhaseRefusesShortInput) {
    const SosFilterDesign band = *design_bandpass_sos(4, 250, 8, 13);
    // The input must be longer than the extension, so 27 samples are one too few and 28 are
    // enough.
    const auto refused = zero_phase_filter(band, std::vector<double>(27, 1.0));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "The length of the input vector x must be greater than padlen, which is 27.");
    EXPECT_FALSE(zero_phase_filter(band, std::vector<double>{}).ok());
    const auto accepted = zero_phase_filter(band, std::vector<double>(28, 1.0));
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ(accepted->size(), 28u);
}

TEST(DspSos, ZeroPhaseKeepsConstantsAndPhase) {
    const std::vector<double> constant(200, 4.25);
    // The first and last samples are checked too. Each pass therefore has to start from the state
    // settled on its first value; starting from zero would leave a transient at the ends.
    const auto low = zero_phase_filter(*design_lowpass_sos(4, 250, 30), constant);
    for (double y : *low)
        EXPECT_NEAR(y, 4.25, 1e-9);
    const auto high = zero_phase_filter(*design_highpass_sos(4, 250, 1), constant);
    for (double y : *high)
        EXPECT_NEAR(y, 0.0, 1e-9);

    // A 10 Hz sine through the 8-13 Hz band keeps its peaks where they were.
    const std::vector<double> x = sine(1000, 10, 250);
    const auto y = zero_phase_filter(*design_bandpass_sos(4, 250, 8, 13), x);
    // Compares the middle half only, away from the ends, where the extension still affects the
    // output.
    for (std::size_t i = 250; i < 750; ++i)
        EXPECT_NEAR((*y)[i], x[i], 0.02) << i;

    // The same data gives the same result every time.
    EXPECT_EQ(*zero_phase_filter(*design_bandpass_sos(4, 250, 8, 13), x), *y);
}

}  // namespace
}  // namespace orvia::dsp
