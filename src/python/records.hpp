// Record classes: configuration records that Python makes and edits, and read-only results that
// the module builds (BLE scan results, BLE device information, mDNS scan results). The structs are
// plain C++; `make_instance(record)` (bind.hpp) turns a result into its Python object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvia::python {

struct LslConfig {
    std::string stream_name = "Veldran-EEG-32Ch";
    std::string stream_type = "EEG";
    std::uint64_t channel_count = 32;
    double sample_rate = 250.0;
    std::string source_id = "veldran-eeg-32ch-001";
};

struct LslInletConfig {
    std::optional<std::string> stream_name;
    std::string stream_type = "Markers";
    double resolve_timeout = 5.0;
};

struct ScanResult {
    std::string id;
    std::string name;
    std::int16_t rssi = 0;
    bool is_in_pairing_mode = false;
    std::uint8_t battery_level = 0;
};

struct BLEDeviceInfo {
    std::string manufacturer;
    std::string model;
    std::string serial;
    std::string hardware;
    std::string firmware;
};

// The text form used in log lines:
// BLEDeviceInfo { manufacturer: "...", model: "...", serial: "...", hardware: "...", firmware:
// "..." }
std::string debug_text(const BLEDeviceInfo& info);

struct MdnsScanResult {
    std::string fullname;
    std::string hostname;
    std::string addr;
    std::uint16_t port = 0;
    std::string sn;
    std::string model;
};

}  // namespace orvia::python
