// The GATT table and advertisement of a headset, as the fake central serves it: one device
// service with its data (notify) and command (write) characteristics, Battery Level and the
// five Device Information texts.
#pragma once

#include <string>

#include "ble/fake/fake_central.hpp"

namespace orvia::ble::fake {

struct HeadsetOptions {
    std::optional<std::string> name = "Reridi EEG";
    std::int16_t rssi = -60;
    Uuid service = Uuid::from_hyphenated("4de50001-a20c-ae01-bf63-0242ac130002").value();
    std::uint8_t battery = 0x57;
    bool needs_pairing = false;  // the data characteristic asks for an encrypted link
    bool battery_service = true;  // false: the system hides it and keeps the level itself
};

// The device's data characteristic of `service` (0003 in place of 0001) and its command
// characteristic (0002).
Uuid data_characteristic_of(const Uuid& service);
Uuid command_characteristic_of(const Uuid& service);

PeripheralSpec headset(BdAddr address, HeadsetOptions options = {});

}  // namespace orvia::ble::fake
