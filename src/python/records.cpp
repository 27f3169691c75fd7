/*
 * Turns plain C++ records into Python classes. The two configuration records get a constructor,
 * which overlays the arguments given on the struct's own defaults, and editable fields. The scan
 * and device results get neither: their fields are read-only and their objects are made from C++
 * values. The records hold only values and no client or channel, and their classes are all marked
 * as working in a forked child.
 */
#include "python/records.hpp"

#include <fmt/format.h>

#include "python/bind.hpp"
#include "python/registry.hpp"

namespace orvia::python {
namespace {

// The config is default-constructed first, so each omitted argument falls back to the initializer
// in the struct. Passing only sample_rate=500.0 gives a rate of 500.0 with the stream type still
// "EEG" and 32 channels.
LslConfig make_lsl_config(Default<std::string> stream_name, Default<std::string> stream_type,
                          Default<std::uint32_t> channel_count, Default<double> sample_rate,
                          Default<std::string> source_id) {
    LslConfig config;
    config.stream_name = std::move(stream_name).value_or(config.stream_name);
    config.stream_type = std::move(stream_type).value_or(config.stream_type);
    // The argument is 32 bits wide and the field 64, so the fallback is a literal instead of the
    // field, which would have to be narrowed. It repeats the struct's default of 32, and the two
    // must be kept equal.
    config.channel_count = std::move(channel_count).value_or(32);
    config.sample_rate = std::move(sample_rate).value_or(config.sample_rate);
    config.source_id = std::move(source_id).value_or(config.source_id);
    return config;
}

// stream_name is a std::optional, not a Default, because being absent is a value of its own here:
// an empty optional is stored as it is and no default name replaces it. The other two arguments
// fall back to the struct's values, "Markers" and 5.0 seconds.
LslInletConfig make_lsl_inlet_config(std::optional<std::string> stream_name,
                                     Default<std::string> stream_type,
                                     Default<double> resolve_timeout) {
    LslInletConfig config;
    config.stream_name = std::move(stream_name);
    config.stream_type = std::move(stream_type).value_or(config.stream_type);
    config.resolve_timeout = std::move(resolve_timeout).value_or(config.resolve_timeout);
    return config;
}

}  // namespace

// The doubled braces are fmt's escape for literal ones. The placeholders are filled by position,
// so a new field needs its label and its argument at the same place in both lists.
std::string debug_text(const BLEDeviceInfo& info) {
    return fmt::format(
        "BLEDeviceInfo {{ manufacturer: {}, model: {}, serial: {}, hardware: {}, firmware: {} }}",
        debug_quote(info.manufacturer), debug_quote(info.model), debug_quote(info.serial),
        debug_quote(info.hardware), debug_quote(info.firmware));
}

// The signature spells out 32 and 250.0 but shows the text defaults as "...". It is only text
// beside the real defaults, so changing a number in the struct or in make_lsl_config means
// changing it here too.
PyTypeObject* class_LslConfig() {
    return define_class<LslConfig>([] {
        return ClassSpec<LslConfig>{
            .name = "builtins.LslConfig",
            .doc = "LSL流配置",
            .constructor = constructor<&make_lsl_config>(
                "LslConfig",
                "(stream_name=..., stream_type=..., channel_count=32, sample_rate=250.0, "
                "source_id=...)"),
            .fields =
                {
                    field<&LslConfig::stream_name>("stream_name", "流名称"),
                    field<&LslConfig::stream_type>("stream_type", "流类型（通常为\"EEG\"）"),
                    field<&LslConfig::channel_count>("channel_count", "通道数"),
                    field<&LslConfig::sample_rate>("sample_rate", "采样率"),
                    field<&LslConfig::source_id>("source_id", "源ID（唯一标识符）"),
                },
            .forked_child = ForkedChild::works,
        };
    });
}

// stream_name=None in the signature matches the optional argument, while stream_type=... stands
// for a default text that the signature does not show.
PyTypeObject* class_LslInletConfig() {
    return define_class<LslInletConfig>([] {
        return ClassSpec<LslInletConfig>{
            .name = "builtins.LslInletConfig",
            .doc = "LSL Inlet 配置",
            .constructor = constructor<&make_lsl_inlet_config>(
                "LslInletConfig", "(stream_name=None, stream_type=..., resolve_timeout=5.0)"),
            .fields =
                {
                    field<&LslInletConfig::stream_name>("stream_name",
                                                        "要监听的流名称（可选，为空则监听所有）"),
                    field<&LslInletConfig::stream_type>("stream_type",
                                                        "要监听的流类型（通常为 \"Markers\"）"),
                    field<&LslInletConfig::resolve_timeout>("resolve_timeout", "超时时间（秒）"),
                },
            .forked_child = ForkedChild::works,
        };
    });
}

// With no constructor listed, objects come from the C++ side. battery_level is a plain integer
// starting at 0, so a record whose maker leaves it unset reads as 0 in Python, not None.
PyTypeObject* class_ScanResult() {
    return define_class<ScanResult>([] {
        return ClassSpec<ScanResult>{
            .name = "builtins.ScanResult",
            .fields =
                {
                    readonly<&ScanResult::id>("id"),
                    readonly<&ScanResult::name>("name"),
                    readonly<&ScanResult::rssi>("rssi"),
                    readonly<&ScanResult::is_in_pairing_mode>("is_in_pairing_mode"),
                    readonly<&ScanResult::battery_level>("battery_level"),
                },
            .forked_child = ForkedChild::works,
        };
    });
}

// Exposes the same five fields that debug_text prints; a field added to the struct has to be added
// in both places.
PyTypeObject* class_BLEDeviceInfo() {
    return define_class<BLEDeviceInfo>([] {
        return ClassSpec<BLEDeviceInfo>{
            .name = "builtins.BLEDeviceInfo",
            .fields =
                {
                    readonly<&BLEDeviceInfo::manufacturer>("manufacturer"),
                    readonly<&BLEDeviceInfo::model>("model"),
                    readonly<&BLEDeviceInfo::serial>("serial"),
                    readonly<&BLEDeviceInfo::hardware>("hardware"),
                    readonly<&BLEDeviceInfo::firmware>("firmware"),
                },
            .forked_child = ForkedChild::works,
        };
    });
}

// addr is exposed as text and port as a 16-bit integer, the same types that the PyTcpClient
// constructor takes.
PyTypeObject* class_MdnsScanResult() {
    return define_class<MdnsScanResult>([] {
        return ClassSpec<MdnsScanResult>{
            .name = "builtins.MdnsScanResult",
            .fields =
                {
                    readonly<&MdnsScanResult::fullname>("fullname"),
                    readonly<&MdnsScanResult::hostname>("hostname"),
                    readonly<&MdnsScanResult::addr>("addr"),
                    readonly<&MdnsScanResult::port>("port"),
                    readonly<&MdnsScanResult::sn>("sn"),
                    readonly<&MdnsScanResult::model>("model"),
                },
            .forked_child = ForkedChild::works,
        };
    });
}

}  // namespace orvia::python
