// One-section Butterworth filters run sample by sample: second-order low- and high-pass, and the
// fourth-order band-pass and band-stop sections of the classic band formulas. The delay line holds
// unscaled intermediate values; the gain `a` scales the output.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <tuple>

#include "common/result.hpp"

namespace orvia::dsp {

// Pole term of a single second-order Butterworth section, sin(pi/4) rounded to nearest.
inline constexpr double kSectionPoleTerm = 0.7071067811865476;

// A named double member, for code that lists a section's fields in order.
template <class Section>
struct SectionField {
    std::string_view name;
    double Section::*member;
};

struct LowPassSection {
    double a = 0, d1 = 0, d2 = 0;
    double w0 = 0, w1 = 0, w2 = 0;

    double step(double x) {
        w0 = x + d1 * w1 + d2 * w2;
        const double y = a * (w0 + 2 * w1 + w2);
        w2 = w1;
        w1 = w0;
        return y;
    }

    static constexpr std::array<SectionField<LowPassSection>, 6> fields{{
        {"a", &LowPassSection::a},
        {"d1", &LowPassSection::d1},
        {"d2", &LowPassSection::d2},
        {"w0", &LowPassSection::w0},
        {"w1", &LowPassSection::w1},
        {"w2", &LowPassSection::w2},
    }};
};

struct HighPassSection {
    double a = 0, d1 = 0, d2 = 0;
    double w0 = 0, w1 = 0, w2 = 0;

    double step(double x) {
        w0 = x + d1 * w1 + d2 * w2;
        const double y = a * (w0 - 2 * w1 + w2);
        w2 = w1;
        w1 = w0;
        return y;
    }

    static constexpr std::array<SectionField<HighPassSection>, 6> fields{{
        {"a", &HighPassSection::a},
        {"d1", &HighPassSection::d1},
        {"d2", &HighPassSection::d2},
        {"w0", &HighPassSection::w0},
        {"w1", &HighPassSection::w1},
        {"w2", &HighPassSection::w2},
    }};
};

struct BandPassSection {
    double a = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0;
    double w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0;

    double step(double x) {
        w0 = d1 * w1 + d2 * w2 + d3 * w3 + d4 * w4 + x;
        const double y = a * ((w0 - 2 * w2) + w4);
        w4 = w3;
        w3 = w2;
        w2 = w1;
        w1 = w0;
        return y;
    }

    static constexpr std::array<SectionField<BandPassSection>, 10> fields{{
        {"a", &BandPassSection::a},
        {"d1", &BandPassSection::d1},
        {"d2", &BandPassSection::d2},
        {"d3", &BandPassSection::d3},
        {"d4", &BandPassSection::d4},
        {"w0", &BandPassSection::w0},
        {"w1", &BandPassSection::w1},
        {"w2", &BandPassSection::w2},
        {"w3", &BandPassSection::w3},
        {"w4", &BandPassSection::w4},
    }};
};

struct BandStopSection {
    double a = 0, d1 = 0, d2 = 0, d3 = 0, d4 = 0;
    double w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0;
    double r = 0, s = 0;

    double step(double x) {
        w0 = d1 * w1 + d2 * w2 + d3 * w3 + d4 * w4 + x;
        const double y = a * ((((w0 - r * w1) + s * w2) - r * w3) + w4);
        w4 = w3;
        w3 = w2;
        w2 = w1;
        w1 = w0;
        return y;
    }

    static constexpr std::array<SectionField<BandStopSection>, 12> fields{{
        {"a", &BandStopSection::a},
        {"d1", &BandStopSection::d1},
        {"d2", &BandStopSection::d2},
        {"d3", &BandStopSection::d3},
        {"d4", &BandStopSection::d4},
        {"w0", &BandStopSection::w0},
        {"w1", &BandStopSection::w1},
        {"w2", &BandStopSection::w2},
        {"w3", &BandStopSection::w3},
        {"w4", &BandStopSection::w4},
        {"r", &BandStopSection::r},
        {"s", &BandStopSection::s},
    }};
};

// Runs the sections in cascade, one step of each per sample of `samples`, handing output i to
// `out(i, y)` as soon as it is made, so that whatever `out` does overlaps the next steps (their
// recurrences are latency-bound); the sections keep the final state. Copies of the sections run
// the loop, so that their state stays in registers.
template <class Out, class... Sections>
void run_each(std::span<const double> samples, Out&& out, Sections&... sections) {
    std::tuple<Sections...> local{sections...};
    for (std::size_t i = 0; i < samples.size(); ++i) {
        double y = samples[i];
        std::apply([&y](Sections&... s) { ((y = s.step(y)), ...); }, local);
        out(i, y);
    }
    std::tie(sections...) = local;
}

// An output for `run_each` that writes output i over samples[i].
inline auto in_place(std::span<double> samples) {
    return [samples](std::size_t i, double y) { samples[i] = y; };
}

// Runs one step per sample, replacing each sample by the output; the section keeps the state.
template <class Section>
void run_in_place(Section& section, std::span<double> samples) {
    run_each(samples, in_place(samples), section);
}

// Runs two sections in cascade, sample by sample: the same outputs as two whole passes, with
// the two sections' recurrences overlapping.
template <class First, class Second>
void run_cascade_in_place(First& first, Second& second, std::span<double> samples) {
    run_each(samples, in_place(samples), first, second);
}

// Designs with zero state. Any input enters the formulas unchanged (no validation), so band
// edges at or above fs/2 give meaningless, possibly non-finite, coefficients.
LowPassSection design_lowpass_section(double fs, double fl);
HighPassSection design_highpass_section(double fs, double fu);
BandPassSection design_bandpass_section(double fs, double fl, double fu);
BandStopSection design_bandstop_section(double fs, double fl, double fu);

// The band designs behind the filter classes: refuse fl >= fu (NaN edges pass).
Result<BandPassSection> make_bandpass_section(double fs, double fl, double fu);
Result<BandStopSection> make_bandstop_section(double fs, double fl, double fu);

}  // namespace orvia::dsp
