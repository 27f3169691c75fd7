/*
 * Builds the scripted description of a headset for the fake central: the advertised properties and
 * a GATT table with a device service, an optional Battery Service and Device Information. The
 * options choose what varies, and both characteristic ids of the device service are derived from
 * its service id, so tests and table agree on them.
 */
#include "ble/fake/headset.hpp"

namespace orvia::ble::fake {
namespace {

// The 16-bit field that tells the device's characteristics of one service apart: bytes 2-3 in
// the "xxxx0001-..." services, bytes 4-5 in the "4de5a20c-0001-..." one.
Uuid with_role(const Uuid& service, std::uint8_t role) {
    // For "4de50001-..." bytes 2-3 are 00 01, so byte 3 is replaced and role 3 gives
    // "4de50003-..."; for "4de5a20c-0001-..." they are a2 0c, so byte 5 changes instead.
    Uuid uuid = service;
    const std::size_t at = (service.bytes[2] == 0x00 && service.bytes[3] == 0x01) ? 3 : 5;
    uuid.bytes[at] = role;
    return uuid;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A characteristic that behaves normally, without descriptors.
CharacteristicSpec characteristic(const Uuid& uuid, std::uint8_t properties, Bytes value = {}) {
    CharacteristicSpec spec;
    spec.uuid = uuid;
    spec.properties = properties;
    spec.value = std::move(value);
    return spec;
}

}  // namespace

Uuid data_characteristic_of(const Uuid& service) { return with_role(service, 0x03); }
Uuid command_characteristic_of(const Uuid& service) { return with_role(service, 0x02); }

PeripheralSpec headset(BdAddr address, HeadsetOptions options) {
    PeripheralSpec spec;
    spec.address = address;
    PeripheralProperties properties;
    properties.local_name = options.name;
    properties.rssi = options.rssi;
    properties.services = {options.service};
    spec.properties = properties;

    // 0x2902 is the Client Characteristic Configuration descriptor, which a characteristic needs
    // before a client can turn its notifications on.
    const std::vector<DescriptorSpec> configuration = {{Uuid::from_u16(0x2902)}};
    CharacteristicSpec data = characteristic(data_characteristic_of(options.service), props::kNotify);
    data.descriptors = configuration;
    data.needs_pairing = options.needs_pairing;
    // The command characteristic stays free of the pairing demand: with `needs_pairing` set,
    // subscribing to the data fails until paired while writes still go through.
    const CharacteristicSpec command = characteristic(command_characteristic_of(options.service),
                                                      props::kWrite | props::kWriteWithoutResponse);
    spec.services.push_back({options.service, {data, command}, {}, {}});

    if (options.battery_service) {
        CharacteristicSpec battery =
            characteristic(Uuid::from_u16(0x2A19), props::kRead | props::kNotify, {options.battery});
        battery.descriptors = configuration;
        spec.services.push_back({Uuid::from_u16(0x180F), {battery}, {}, {}});
    }

    const std::pair<std::uint16_t, std::string_view> info[] = {
        {0x2A29, "Veldran"}, {0x2A24, "RX-32"}, {0x2A25, "SN0001"}, {0x2A27, "HW1.0"}, {0x2A26, "FW2.3"}};
    ServiceSpec information{Uuid::from_u16(0x180A), {}, {}, {}};
    for (const auto& [uuid, value] : info)
        information.characteristics.push_back(characteristic(Uuid::from_u16(uuid), props::kRead, text(value)));
    spec.services.push_back(std::move(information));
    return spec;
}

}  // namespace orvia::ble::fake
