// One-section Butterworth filters: designs, sample steps and state handling.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/butterworth_sections.hpp"

namespace orvia::dsp {
namespace {

// Compares designed coefficients with known constants, then runs signals through the filters. A
// section holds its coefficients together with its recent intermediate values w0, w1 and so on, so
// each step changes the object and the next output depends on what ran before. Tests that compare
// two runs therefore start each from a fresh design or from a copy taken before the first run. The
// last two tests cover the checked factories and the static field tables.
TEST(DspSections, BandDesignsAt250HzGiveTheTableConstants) {
    const BandPassSection eeg = design_bandpass_section(250, 2, 45);
    EXPECT_EQ(eeg.a, 0.16297324553611073);
    EXPECT_EQ(eeg.d1, 2.4987127797454463);
    EXPECT_EQ(eeg.d2, -2.279096658060669);
    EXPECT_EQ(eeg.d3, 1.010219938883916);
    EXPECT_EQ(eeg.d4, -0.23162256770830622);

    const BandStopSection mains50 = design_bandstop_section(250, 49, 51);
    EXPECT_EQ(mains50.a, 0.965080986344734);
    EXPECT_EQ(mains50.d1, 1.214493479318978);
    EXPECT_EQ(mains50.d2, -2.2978033419137995);
    EXPECT_EQ(mains50.d3, 1.1720716293477162);
    EXPECT_EQ(mains50.d4, -0.9313816821269025);
    EXPECT_EQ(mains50.r, 1.2364584643335808);
    EXPECT_EQ(mains50.s, 2.382207383505539);

    const BandStopSection mains60 = design_bandstop_section(250, 59, 61);
    EXPECT_EQ(mains60.d1, 0.2467782611297855);
    EXPECT_EQ(mains60.r, 0.25124142285106943);
    EXPECT_EQ(mains60.s, 2.0157805631390575);

    // The 30-32 Hz constants differ from the evaluated formula in the last digit or two.
    const BandPassSection impedance = design_bandpass_section(250, 30, 32);
    EXPECT_EQ(impedance.a, 0.0006098547187172994);
    EXPECT_NEAR(impedance.d1, 2.796465747851274, 4e-15);
    EXPECT_NEAR(impedance.d2, -3.8845937646265196, 4e-15);
    EXPECT_NEAR(impedance.d3, 2.698786137029781, 4e-15);
    // The same value as d4 of the 49-51 Hz band-stop above: both bands are 2 Hz wide at 250 Hz,
    // and this coefficient depends on the width alone.
    EXPECT_EQ(impedance.d4, -0.9313816821269025);
    for (double w : {impedance.w0, impedance.w1, impedance.w2, impedance.w3, impedance.w4}) {
        EXPECT_EQ(w, 0.0);
    }
}

TEST(DspSections, BandPassImpulseResponse) {
    BandPassSection section = design_bandpass_section(250, 2, 45);
    std::vector<double> x{1, 0, 0, 0, 0};
    run_in_place(section, x);
    // For a unit impulse from rest the outputs follow by hand: a * 1 = 0.16297, then a * d1 =
    // 0.40722, then a * (d1 * d1 + d2 - 2) = 0.32016.
    const double expected[] = {0.16297324553611073, 0.40722333137767236, 0.3201558719970325,
                               0.03651505738754992, -0.10181544450578961};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_NEAR(x[i], expected[i], 1e-15) << i;
    // After any step the newest intermediate value is also the first of the history.
    EXPECT_EQ(section.w0, section.w1);
}

// Takes the section by value, so the caller's history stays as it was. Returns the last of 20000
// outputs, 80 seconds at 250 Hz, by which time the start-up transient has died away.
template <class Section>
double settle(Section section, double constant) {
    double y = 0;
    for (int i = 0; i < 20000; ++i)
        y = section.step(constant);
    return y;
}

TEST(DspSections, ResponseToAConstant) {
    // A constant is a 0 Hz signal: band-pass and high-pass remove it, while band-stop and low-pass
    // let it through with gain 1.
    EXPECT_NEAR(settle(design_bandpass_section(250, 2, 45), 3.0), 0.0, 1e-9);
    EXPECT_NEAR(settle(design_bandstop_section(250, 49, 51), 3.0), 3.0, 1e-9);
    EXPECT_NEAR(settle(design_lowpass_section(250, 30), 3.0), 3.0, 1e-9);
    EXPECT_NEAR(settle(design_highpass_section(250, 1), 3.0), 0.0, 1e-9);
}

TEST(DspSections, LowPassFirstStep) {
    LowPassSection section = design_lowpass_section(250, 30);
    EXPECT_EQ(section.step(2.5), section.a * 2.5);
    EXPECT_EQ(section.w0, 2.5);
    EXPECT_EQ(section.w1, 2.5);
    // w2 receives the former w1, still 0 here. Shifting w1 before w2 would leave 2.5 in both.
    EXPECT_EQ(section.w2, 0.0);
}

TEST(DspSections, ChunkedRunEqualsOneRun) {
    std::vector<double> signal(301);
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] = std::sin(0.37 * i) + 0.01 * i;
    BandStopSection whole = design_bandstop_section(500, 48, 52);
    std::vector<double> expected = signal;
    run_in_place(whole, expected);

    BandStopSection pieces = design_bandstop_section(500, 48, 52);
    std::vector<double> actual = signal;
    std::span<double> rest(actual);
    // The empty chunk must leave the history alone. The four chunks take 108 samples; the other
    // 193 go through step() one at a time and must continue from the same history.
    for (std::size_t chunk : {0u, 1u, 7u, 100u}) {
        run_in_place(pieces, rest.first(chunk));
        rest = rest.subspan(chunk);
    }
    for (double& x : rest)
        x = pieces.step(x);
    EXPECT_EQ(actual, expected);
}

TEST(DspSections, CascadeEqualsTwoPasses) {
    std::vector<double> signal(500);
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] = std::cos(0.9 * i) * (i % 13);
    BandStopSection a1 = design_bandstop_section(250, 49, 51),
                    b1 = design_bandstop_section(250, 59, 61);
    BandStopSection a2 = a1, b2 = b1;
    std::vector<double> two_passes = signal, fused = signal;
    run_in_place(a1, std::span<double>(two_passes));
    run_in_place(b1, std::span<double>(two_passes));
    run_cascade_in_place(a2, b2, std::span<double>(fused));
    EXPECT_EQ(fused, two_passes);
    // The histories must agree as well, so that a stream can go on from either route.
    EXPECT_EQ(a2.w1, a1.w1);
    EXPECT_EQ(b2.w4, b1.w4);
}

TEST(DspSections, BandClassesRefuseLowerEdgeNotBelowUpper) {
    const char* message =
        "ERROR: Lower half-power frequency is larger than or equal to higher half-power frequency";
    // Equal edges are refused like reversed ones: the lower edge has to be strictly below the
    // upper.
    auto equal = make_bandpass_section(250, 10, 10);
    ASSERT_FALSE(equal.ok());
    EXPECT_EQ(equal.error().message, message);
    auto reversed = make_bandstop_section(250, 20, 10);
    ASSERT_FALSE(reversed.ok());
    EXPECT_EQ(reversed.error().message, message);
    // A NaN edge is not caught by the comparison; it gives non-finite coefficients instead.
    auto nan_edge = make_bandpass_section(250, std::numeric_limits<double>::quiet_NaN(), 10);
    ASSERT_TRUE(nan_edge.ok());
    EXPECT_TRUE(std::isnan(nan_edge->d1));
}

TEST(DspSections, FieldTablesFollowTheDeclaredOrder) {
    // Five coefficients (a, d1 to d4) and five history values (w0 to w4) fill indexes 0 to 9,
    // which puts r at 10 and s at 11.
    ASSERT_EQ(BandStopSection::fields.size(), 12u);
    EXPECT_EQ(BandStopSection::fields[0].name, "a");
    EXPECT_EQ(BandStopSection::fields[10].name, "r");
    EXPECT_EQ(BandStopSection::fields[11].name, "s");
    BandStopSection section = design_bandstop_section(250, 49, 51);
    EXPECT_EQ(section.*BandStopSection::fields[11].member, section.s);
    EXPECT_EQ(LowPassSection::fields[5].name, "w2");
}

}  // namespace
}  // namespace orvia::dsp
