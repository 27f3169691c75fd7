// Per-channel filters of the 32 EEG channels, kept in process-wide tables created on first use
// with their 250 Hz designs:
// - streaming sections whose state carries over from one call to the next (EEG 2-45 Hz,
//   impedance 30-32 Hz, mains band-stops 49-51 Hz and 59-61 Hz), shared with the lead-off path;
// - section lists run zero-phase without kept state (mains notches, order-4 mains band-stops and
//   the order-4 low-pass, high-pass, band-pass and band-stop tables).
// `NOISE_TYPE` selects the mains filters. Locks are always taken in one order: `NOISE_TYPE`
// first, then a 50 Hz table before a 60 Hz table.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "dsp/butterworth_sections.hpp"
#include "dsp/noise_types.hpp"
#include "dsp/sos.hpp"

namespace orvia::dsp {

inline constexpr std::size_t kChannelCount = 32;

// --- Streaming filters: each call continues the channel's stored state. -------------------
// A channel above 31 is refused before any sample is processed, with no state change.

// `EEG_BANDPASS_FILTERS` (2-45 Hz), in place.
Status apply_eeg_filter(std::span<double> samples, std::size_t channel);
// `IMPEDANCE_BANDPASS_FILTERS` (30-32 Hz), in place.
Status apply_impendance_filter(std::span<double> samples, std::size_t channel);
// The mains band-stop sections chosen by `NOISE_TYPE` (50 Hz before 60 Hz), in place.
Status remove_env_noise(std::span<double> samples, std::size_t channel);

// Where the streaming filters below hand output i as soon as it is made (see `run_each`).
class SampleSink {
public:
    template <class Out>
    explicit SampleSink(Out& out)
        : out_(&out),
          put_([](void* o, std::size_t i, double y) { (*static_cast<Out*>(o))(i, y); }) {}
    void operator()(std::size_t i, double y) const { put_(out_, i, y); }

private:
    void* out_;
    void (*put_)(void*, std::size_t, double);
};

// The same three filters reading `samples` and handing every output to `out`, when the tables
// they need are free at once; nothing (no call of `out`, no state change) when another thread
// holds one of them. Made for a caller that must not wait.
std::optional<Status> try_apply_eeg_filter(std::span<const double> samples, std::size_t channel,
                                           SampleSink out);
std::optional<Status> try_apply_impendance_filter(std::span<const double> samples,
                                                  std::size_t channel, SampleSink out);
std::optional<Status> try_remove_env_noise(std::span<const double> samples, std::size_t channel,
                                           SampleSink out);

// The band-stop step over f32 samples widened to f64; the section keeps the final state.
std::vector<double> apply_channel_filter(BandStopSection& section, std::span<const float> samples);

// The lead-off path's filtering of one channel's window: mains removal with the streaming
// band-stops chosen by `NOISE_TYPE` (under its read lock), then the impedance band-pass, each
// continuing the channel's stored state, the same state as `remove_env_noise` and
// `apply_impendance_filter`.
Result<std::vector<double>> filter_impedance_channel(std::span<const float> samples,
                                                     std::size_t channel);

// --- Zero-phase filters: results depend only on the data and the current designs. -----------
// Refused for a channel above 31 and for data not longer than the odd extension.

Result<std::vector<double>> remove_env_noise_notch(std::span<const double> samples,
                                                   std::size_t channel);
Result<std::vector<double>> remove_env_noise_sosfiltfilt(std::span<const double> samples,
                                                         std::size_t channel);

enum class SosTable {
    Lowpass,            // `SOS_LOWPASS`: 30 Hz
    Highpass,           // `SOS_HIGHPASS`: 1 Hz
    AlphaBandpass,      // `SOS_ALPHA_BANDPASS`: 8-13 Hz
    Bandstop,           // `SOS_BANDSTOP`: 49-51 Hz, never redesigned
    EegBandpass,        // `SOS_EEG_BANDPASS`: 2-45 Hz
    ImpedanceBandpass,  // `SOS_IMPEDANCE_BANDPASS`: 30-32 Hz
};

Result<std::vector<double>> apply_sos_table(SosTable table, std::span<const double> samples,
                                            std::size_t channel);

// --- Configuration. ------------------------------------------------------------------------

// Stores the noise type and redesigns, for `fs`, the notch, mains, EEG and impedance tables
// (every section restarts from zero state). Every design is made before anything changes: an
// `fs` that some design refuses (not finite, or not above twice the highest band edge) is
// reported and leaves the noise type and all tables as they were.
Status set_env_noise_cfg(NoiseTypes noise_type, double fs);

// --- Inspection. ---------------------------------------------------------------------------

template <class T>
using PerChannel = std::array<T, kChannelCount>;

// A consistent copy of every table, read under all locks in their order.
struct ChannelFilterSnapshot {
    NoiseTypes noise_type;
    PerChannel<SosFilterDesign> notch50, notch60;
    PerChannel<BandStopSection> mains50_bandstop, mains60_bandstop;
    PerChannel<SosFilterDesign> sos_mains50_bandstop, sos_mains60_bandstop;
    PerChannel<BandPassSection> eeg_bandpass, impedance_bandpass;
    PerChannel<SosFilterDesign> sos_eeg_bandpass, sos_impedance_bandpass;
    PerChannel<SosFilterDesign> sos_lowpass, sos_highpass, sos_alpha_bandpass, sos_bandstop;
};

ChannelFilterSnapshot snapshot_channel_filters();

}  // namespace orvia::dsp
