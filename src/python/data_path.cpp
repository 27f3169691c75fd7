// The data functions of the module: buffer sizes, polled buffers, block conversion, and the LSL
// outlet of the EEG stream.
#include "python/data_path.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "data/afe.hpp"
#include "data/config.hpp"
#include "data/eeg_stream.hpp"
#include "data/imu.hpp"
#include "data/leadoff.hpp"
#include "data/polled_buffers.hpp"
#include "lsl/liblsl.hpp"
#include "lsl/outlet.hpp"
#include "python/bind.hpp"
#include "python/enums.hpp"
#include "python/records.hpp"
#include "python/registry.hpp"

namespace orvia::python {
namespace {

// The entries of sys.path: installed packages that may bundle liblsl live in one of them.
std::vector<std::string> python_path_dirs() {
    std::vector<std::string> dirs;
    PyObject* path = PySys_GetObject("path");  // borrowed
    if (path == nullptr || !PyList_Check(path)) return dirs;
    for (Py_ssize_t i = 0; i < PyList_Size(path); ++i) {
        PyObject* item = PyList_GetItem(path, i);
        Py_ssize_t size = 0;
        const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
        if (text == nullptr) {
            PyErr_Clear();
            continue;
        }
        dirs.emplace_back(text, static_cast<std::size_t>(size));
    }
    return dirs;
}

lsl::LslSettings settings_of(const LslConfig& config) {
    return {config.stream_name, config.stream_type,
            static_cast<std::int32_t>(std::min<std::uint64_t>(config.channel_count, INT32_MAX)),
            config.sample_rate, config.source_id};
}

}  // namespace

void install_data_path() {
    lsl::set_search_dirs(python_path_dirs());
}

// Every function that takes a lock of the data paths releases the interpreter lock meanwhile: a
// feeding thread may hold that lock while it waits for the interpreter lock (log records).

Status set_cfg(std::size_t eeg_buffer_len, std::size_t imu_buffer_len, std::size_t imp_win_len) {
    return without_gil([&] { return data::set_cfg(eeg_buffer_len, imu_buffer_len, imp_win_len); });
}

void clear_eeg_buffer() {
    without_gil([] { data::clear_eeg_buffer(); });
}

void clear_imu_buffer() {
    without_gil([] { data::clear_imu_buffer(); });
}

void clear_imp_eeg_buffers() {
    without_gil([] { data::clear_leadoff_windows(); });
}

data::FloatRows get_eeg_buffer(std::size_t take, bool clean) {
    return without_gil([&] { return data::get_eeg_buffer(take, clean); });
}

data::FloatRows get_imu_buffer(std::size_t take, bool clean) {
    return without_gil([&] { return data::get_imu_buffer(take, clean); });
}

std::vector<float> parse_eeg_data(std::vector<std::uint8_t> data,
                                  EnumArg<PyEnum::EegSignalGain> gain) {
    return data::convert_afe_block(data, gain.value);
}

ORVIA_EXPORT_FUNCTION(set_cfg, "(eeg_buffer_len, imu_buffer_len, imp_win_len)")
ORVIA_EXPORT_FUNCTION(clear_eeg_buffer, "()")
ORVIA_EXPORT_FUNCTION(clear_imu_buffer, "()")
ORVIA_EXPORT_FUNCTION(clear_imp_eeg_buffers, "()")
ORVIA_EXPORT_FUNCTION(get_eeg_buffer, "(take, clean)")
ORVIA_EXPORT_FUNCTION(get_imu_buffer, "(take, clean)")
ORVIA_EXPORT_THREAD_FREE_FUNCTION(parse_eeg_data, "(data, gain)")

// Makes an LSL outlet of `config` (defaults when None) that the EEG stream feeds from its next
// batch on; replaces the outlet held before. A stream whose rows the EEG path cannot fill, or
// whose rate resolvers cannot read, is refused.
Status start_lsl_outlet(std::optional<PyObject*> config) {
    const LslConfig values = config ? *SharedBorrow<LslConfig>(*config, "config") : LslConfig{};
    if (values.channel_count != data::AFE_CHANNELS) {
        raise_out_of_range("config.channel_count", fmt::format("{}", values.channel_count),
                           fmt::format("exactly {}, the values of one EEG row",
                                       data::AFE_CHANNELS));
    }
    require_in_range(std::isfinite(values.sample_rate) && values.sample_rate >= 0,
                     "config.sample_rate", values.sample_rate, "finite, sample_rate >= 0");
    const lsl::LslSettings settings = settings_of(values);
    auto started = without_gil([&] { return lsl::start_lsl_outlet(settings); });
    if (!started) return Error{"Failed to start LSL outlet: " + started.error().message};
    return {};
}

// Drops the held LSL outlet, if any, and stops the worker that fed it.
void stop_lsl_outlet() {
    without_gil([] { data::stop_lsl_outlet_and_worker(); });
}

ORVIA_EXPORT_FUNCTION(start_lsl_outlet, "(config=None)")
ORVIA_EXPORT_FUNCTION(stop_lsl_outlet, "()")

}  // namespace orvia::python
