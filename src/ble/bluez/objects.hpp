// BlueZ's objects as the bus thread mirrors them from the ObjectManager (GetManagedObjects, then
// InterfacesAdded / InterfacesRemoved / PropertiesChanged): plain values, safe to copy to any
// thread, unlike the sd-bus variants they are read from.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ble/platform/types.hpp"

namespace orvia::ble::bluez {

inline constexpr const char* kService = "org.bluez";
inline constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
inline constexpr const char* kAdapter1 = "org.bluez.Adapter1";
inline constexpr const char* kDevice1 = "org.bluez.Device1";
inline constexpr const char* kGattService1 = "org.bluez.GattService1";
inline constexpr const char* kGattCharacteristic1 = "org.bluez.GattCharacteristic1";
inline constexpr const char* kGattDescriptor1 = "org.bluez.GattDescriptor1";
inline constexpr const char* kAgentManager1 = "org.bluez.AgentManager1";
inline constexpr const char* kAgent1 = "org.bluez.Agent1";
// The battery level that bluetoothd's battery plugin reads and follows itself, on the device
// object, hiding the GATT Battery Service.
inline constexpr const char* kBattery1 = "org.bluez.Battery1";

using PropertyMap = std::map<std::string, sdbus::Variant>;

struct AdapterRecord {
    std::string address;
    std::string name;
    bool powered = false;
};

struct DeviceRecord {
    std::string adapter;  // object path
    std::optional<BdAddr> address;
    PeripheralProperties advertised;  // its `address` set once `address` is known
    bool connected = false;
    bool paired = false;
    bool services_resolved = false;
};

struct ServiceRecord {
    std::string device;  // object path
    std::optional<Uuid> uuid;
    bool primary = true;
};

struct CharacteristicRecord {
    std::string service;  // object path
    std::optional<Uuid> uuid;
    std::uint8_t properties = 0;
};

struct DescriptorRecord {
    std::string characteristic;  // object path
    std::optional<Uuid> uuid;
};

// Folds changed properties into a record; unknown names and unexpected types are ignored.
void update(AdapterRecord& record, const PropertyMap& changed);
void update(DeviceRecord& record, const PropertyMap& changed);
void update(ServiceRecord& record, const PropertyMap& changed);
void update(CharacteristicRecord& record, const PropertyMap& changed);
void update(DescriptorRecord& record, const PropertyMap& changed);

// The "Percentage" of a Battery1 property map, when it holds one (a byte).
std::optional<std::uint8_t> battery_percentage(const PropertyMap& properties);

// The property bits of a characteristic's "Flags" list.
std::uint8_t properties_from_flags(const std::vector<std::string>& flags);

// "AA:BB:CC:DD:EE:FF" (either case), else nothing.
std::optional<BdAddr> parse_address(const std::string& text);

}  // namespace orvia::ble::bluez
