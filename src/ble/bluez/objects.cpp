/*
 * Copies BlueZ property maps into plain records and parses the text forms of addresses, UUIDs and
 * flags found in them. The update overloads look up properties by name through the take helpers,
 * which write a field only when the property is present with the expected type. The same functions
 * therefore serve both a full first map and a later partial change, since an absent property
 * leaves its field as it was. Collections that do arrive replace the old ones whole.
 */
#include "ble/bluez/objects.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace orvia::ble::bluez {
namespace {

// The type is tested first because get throws on a mismatch; a property of another type thus reads
// the same as an absent one.
template <class T>
std::optional<T> value_of(const PropertyMap& changed, const char* name) {
    const auto it = changed.find(name);
    if (it == changed.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
    return it->second.get<T>();
}

template <class T>
void take(const PropertyMap& changed, const char* name, T& field) {
    if (auto value = value_of<T>(changed, name)) field = std::move(*value);
}

// Overload resolution prefers this form for optional fields, so T is the inner type that the
// variant must hold, not the std::optional around it.
template <class T>
void take(const PropertyMap& changed, const char* name, std::optional<T>& field) {
    if (auto value = value_of<T>(changed, name)) field = std::move(*value);
}

void take_path(const PropertyMap& changed, const char* name, std::string& field) {
    // Object paths have a D-Bus type of their own ("o"), so asking for std::string would find
    // nothing.
    if (auto value = value_of<sdbus::ObjectPath>(changed, name)) field = std::move(*value);
}

void take_uuid(const PropertyMap& changed, std::optional<Uuid>& field) {
    // Text that doesn't parse empties the field instead of leaving the earlier UUID.
    if (auto text = value_of<std::string>(changed, "UUID")) field = Uuid::from_hyphenated(*text);
}

std::vector<Uuid> uuids_of(const std::vector<std::string>& texts) {
    std::vector<Uuid> out;
    for (const auto& text : texts) {
        // Texts that don't parse are left out, so the result may be shorter than the input.
        if (auto uuid = Uuid::from_hyphenated(text)) out.push_back(*uuid);
    }
    return out;
}

// Variants holding byte arrays ("ay"), keyed as BlueZ keys them.
template <class Key>
std::map<Key, Bytes> byte_map(const std::map<Key, sdbus::Variant>& in) {
    std::map<Key, Bytes> out;
    for (const auto& [key, value] : in) {
        // An entry holding something other than bytes is skipped without losing the rest of the
        // map.
        if (value.template containsValueOfType<Bytes>()) out.emplace(key, value.template get<Bytes>());
    }
    return out;
}

}  // namespace

std::optional<BdAddr> parse_address(const std::string& text) {
    // Six pairs of digits and five colons make 17 characters, which also keeps every index below
    // in range.
    if (text.size() != 17) return std::nullopt;
    BdAddr address;
    for (std::size_t i = 0; i < 6; ++i) {
        // Pair i starts at i * 3 with its colon just before it: for i = 1 the colon is at 2 and
        // the digits at 3 and 4.
        if (i > 0 && text[i * 3 - 1] != ':') return std::nullopt;
        unsigned value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = text[i * 3 + j];
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
            // The first digit is the high half: "A0" gives 10 * 16 + 0 = 160. The leftmost pair
            // goes into bytes[0].
            value = value * 16 + digit;
        }
        address.bytes[i] = static_cast<std::uint8_t>(value);
    }
    return address;
}

std::optional<std::uint8_t> battery_percentage(const PropertyMap& properties) {
    return value_of<std::uint8_t>(properties, "Percentage");
}

std::uint8_t properties_from_flags(const std::vector<std::string>& flags) {
    static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 8> kBits{{
        {"broadcast", props::kBroadcast},
        {"read", props::kRead},
        {"write-without-response", props::kWriteWithoutResponse},
        {"write", props::kWrite},
        {"notify", props::kNotify},
        {"indicate", props::kIndicate},
        {"authenticated-signed-writes", props::kAuthenticatedSignedWrites},
        {"extended-properties", props::kExtendedProperties},
    }};
    std::uint8_t bits = 0;
    for (const auto& flag : flags) {
        for (const auto& [name, bit] : kBits) {
            // Flags combine by OR, so {"read", "notify"} gives kRead | kNotify and a repeated flag
            // changes nothing. Flags outside the table, such as "encrypt-read", add no bit.
            if (flag == name) bits |= bit;
        }
    }
    return bits;
}

void update(AdapterRecord& record, const PropertyMap& changed) {
    // The adapter's address stays text, unlike a device's, which is parsed below.
    take(changed, "Address", record.address);
    take(changed, "Name", record.name);
    take(changed, "Powered", record.powered);
}

void update(DeviceRecord& record, const PropertyMap& changed) {
    take_path(changed, "Adapter", record.adapter);
    if (auto text = value_of<std::string>(changed, "Address")) {
        // An address that doesn't parse clears record.address, while advertised.address keeps the
        // last good one.
        record.address = parse_address(*text);
        if (record.address) record.advertised.address = *record.address;
    }
    auto& advertised = record.advertised;
    take(changed, "Name", advertised.local_name);
    take(changed, "RSSI", advertised.rssi);
    take(changed, "TxPower", advertised.tx_power_level);
    if (auto data = value_of<std::map<std::uint16_t, sdbus::Variant>>(changed, "ManufacturerData")) {
        // Replaces the whole map, so keys missing from the new data disappear.
        advertised.manufacturer_data = byte_map(*data);
    }
    if (auto data = value_of<std::map<std::string, sdbus::Variant>>(changed, "ServiceData")) {
        // Cleared first because entries are inserted one by one under converted keys; old UUIDs
        // would otherwise linger. Entries whose key isn't a UUID are dropped.
        advertised.service_data.clear();
        for (auto& [text, bytes] : byte_map(*data)) {
            if (auto uuid = Uuid::from_hyphenated(text)) advertised.service_data[*uuid] = std::move(bytes);
        }
    }
    if (auto texts = value_of<std::vector<std::string>>(changed, "UUIDs")) advertised.services = uuids_of(*texts);
    take(changed, "Connected", record.connected);
    take(changed, "Paired", record.paired);
    take(changed, "ServicesResolved", record.services_resolved);
}

void update(ServiceRecord& record, const PropertyMap& changed) {
    take_path(changed, "Device", record.device);
    take_uuid(changed, record.uuid);
    // When BlueZ omits the property, the record keeps its default of true.
    take(changed, "Primary", record.primary);
}

void update(CharacteristicRecord& record, const PropertyMap& changed) {
    take_path(changed, "Service", record.service);
    take_uuid(changed, record.uuid);
    if (auto flags = value_of<std::vector<std::string>>(changed, "Flags")) {
        // The bits are computed afresh from the full list, so a flag no longer listed loses its
        // bit.
        record.properties = properties_from_flags(*flags);
    }
}

void update(DescriptorRecord& record, const PropertyMap& changed) {
    // Each record names its parent by path, so a descriptor leads through its characteristic and
    // service to the device.
    take_path(changed, "Characteristic", record.characteristic);
    take_uuid(changed, record.uuid);
}

}  // namespace orvia::ble::bluez
