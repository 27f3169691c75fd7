// Python filter classes: the sample-by-sample Butterworth sections (LowPassFilter,
// HighPassFilter, BandPassFilter, BandStopFilter) and the zero-phase NotchFilter and SosFilter.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "dsp/butterworth_sections.hpp"
#include "dsp/sos.hpp"
#include "python/bind.hpp"
#include "python/dsp_signal.hpp"
#include "python/registry.hpp"

namespace orvia::python {
namespace {

// ---- sample-by-sample sections ----------------------------------------------------------------

template <class Section>
double apply_step(Section& self, double input) {
    return self.step(input);
}

// The floats of the list are made as the outputs come, overlapping the section's recurrence.
template <class Section>
Ref filter_samples(Section& self, const SignalView& iter) {
    return filtered_list(iter.samples().size(),
                         [&](auto& out) { dsp::run_each(iter.samples(), out, self); });
}

// Every field of the section as a read-only float attribute, in declaration order.
template <class Section>
std::vector<PyGetSetDef> section_attributes() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::vector<PyGetSetDef>{
            readonly<Section::fields[I].member>(Section::fields[I].name.data()).attribute...};
    }(std::make_index_sequence<Section::fields.size()>{});
}

// A filter is made again in each process that uses it: a section's state is the history of the
// stream it filters.
constexpr const char* kStreamingRefusal =
    "it holds streaming state; make a new filter in the worker process";
constexpr const char* kRefusal = "make a new filter in the worker process";

template <class Section>
ClassSpec<Section> section_class(const char* qualified_name, const char* class_name,
                                 Constructor constructor) {
    return ClassSpec<Section>{
        .name = qualified_name,
        .constructor = constructor,
        .methods =
            {
                method<&apply_step<Section>>(class_name, "apply", "($self, input)"),
                method<&filter_samples<Section>>(class_name, "filter", "($self, iter)"),
            },
        .properties = section_attributes<Section>(),
        .pickle_refusal = kStreamingRefusal,
        .forked_child = ForkedChild::works,
    };
}

// Designs that cannot work (a rate that is not a positive number, an edge outside (0, fs/2))
// would give non-finite or unstable sections: they are refused, naming the argument.
void require_edges(double fs, std::initializer_list<std::pair<const char*, double>> edges) {
    require_in_range(std::isfinite(fs) && fs > 0, "fs", fs, "finite, fs > 0");
    for (const auto& [name, edge] : edges) {
        require_in_range(edge > 0 && edge < fs / 2, name, edge,
                         fmt::format("0 < {} < fs/2 = {}", name, fs / 2));
    }
}

dsp::LowPassSection new_low_pass(double fs, double fl) {
    require_edges(fs, {{"fl", fl}});
    return dsp::design_lowpass_section(fs, fl);
}
dsp::HighPassSection new_high_pass(double fs, double fu) {
    require_edges(fs, {{"fu", fu}});
    return dsp::design_highpass_section(fs, fu);
}
// The edge order is checked first, with its own refusal.
dsp::BandPassSection new_band_pass(double fs, double fl, double fu) {
    auto section = accepted(dsp::make_bandpass_section(fs, fl, fu), "fl");
    require_edges(fs, {{"fl", fl}, {"fu", fu}});
    return section;
}
dsp::BandStopSection new_band_stop(double fs, double fl, double fu) {
    auto section = accepted(dsp::make_bandstop_section(fs, fl, fu), "fl");
    require_edges(fs, {{"fl", fl}, {"fu", fu}});
    return section;
}

// ---- zero-phase section lists -----------------------------------------------------------------

struct NotchFilterState {
    dsp::SosFilterDesign sections;
};

struct SosFilterState {
    dsp::SosFilterDesign sections;
};

// A signal not longer than the odd extension is refused by the filter.
Signal zero_phase(const dsp::SosFilterDesign& sections, const Signal& signal) {
    return {accepted(dsp::zero_phase_filter(sections, signal.values), "signal")};
}

NotchFilterState new_notch(double f0, double fs, double quality) {
    require_edges(fs, {{"f0", f0}});
    require_in_range(std::isfinite(quality) && quality > 0, "quality", quality,
                     "finite, quality > 0");
    return {dsp::notch_coefficients(f0, fs, quality)};
}

Signal apply_notch(const NotchFilterState& self, Signal signal) {
    return zero_phase(self.sections, signal);
}

Signal apply_sos(const SosFilterState& self, Signal signal) {
    return zero_phase(self.sections, signal);
}

using Edges = std::initializer_list<std::pair<const char*, double>>;

// The argument a refused design is about: the order, then the rate, then the first edge outside
// (0, fs/2), then the lower edge of edges out of order; none when the arguments are fine.
const char* refused_design_argument(std::uint32_t order, double fs, Edges edges) {
    if (order > dsp::kMaxButterworthOrder) return "order";
    if (!(std::isfinite(fs) && fs > 0)) return "fs";
    for (const auto& [name, edge] : edges) {
        if (!(edge > 0 && edge < fs / 2)) return name;
    }
    if (edges.size() == 2 && !(edges.begin()[0].second < edges.begin()[1].second)) {
        return edges.begin()->first;
    }
    return nullptr;
}

// A refusal caused by an argument is a ValueError for it; any other is a fault of the design.
SosFilterState designed_filter(Result<dsp::SosFilterDesign> design, std::uint32_t order, double fs,
                               Edges edges) {
    if (design) return {std::move(*design)};
    const char* argument = refused_design_argument(order, fs, edges);
    if (argument == nullptr) fault(design.error().message);
    raise_bad_value(argument, design.error().message);
}

SosFilterState create_low_pass(std::uint32_t order, double fs, double lowcut) {
    return designed_filter(dsp::design_lowpass_sos(order, fs, lowcut), order, fs,
                           {{"lowcut", lowcut}});
}
SosFilterState create_high_pass(std::uint32_t order, double fs, double highcut) {
    return designed_filter(dsp::design_highpass_sos(order, fs, highcut), order, fs,
                           {{"highcut", highcut}});
}
SosFilterState create_band_pass(std::uint32_t order, double fs, double lowcut, double highcut) {
    return designed_filter(dsp::design_bandpass_sos(order, fs, lowcut, highcut), order, fs,
                           {{"lowcut", lowcut}, {"highcut", highcut}});
}
SosFilterState create_band_stop(std::uint32_t order, double fs, double lowcut, double highcut) {
    return designed_filter(dsp::design_bandstop_sos(order, fs, lowcut, highcut), order, fs,
                           {{"lowcut", lowcut}, {"highcut", highcut}});
}

}  // namespace

PyTypeObject* class_LowPassFilter() {
    return define_class<dsp::LowPassSection>([] {
        return section_class<dsp::LowPassSection>(
            "builtins.LowPassFilter", "LowPassFilter",
            constructor<&new_low_pass>("LowPassFilter", "(fs, fl)"));
    });
}

PyTypeObject* class_HighPassFilter() {
    return define_class<dsp::HighPassSection>([] {
        return section_class<dsp::HighPassSection>(
            "builtins.HighPassFilter", "HighPassFilter",
            constructor<&new_high_pass>("HighPassFilter", "(fs, fu)"));
    });
}

PyTypeObject* class_BandPassFilter() {
    return define_class<dsp::BandPassSection>([] {
        return section_class<dsp::BandPassSection>(
            "builtins.BandPassFilter", "BandPassFilter",
            constructor<&new_band_pass>("BandPassFilter", "(fs, fl, fu)"));
    });
}

PyTypeObject* class_BandStopFilter() {
    return define_class<dsp::BandStopSection>([] {
        return section_class<dsp::BandStopSection>(
            "builtins.BandStopFilter", "BandStopFilter",
            constructor<&new_band_stop>("BandStopFilter", "(fs, fl, fu)"));
    });
}

PyTypeObject* class_NotchFilter() {
    return define_class<NotchFilterState>([] {
        return ClassSpec<NotchFilterState>{
            .name = "orvia_sdk._orvia_sdk.NotchFilter",
            .constructor = constructor<&new_notch>("NotchFilter", "(f0, fs, quality)"),
            .methods = {method<&apply_notch>("NotchFilter", "apply", "($self, signal)")},
            .pickle_refusal = kRefusal,
            .forked_child = ForkedChild::works,
        };
    });
}

PyTypeObject* class_SosFilter() {
    return define_class<SosFilterState>([] {
        return ClassSpec<SosFilterState>{
            .name = "orvia_sdk._orvia_sdk.SosFilter",
            .methods =
                {
                    method<&apply_sos>("SosFilter", "apply", "($self, signal)"),
                    static_method<&create_low_pass, ForkedChild::works>(
                        "SosFilter", "create_low_pass", "(order, fs, lowcut)"),
                    static_method<&create_high_pass, ForkedChild::works>(
                        "SosFilter", "create_high_pass", "(order, fs, highcut)"),
                    static_method<&create_band_pass, ForkedChild::works>(
                        "SosFilter", "create_band_pass", "(order, fs, lowcut, highcut)"),
                    static_method<&create_band_stop, ForkedChild::works>(
                        "SosFilter", "create_band_stop", "(order, fs, lowcut, highcut)"),
                },
            .pickle_refusal = kRefusal,
            .forked_child = ForkedChild::works,
        };
    });
}

}  // namespace orvia::python
