// Python functions of the per-channel filters, mains-noise removal and the spectrum. Data is
// converted first; the filtering runs without the interpreter lock (the tables have their own
// locks), but for the streaming filters whose tables are free at once, which make their list as
// they filter; a channel out of range raises ArgumentRangeError at both ends, a refusal of input
// too short and a sample rate that cannot work ValueError for the argument.
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "dsp/channel_filters.hpp"
#include "dsp/fft.hpp"
#include "python/bind.hpp"
#include "python/dsp_signal.hpp"
#include "python/enums.hpp"
#include "python/registry.hpp"

namespace orvia::python {
namespace {

// A channel index; the filter core refuses one above 31.
struct Channel {
    std::size_t index;
};

}  // namespace

// An int that no index holds (a negative one, one beyond 64 bits) names the channels' range too.
template <>
struct Converter<Channel> {
    static Channel from(PyObject* object, const char* arg) {
        return {unsigned_from_python(object, arg, std::numeric_limits<std::size_t>::max(),
                                     dsp::kChannelCount - 1)};
    }
};

namespace {

using Samples = Signal;

// The filter core refuses a channel above 31 first, in the core's words but with the class of a
// negative one, then data too short for a zero-phase run.
template <class T>
T accepted_for(Result<T> result, std::size_t channel) {
    if (!result && channel >= dsp::kChannelCount) {
        raise_argument_range("channel", result.error().message);
    }
    return accepted(std::move(result), "data");
}

template <class Filter>
Samples filter_in_place(Filter filter, Samples data, std::size_t channel) {
    const Status status =
        without_gil([&] { return filter(std::span<double>(data.values), channel); });
    accepted_for(status, channel);
    return data;
}

// A streaming filter whose tables are free at once runs while its list of results is made, the
// recurrences overlapping the making of the floats; when another thread holds a table the
// samples are filtered in place without the interpreter lock, then listed.
template <class TryFilter, class Filter>
Ref filter_streaming(TryFilter try_filter, Filter filter, const SignalView& data,
                     std::size_t channel) {
    std::optional<Status> status;
    Ref list = filtered_list(data.samples().size(), [&](auto& out) {
        status = try_filter(data.samples(), channel, dsp::SampleSink(out));
    });
    if (!status) return Converter<Signal>::to(filter_in_place(filter, data.copy(), channel));
    accepted_for(*status, channel);
    return list;
}

template <class Filter>
Samples filter_copy(Filter filter, const Samples& data, std::size_t channel) {
    return {accepted_for(without_gil([&] { return filter(data.values, channel); }), channel)};
}

// The zero-phase filter of one fixed section table.
template <dsp::SosTable table>
Samples filter_sos_table(Samples data, Channel channel) {
    return filter_copy([](std::span<const double> samples,
                          std::size_t c) { return dsp::apply_sos_table(table, samples, c); },
                       data, channel.index);
}

// Every redesigned table needs its highest band edge (61 Hz) below half the rate.
constexpr double kLowestNoiseRate = 122.0;

}  // namespace

void set_env_noise_cfg(EnumArg<PyEnum::NoiseTypes> noise_type, double fs) {
    require_in_range(std::isfinite(fs) && fs > kLowestNoiseRate, "fs", fs,
                     "finite, fs > 122, twice the highest mains band edge");
    const auto type = static_cast<dsp::NoiseTypes>(noise_type.value);
    accepted(without_gil([&] { return dsp::set_env_noise_cfg(type, fs); }), "fs");
}
ORVIA_EXPORT_THREAD_FREE_FUNCTION(set_env_noise_cfg, "(noise_type, fs)")

Ref remove_env_noise(const SignalView& data, Channel channel) {
    return filter_streaming(dsp::try_remove_env_noise, dsp::remove_env_noise, data, channel.index);
}
ORVIA_EXPORT_THREAD_FREE_FUNCTION(remove_env_noise, "(data, channel)")

Samples remove_env_noise_notch(Samples data, Channel channel) {
    return filter_copy(dsp::remove_env_noise_notch, data, channel.index);
}
ORVIA_EXPORT_THREAD_FREE_FUNCTION(remove_env_noise_notch, "(data, channel)")

Samples remove_env_noise_sosfiltfilt(Samples data, Channel channel) {
    return filter_copy(dsp::remove_env_noise_sosfiltfilt, data, channel.index);
}
ORVIA_EXPORT_THREAD_FREE_FUNCTION(remove_env_noise_sosfiltfilt, "(data, channel)")

Ref calculate_fft_data(const SignalView& data, double fs) {
    require_in_range(std::isfinite(fs) && fs > 0, "fs", fs, "finite, fs > 0");
    const dsp::Spectrum spectrum =
        without_gil([&] { return dsp::calculate_fft_data(data.samples(), fs); });
    Ref frequencies = Converter<Signal>::to(spectrum.frequencies);
    Ref amplitudes = Converter<Signal>::to(spectrum.amplitudes);
    return check(PyTuple_Pack(2, frequencies.get(), amplitudes.get()));
}
ORVIA_EXPORT_THREAD_FREE_FUNCTION(calculate_fft_data, "(data, fs)")

Ref apply_impendance_filter(const SignalView& data, Channel channel) {
    return filter_streaming(dsp::try_apply_impendance_filter, dsp::apply_impendance_filter, data,
                            channel.index);
}
ORVIA_EXPORT_THREAD_FREE_FUNCTION(apply_impendance_filter, "(data, channel)")

constexpr auto& apply_impendance_sosfiltfilt = filter_sos_table<dsp::SosTable::ImpedanceBandpass>;
ORVIA_EXPORT_THREAD_FREE_FUNCTION(apply_impendance_sosfiltfilt, "(data, channel)")

Ref apply_eeg_filter(const SignalView& data, Channel channel) {
    return filter_streaming(dsp::try_apply_eeg_filter, dsp::apply_eeg_filter, data, channel.index);
}
ORVIA_EXPORT_THREAD_FREE_FUNCTION(apply_eeg_filter, "(data, channel)")

constexpr auto& apply_eeg_sosfiltfilt = filter_sos_table<dsp::SosTable::EegBandpass>;
ORVIA_EXPORT_THREAD_FREE_FUNCTION(apply_eeg_sosfiltfilt, "(data, channel)")

constexpr auto& apply_lowpass_filter = filter_sos_table<dsp::SosTable::Lowpass>;
ORVIA_EXPORT_THREAD_FREE_FUNCTION(apply_lowpass_filter, "(data, channel)")

constexpr auto& apply_highpass_filter = filter_sos_table<dsp::SosTable::Highpass>;
ORVIA_EXPORT_THREAD_FREE_FUNCTION(apply_highpass_filter, "(data, channel)")

constexpr auto& apply_bandpass_filter = filter_sos_table<dsp::SosTable::AlphaBandpass>;
ORVIA_EXPORT_THREAD_FREE_FUNCTION(apply_bandpass_filter, "(data, channel)")

constexpr auto& apply_bandstop_filter = filter_sos_table<dsp::SosTable::Bandstop>;
ORVIA_EXPORT_THREAD_FREE_FUNCTION(apply_bandstop_filter, "(data, channel)")

}  // namespace orvia::python
