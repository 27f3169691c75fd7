// Process-wide per-channel filter tables. Each test starts from a known configuration, since
// the tables live as long as the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "dsp/channel_filters.hpp"

namespace orvia::dsp {
namespace {

// NaN makes every ordered comparison false, so a rate check written as "too low" would let it
// through; it is among the refused rates below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Deterministic, so two calls with the same rate agree sample for sample and a shorter signal is a
// prefix of a longer one. The 50 and 60 Hz parts give the mains filters something to remove, and
// the 1.5 offset makes even the first sample non-zero.
std::vector<double> test_signal(std::size_t n, double fs = 250) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = i / fs;
        x[i] = 20 * std::sin(2 * std::numbers::pi * 10 * t) +
               5 * std::sin(2 * std::numbers::pi * 50 * t) +
               3 * std::sin(2 * std::numbers::pi * 60 * t) + 1.5;
    }
    return x;
}

// Redesigning at 250 Hz also zeroes the running state of the streaming filters, which the tests
// below depend on for a known start. A failed ASSERT in here returns from this helper only; the
// calling test goes on.
void reset(NoiseTypes noise_type = NoiseTypes::FIFTY_AND_SIXTY) {
    ASSERT_TRUE(set_env_noise_cfg(noise_type, 250).ok());
}

// Compares coefficients exactly and leaves out the state w0 to w4, so a section that has already
// filtered samples still matches a fresh design.
bool same_coefficients(const BandPassSection& x, const BandPassSection& y) {
    return x.a == y.a && x.d1 == y.d1 && x.d2 == y.d2 && x.d3 == y.d3 && x.d4 == y.d4;
}

bool same_coefficients(const BandStopSection& x, const BandStopSection& y) {
    return x.a == y.a && x.d1 == y.d1 && x.d2 == y.d2 && x.d3 == y.d3 && x.d4 == y.d4 &&
           x.r == y.r && x.s == y.s;
}

// A template over the section type, so it serves both band-pass and band-stop sections. It accepts
// -0.0 as zero; the memcmp checks further down do not.
bool zero_state(const auto& s) {
    return s.w0 == 0 && s.w1 == 0 && s.w2 == 0 && s.w3 == 0 && s.w4 == 0;
}

// The tables as first created (run alone under ctest, this sees the lazily created statics).
void expect_250_hz_tables(const ChannelFilterSnapshot& t) {
    const BandPassSection eeg{0.16297324553611073, 2.4987127797454463, -2.279096658060669,
                              1.010219938883916, -0.23162256770830622};
    const BandPassSection impedance{0.0006098547187172994, 2.796465747851274, -3.8845937646265196,
                                    2.698786137029781, -0.9313816821269025};
    // The last two coefficients are tied together: s is 2 + r * r / 4. Here r * r is about
    // 1.52883, a quarter of that is 0.38221, and s is 2.38221. The 60 Hz set below follows the
    // same relation.
    const BandStopSection mains50{.a = 0.965080986344734,
                                  .d1 = 1.214493479318978,
                                  .d2 = -2.2978033419137995,
                                  .d3 = 1.1720716293477162,
                                  .d4 = -0.9313816821269025,
                                  .r = 1.2364584643335808,
                                  .s = 2.382207383505539};
    const BandStopSection mains60{.a = 0.965080986344734,
                                  .d1 = 0.2467782611297855,
                                  .d2 = -1.9441717846913507,
                                  .d3 = 0.2381583792217435,
                                  .d4 = -0.9313816821269025,
                                  .r = 0.25124142285106943,
                                  .s = 2.0157805631390575};
    // In both notches b0 equals b2, b1 equals a1 and a2 is 2 * b0 - 1, so the gain at 0 Hz is
    // exactly one. The notch sits where the cosine of the angle is -b1 / (2 * b0): 0.30902 here,
    // which is 72 degrees, or 50/250 of a turn.
    const SosSection notch50{.b0 = 0.9794827609814495,
                             .b1 = -0.6053536376811252,
                             .b2 = 0.9794827609814495,
                             .a0 = 1,
                             .a1 = -0.6053536376811252,
                             .a2 = 0.958965521962899};
    const SosSection notch60{.b0 = 0.975478390750534,
                             .b1 = -0.12250158988968947,
                             .b2 = 0.975478390750534,
                             .a0 = 1,
                             .a1 = -0.12250158988968947,
                             .a2 = 0.950956781501068};
    // Each channel owns its own copy of every design, so a redesign that missed some channels
    // would show up here.
    for (std::size_t c = 0; c < kChannelCount; ++c) {
        EXPECT_TRUE(same_coefficients(t.eeg_bandpass[c], eeg)) << c;
        EXPECT_TRUE(same_coefficients(t.impedance_bandpass[c], impedance)) << c;
        EXPECT_TRUE(same_coefficients(t.mains50_bandstop[c], mains50)) << c;
        EXPECT_TRUE(same_coefficients(t.mains60_bandstop[c], mains60)) << c;
        EXPECT_TRUE(zero_state(t.eeg_bandpass[c]) && zero_state(t.impedance_bandpass[c]) &&
                    zero_state(t.mains50_bandstop[c]) && zero_state(t.mains60_bandstop[c]));
        EXPECT_EQ(t.notch50[c], SosFilterDesign{notch50});
        EXPECT_EQ(t.notch60[c], SosFilterDesign{notch60});
        // These expectations are recomputed by the design functions, so they check which order,
        // rate and band edges each table uses, not the coefficient values themselves.
        EXPECT_EQ(t.sos_mains50_bandstop[c], *design_bandstop_sos(4, 250, 49, 51));
        EXPECT_EQ(t.sos_mains60_bandstop[c], *design_bandstop_sos(4, 250, 59, 61));
        EXPECT_EQ(t.sos_eeg_bandpass[c], *design_bandpass_sos(4, 250, 2, 45));
        EXPECT_EQ(t.sos_impedance_bandpass[c], *design_bandpass_sos(4, 250, 30, 32));
        EXPECT_EQ(t.sos_lowpass[c], *design_lowpass_sos(4, 250, 30));
        EXPECT_EQ(t.sos_highpass[c], *design_highpass_sos(4, 250, 1));
        EXPECT_EQ(t.sos_alpha_bandpass[c], *design_bandpass_sos(4, 250, 8, 13));
        // At 250 Hz this equals the 50 Hz mains table. The two part at other rates, because this
        // one is not redesigned.
        EXPECT_EQ(t.sos_bandstop[c], *design_bandstop_sos(4, 250, 49, 51));
    }
}

TEST(DspChannelFilters, FreshTablesHoldThe250HzDesigns) {
    // No reset comes first: it would redesign the tables and hide the values they were created
    // with.
    const ChannelFilterSnapshot fresh = snapshot_channel_filters();
    EXPECT_EQ(fresh.noise_type, NoiseTypes::FIFTY_AND_SIXTY);
    expect_250_hz_tables(fresh);
}

TEST(DspChannelFilters, RedesignRoundTripRestoresTheConstants) {
    reset();
    std::vector<double> x = test_signal(100);
    // Leaves non-zero state in channel 5, so the zero-state checks after each redesign have
    // something to detect.
    ASSERT_TRUE(apply_eeg_filter(x, 5).ok());
    ASSERT_TRUE(set_env_noise_cfg(NoiseTypes::SIXTY, 500).ok());
    const ChannelFilterSnapshot at500 = snapshot_channel_filters();
    EXPECT_EQ(at500.noise_type, NoiseTypes::SIXTY);
    EXPECT_TRUE(same_coefficients(at500.eeg_bandpass[5], design_bandpass_section(500, 2, 45)));
    EXPECT_TRUE(zero_state(at500.eeg_bandpass[5]));
    EXPECT_EQ(at500.notch60[0], notch_coefficients(60, 500, 30));
    EXPECT_EQ(at500.sos_impedance_bandpass[31], *design_bandpass_sos(4, 500, 30, 32));
    // The tables of the fixed functions keep their 250 Hz designs.
    EXPECT_EQ(at500.sos_bandstop[0], *design_bandstop_sos(4, 250, 49, 51));
    EXPECT_EQ(at500.sos_lowpass[0], *design_lowpass_sos(4, 250, 30));

    ASSERT_TRUE(set_env_noise_cfg(NoiseTypes::FIFTY_AND_SIXTY, 250).ok());
    // The comparison is exact, so designing at 500 Hz and back must reproduce each coefficient to
    // the last bit, with the state cleared again.
    expect_250_hz_tables(snapshot_channel_filters());
}

TEST(DspChannelFilters, RefusedRateChangesNothing) {
    reset(NoiseTypes::FIFTY);
    std::vector<double> x = test_signal(50);
    // Channels 2 and 3 now carry state in the 50 Hz and impedance tables, so a refused call that
    // cleared anything there would be noticed.
    ASSERT_TRUE(remove_env_noise(x, 2).ok());
    ASSERT_TRUE(apply_impendance_filter(x, 3).ok());
    const ChannelFilterSnapshot before = snapshot_channel_filters();

    // The highest band edge is 61 Hz and must lie strictly below half the rate. 122 gives exactly
    // 61 and is refused; 110 gives 55, which still fits the 50 Hz band but not the 60 Hz one, so a
    // table-by-table update could stop halfway.
    const double refused[] = {122.0,  110.0, 0.0,
                              -250.0, kNaN,  std::numeric_limits<double>::infinity()};
    for (double fs : refused) {
        const Status status = set_env_noise_cfg(NoiseTypes::SIXTY, fs);
        ASSERT_FALSE(status.ok()) << fs;
        const ChannelFilterSnapshot after = snapshot_channel_filters();
        EXPECT_EQ(after.noise_type, NoiseTypes::FIFTY);
        for (std::size_t c = 0; c < kChannelCount; ++c) {
            // Comparing bytes covers the running state as well as the coefficients, which
            // same_coefficients would not.
            EXPECT_EQ(std::memcmp(&after.mains50_bandstop[c], &before.mains50_bandstop[c],
                                  sizeof(BandStopSection)),
                      0);
            EXPECT_EQ(std::memcmp(&after.impedance_bandpass[c], &before.impedance_bandpass[c],
                                  sizeof(BandPassSection)),
                      0);
            EXPECT_EQ(after.notch60[c], before.notch60[c]);
            EXPECT_EQ(after.sos_mains60_bandstop[c], before.sos_mains60_bandstop[c]);
            EXPECT_EQ(after.sos_eeg_bandpass[c], before.sos_eeg_bandpass[c]);
        }
    }
    EXPECT_EQ(set_env_noise_cfg(NoiseTypes::SIXTY, 110).error().message,
              "Digital filter critical frequencies must be 0 < Wn < fs/2 (fs=110.0 -> fs/2=55.0)");
    // Just above twice the highest band edge (61 Hz) is accepted.
    EXPECT_TRUE(set_env_noise_cfg(NoiseTypes::SIXTY, 122.5).ok());
}

TEST(DspChannelFilters, StreamingContinuesAcrossCallsPerChannel) {
    reset();
    const std::vector<double> x = test_signal(300);
    std::vector<double> whole = x;
    ASSERT_TRUE(apply_eeg_filter(whole, 3).ok());

    // Clears what the whole run left in channel 3, so the split run starts from the same zero
    // state.
    reset();
    std::vector<double> first(x.begin(), x.begin() + 120), second(x.begin() + 120, x.end());
    ASSERT_TRUE(apply_eeg_filter(first, 3).ok());
    const BandPassSection untouched = snapshot_channel_filters().eeg_bandpass[4];
    ASSERT_TRUE(apply_eeg_filter(second, 3).ok());
    first.insert(first.end(), second.begin(), second.end());
    // Exact equality is right here: the split run does the same arithmetic in the same order, with
    // only the saved state bridging samples 119 and 120.
    EXPECT_EQ(first, whole);
    EXPECT_TRUE(zero_state(untouched));
    EXPECT_TRUE(zero_state(snapshot_channel_filters().eeg_bandpass[4]));

    // An empty list changes nothing.
    const BandPassSection before = snapshot_channel_filters().eeg_bandpass[3];
    std::vector<double> empty;
    ASSERT_TRUE(apply_eeg_filter(empty, 3).ok());
    // The temporary snapshot lives until the end of the full expression, so the pointer into it
    // stays valid while memcmp reads.
    EXPECT_EQ(std::memcmp(&before, &snapshot_channel_filters().eeg_bandpass[3], sizeof before), 0);
}

TEST(DspChannelFilters, ChannelAbove31IsRefusedWithoutChange) {
    reset();
    std::vector<double> x = test_signal(40);
    // 31 is the last valid index. Filtering there puts non-zero state next to the end of the table
    // before the refused calls.
    ASSERT_TRUE(remove_env_noise(x, 31).ok());
    const ChannelFilterSnapshot before = snapshot_channel_filters();
    std::vector<double> data = test_signal(40), empty;
    const std::vector<double> original = data;
    EXPECT_FALSE(apply_eeg_filter(data, 32).ok());
    // The channel is checked even when there are no samples, so an empty list does not turn a bad
    // index into success.
    EXPECT_FALSE(apply_impendance_filter(empty, 32).ok());
    EXPECT_FALSE(remove_env_noise(data, 32).ok());
    EXPECT_EQ(remove_env_noise(empty, 1000).error().message,
              "channel index 1000 is out of range (0 to 31)");
    EXPECT_FALSE(remove_env_noise_notch(data, 32).ok());
    EXPECT_FALSE(remove_env_noise_sosfiltfilt(data, 32).ok());
    EXPECT_FALSE(apply_sos_table(SosTable::Lowpass, data, 32).ok());
    EXPECT_FALSE(filter_impedance_channel(std::vector<float>(10, 1.0f), 32).ok());
    EXPECT_EQ(data, original);
    const ChannelFilterSnapshot after = snapshot_channel_filters();
    EXPECT_EQ(std::memcmp(&after.mains50_bandstop, &before.mains50_bandstop,
                          sizeof before.mains50_bandstop),
              0);
    EXPECT_EQ(std::memcmp(&after.mains60_bandstop, &before.mains60_bandstop,
                          sizeof before.mains60_bandstop),
              0);
}

TEST(DspChannelFilters, BothMainsEqualFiftyThenSixty) {
    const std::vector<double> x = test_signal(400);
    reset(NoiseTypes::FIFTY_AND_SIXTY);
    std::vector<double> both = x;
    // Each mains frequency has its own table, so this one call advances two independent states, 50
    // Hz first and then 60 Hz.
    ASSERT_TRUE(remove_env_noise(both, 0).ok());
    const auto both_notch = remove_env_noise_notch(x, 0);
    const auto both_sos = remove_env_noise_sosfiltfilt(x, 7);

    reset(NoiseTypes::FIFTY);
    std::vector<double> stepwise = x;
    ASSERT_TRUE(remove_env_noise(stepwise, 0).ok());
    const auto fifty_notch = remove_env_noise_notch(x, 0);
    const auto fifty_sos = remove_env_noise_sosfiltfilt(x, 0);
    // The switch zeroes the state, so the 60 Hz pass starts fresh, just as it did in the combined
    // run. The order must stay 50 then 60, because rounding would differ the other way round and
    // the comparison is exact.
    ASSERT_TRUE(set_env_noise_cfg(NoiseTypes::SIXTY, 250).ok());
    ASSERT_TRUE(remove_env_noise(stepwise, 0).ok());
    EXPECT_EQ(stepwise, both);
    // Using another channel is harmless: the zero-phase filters carry nothing over between calls,
    // and all channels share the same design.
    EXPECT_EQ(*remove_env_noise_notch(*fifty_notch, 30), *both_notch);
    EXPECT_EQ(*remove_env_noise_sosfiltfilt(*fifty_sos, 30), *both_sos);
}

TEST(DspChannelFilters, ZeroPhaseLengthLimits) {
    reset();
    // The length must exceed 3 * (2 * sections + 1). One notch section gives 9, the two sections
    // of a fourth-order low-pass give 15, and the four of a fourth-order band-pass or band-stop
    // give 27; each pair of lines tests the limit and one sample more.
    EXPECT_FALSE(remove_env_noise_notch(std::vector<double>(9, 1.0), 0).ok());
    EXPECT_TRUE(remove_env_noise_notch(std::vector<double>(10, 1.0), 0).ok());
    EXPECT_FALSE(remove_env_noise_sosfiltfilt(std::vector<double>(27, 1.0), 0).ok());
    EXPECT_TRUE(remove_env_noise_sosfiltfilt(std::vector<double>(28, 1.0), 0).ok());
    EXPECT_FALSE(apply_sos_table(SosTable::Lowpass, std::vector<double>(15, 1.0), 0).ok());
    EXPECT_TRUE(apply_sos_table(SosTable::Lowpass, std::vector<double>(16, 1.0), 0).ok());
    EXPECT_FALSE(apply_sos_table(SosTable::AlphaBandpass, std::vector<double>(27, 1.0), 0).ok());
    EXPECT_TRUE(apply_sos_table(SosTable::AlphaBandpass, std::vector<double>(28, 1.0), 0).ok());
}

TEST(DspChannelFilters, ImpedanceChannelFilterSharesTheStreamingState) {
    reset(NoiseTypes::FIFTY_AND_SIXTY);
    std::vector<float> window(250);
    for (std::size_t i = 0; i < window.size(); ++i)
        window[i] = float(100 * std::sin(0.75 * i));
    const auto via_lead_off = filter_impedance_channel(window, 9);
    ASSERT_TRUE(via_lead_off.ok());

    // The first run advanced channel 9 in the mains and impedance tables, so without this the
    // second run would start from a different state.
    reset(NoiseTypes::FIFTY_AND_SIXTY);
    // Widening float to double is exact, so both routes filter identical inputs: mains removal
    // first, then the impedance band-pass.
    std::vector<double> expected(window.begin(), window.end());
    ASSERT_TRUE(remove_env_noise(expected, 9).ok());
    ASSERT_TRUE(apply_impendance_filter(expected, 9).ok());
    EXPECT_EQ(*via_lead_off, expected);
}

TEST(DspChannelFilters, ChannelFilterWidensAndKeepsState) {
    const std::vector<float> x{1.5f, -2.25f, 0.1f, 4.0f};
    BandStopSection section = design_bandstop_section(250, 49, 51);
    // Copied before any filtering, so both sections start equal. Stepping this one by hand must
    // give the same outputs and leave the same bytes of state.
    BandStopSection reference = section;
    const std::vector<double> y = apply_channel_filter(section, x);
    for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_EQ(y[i], reference.step(double(x[i])));
    EXPECT_EQ(std::memcmp(&section, &reference, sizeof section), 0);
}

// The non-waiting forms hand out what the in-place forms compute and continue the same state;
// while another thread holds a table they need they do nothing at all: no output, no state
// change. The other thread holds the tables from inside its own output.
TEST(DspChannelFilters, NonWaitingFiltersListOrDoNothing) {
    using TryFilter = std::optional<Status> (*)(std::span<const double>, std::size_t, SampleSink);
    using InPlace = Status (*)(std::span<double>, std::size_t);
    // Pairs each non-waiting filter with the in-place one it must agree with, and with the noise
    // setting that decides which mains tables are needed.
    struct Case {
        TryFilter try_filter;
        InPlace in_place;
        NoiseTypes noise;
    };
    const std::vector<double> x = test_signal(400);
    // Collects the output and checks that the sink receives indices 0, 1, 2 and so on without
    // gaps. An empty status means a table was busy; a present one is the real result, good or bad.
    auto listed = [](TryFilter filter, std::span<const double> samples, std::size_t channel) {
        std::vector<double> out;
        auto append = [&](std::size_t i, double y) {
            EXPECT_EQ(i, out.size());
            out.push_back(y);
        };
        const std::optional<Status> status = filter(samples, channel, SampleSink(append));
        return std::pair{status, out};
    };
    for (const Case c :
         {Case{try_apply_eeg_filter, apply_eeg_filter, NoiseTypes::FIFTY},
          Case{try_apply_impendance_filter, apply_impendance_filter, NoiseTypes::SIXTY},
          Case{try_remove_env_noise, remove_env_noise, NoiseTypes::FIFTY},
          Case{try_remove_env_noise, remove_env_noise, NoiseTypes::SIXTY},
          Case{try_remove_env_noise, remove_env_noise, NoiseTypes::FIFTY_AND_SIXTY}}) {
        reset(c.noise);
        std::vector<double> expected = x;
        ASSERT_TRUE(c.in_place(expected, 5).ok());
        // The in-place run moved channel 5 on, so the state is cleared before the non-waiting
        // calls repeat the same samples.
        reset(c.noise);

        std::atomic<bool> inside{false}, release{false};
        std::thread holder([&] {
            // Blocks on the first sample only, while the filter is still running and holding its
            // tables. It must announce itself before waiting, or both threads would wait for each
            // other.
            auto hold = [&](std::size_t i, double) {
                if (i != 0) return;
                inside = true;
                inside.notify_one();
                // Returns at once if the flag is already true, so a release that comes before this
                // wait is not lost.
                release.wait(false);
            };
            // The holder filters channel 0 while the refused call asks for channel 5: a table is
            // held as a whole, not per channel.
            EXPECT_TRUE(c.try_filter(x, 0, SampleSink(hold)).has_value());
        });
        inside.wait(false);
        const auto [refused, none] = listed(c.try_filter, x, 5);
        EXPECT_FALSE(refused.has_value());
        EXPECT_TRUE(none.empty());
        release = true;
        release.notify_one();
        // The holder must be finished before the next calls, which would otherwise find the tables
        // busy and return nothing.
        holder.join();

        // Two calls continue the state of channel 5 as one in-place call.
        auto [first, head] = listed(c.try_filter, std::span(x).first(150), 5);
        const auto [second, tail] = listed(c.try_filter, std::span(x).subspan(150), 5);
        ASSERT_TRUE(first.has_value() && first->ok() && second.has_value() && second->ok());
        head.insert(head.end(), tail.begin(), tail.end());
        EXPECT_EQ(head, expected);

        // A bad channel gives a present status holding an error, which keeps it distinct from the
        // empty result of a busy table.
        const auto [out_of_range, nothing] = listed(c.try_filter, x, 32);
        EXPECT_EQ(out_of_range->error().message, "channel index 32 is out of range (0 to 31)");
        EXPECT_TRUE(nothing.empty());
    }
    reset();
}

TEST(DspChannelFilters, RedesignIsAtomicForConcurrentReaders) {
    reset();
    const std::vector<double> x = test_signal(200);
    const std::vector<double> at250 = *apply_sos_table(SosTable::EegBandpass, x, 0);
    ASSERT_TRUE(set_env_noise_cfg(NoiseTypes::FIFTY, 500).ok());
    const std::vector<double> at500 = *apply_sos_table(SosTable::EegBandpass, x, 0);
    // If the two references were equal, the readers' check below could not tell one design from
    // the other.
    ASSERT_NE(at250, at500);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            // Even rounds design for 500 Hz and odd ones for 250, so every round changes the
            // tables and the last one, 199, ends at 250.
            ASSERT_TRUE(set_env_noise_cfg(NoiseTypes::FIFTY, i % 2 ? 250 : 500).ok());
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> mismatches{0};
    for (std::size_t r = 0; r < 3; ++r) {
        // The channel number is captured by value because the loop variable changes while the
        // threads run.
        readers.emplace_back([&, r] {
            while (!stop) {
                const auto y = apply_sos_table(SosTable::EegBandpass, x, r);
                // The output must match one reference completely. A design read halfway through an
                // update would mix coefficients of both rates and match neither.
                if (!y || (*y != at250 && *y != at500)) ++mismatches;
                std::vector<double> z = x;
                // Only success is checked here: a redesign may clear the streaming state between
                // or during rounds, so the output has no fixed expected value.
                if (!remove_env_noise(z, r).ok() || !apply_eeg_filter(z, r).ok()) ++mismatches;
            }
        });
    }
    writer.join();
    for (std::thread& t : readers)
        t.join();
    // Read after all threads have joined, so the count is final.
    EXPECT_EQ(mismatches, 0);
    reset();
}

}  // namespace
}  // namespace orvia::dsp
