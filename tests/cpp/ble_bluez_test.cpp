// The BlueZ backend's translations: BlueZ's property values into records, its characteristic
// flags into property bits, and its error replies into the central layer's errors.
#if defined(ORVIA_BLUEZ)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ble/bluez/errors.hpp"
#include "ble/bluez/objects.hpp"

namespace {

using namespace orvia::ble;
using namespace orvia::ble::bluez;

TEST(BleBluez, FlagsBecomePropertyBits) {
    struct Case {
        std::vector<std::string> flags;
        std::uint8_t bits;
    };
    const Case cases[] = {
        {{}, 0x00},
        {{"read"}, 0x02},
        {{"write-without-response", "write"}, 0x0c},
        {{"notify"}, 0x10},
        {{"read", "notify", "indicate"}, 0x32},
        {{"broadcast", "authenticated-signed-writes", "extended-properties"}, 0xc1},
        // Server-side security flags carry no property bit of their own.
        {{"encrypt-read", "secure-write", "reliable-write"}, 0x00},
    };
    for (const auto& c : cases) EXPECT_EQ(properties_from_flags(c.flags), c.bits) << c.flags.size();
}

TEST(BleBluez, AddressesParseInEitherCaseAndRefuseOtherShapes) {
    const auto address = parse_address("c0:ff:EE:12:34:56");
    ASSERT_TRUE(address);
    EXPECT_EQ(address->to_string(), "C0:FF:EE:12:34:56");
    for (const char* bad : {"", "C0:FF:EE:12:34", "C0-FF-EE-12-34-56", "C0:FF:EE:12:34:5G", "C0:FF:EE:12:34:567"}) {
        EXPECT_FALSE(parse_address(bad)) << bad;
    }
}

TEST(BleBluez, DevicePropertiesFoldIntoTheRecord) {
    DeviceRecord device;
    PropertyMap first{
        {"Adapter", sdbus::Variant(sdbus::ObjectPath("/org/bluez/hci0"))},
        {"Address", sdbus::Variant(std::string("C0:FF:EE:12:34:56"))},
        {"Name", sdbus::Variant(std::string("Reridi [EEG-23456]"))},
        {"RSSI", sdbus::Variant(std::int16_t{-60})},
        {"UUIDs", sdbus::Variant(std::vector<std::string>{"0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "not a uuid"})},
        {"ManufacturerData",
         sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{{0x4C56, sdbus::Variant(Bytes{0x5a, 0x01})}})},
    };
    update(device, first);
    EXPECT_EQ(device.adapter, "/org/bluez/hci0");
    EXPECT_EQ(device.address->to_string(), "C0:FF:EE:12:34:56");
    EXPECT_EQ(device.name, "Reridi [EEG-23456]");
    EXPECT_EQ(device.rssi, -60);
    ASSERT_EQ(device.uuids.size(), 1u);
    EXPECT_EQ(device.uuids[0].to_string(), "0d740001-d26f-4dbb-95e8-a4f5c55c57a9");
    EXPECT_EQ(device.manufacturer_data.at(0x4C56), (Bytes{0x5a, 0x01}));

    // A change names only what changed; a value of an unexpected type is ignored.
    update(device, PropertyMap{{"Connected", sdbus::Variant(true)}, {"RSSI", sdbus::Variant(std::string("loud"))}});
    EXPECT_TRUE(device.connected);
    EXPECT_EQ(device.rssi, -60);
    EXPECT_EQ(device.name, "Reridi [EEG-23456]");
}

TEST(BleBluez, GattErrorsThatMeanNotPairedCarryAnInsufficientSecurityCode) {
    struct Case {
        const char* name;
        const char* message;
        std::uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {"org.bluez.Error.NotPermitted", "Not paired", 0x8065000F,
         "Insufficient Encryption (org.bluez.Error.NotPermitted: Not paired)"},
        {"org.bluez.Error.NotPermitted", "Insufficient authentication", 0x8065000F,
         "Insufficient Encryption (org.bluez.Error.NotPermitted: Insufficient authentication)"},
        {"org.bluez.Error.NotAuthorized", "Operation Not Authorized", 0x80650008,
         "Insufficient Authorization (org.bluez.Error.NotAuthorized: Operation Not Authorized)"},
        {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x05", 0x80650005,
         "Insufficient Authentication (org.bluez.Error.Failed: Operation failed with ATT error: 0x05)"},
        {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x0f", 0x8065000F,
         "Insufficient Encryption (org.bluez.Error.Failed: Operation failed with ATT error: 0x0f)"},
        {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e", 0x8065000E,
         "ATT error (org.bluez.Error.Failed: Operation failed with ATT error: 0x0e)"},
        // Refusals that pairing does not lift keep BlueZ's words and a system error code.
        {"org.bluez.Error.NotPermitted", "Read not permitted", 0x80070005,
         "org.bluez.Error.NotPermitted: Read not permitted"},
        {"org.bluez.Error.NotConnected", "Not connected", 0x8007048F, "org.bluez.Error.NotConnected: Not connected"},
        {"org.bluez.Error.InProgress", "In Progress", 0x800700AA, "org.bluez.Error.InProgress: In Progress"},
        {"org.freedesktop.DBus.Error.NoReply", "", 0x800705B4, "org.freedesktop.DBus.Error.NoReply"},
        {"org.bluez.Error.Failed", "Operation failed with ATT error: 0xzz", 0x80004005,
         "org.bluez.Error.Failed: Operation failed with ATT error: 0xzz"},
    };
    for (const auto& c : cases) {
        const auto error = platform_error(DbusError{c.name, c.message});
        EXPECT_EQ(error.code, c.code) << c.name << " " << c.message;
        EXPECT_EQ(error.message, c.text);
        EXPECT_FALSE(error.at_start);
    }
}

TEST(BleBluez, ConnectionErrorsMapToTheirKinds) {
    using Kind = BleError::Kind;
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case cases[] = {
        {"org.bluez.Error.NotConnected", Kind::NotConnected},
        {"org.freedesktop.DBus.Error.UnknownObject", Kind::DeviceNotFound},
        {"org.freedesktop.DBus.Error.ServiceUnknown", Kind::NoAdapterAvailable},
        {"org.freedesktop.DBus.Error.AccessDenied", Kind::PermissionDenied},
        {"org.freedesktop.DBus.Error.NoReply", Kind::TimedOut},
        {"org.bluez.Error.NotSupported", Kind::NotSupported},
        {"org.bluez.Error.Failed", Kind::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ble_error(DbusError{c.name, "why"}, std::chrono::seconds(30)).kind, c.kind) << c.name;
    }
    EXPECT_EQ(ble_error(DbusError{"org.freedesktop.DBus.Error.NoReply", ""}, std::chrono::seconds(30)).duration,
              std::chrono::seconds(30));
    EXPECT_EQ(ble_error(DbusError{"org.bluez.Error.Failed", "le-connection-abort-by-local"}, {}).to_string(),
              "org.bluez.Error.Failed: le-connection-abort-by-local");
}

TEST(BleBluez, PairReplies) {
    struct Case {
        const char* name;
        std::optional<std::int32_t> status;
    };
    const Case cases[] = {
        {"org.bluez.Error.AlreadyExists", 3},
        {"org.bluez.Error.AuthenticationFailed", 9},
        {"org.bluez.Error.AuthenticationCanceled", 14},
        {"org.bluez.Error.AuthenticationRejected", 8},
        {"org.bluez.Error.AuthenticationTimeout", 7},
        {"org.bluez.Error.ConnectionAttemptFailed", 19},
        {"org.bluez.Error.InProgress", 15},
        // The request never reached BlueZ's pairing: no status, a platform error instead.
        {"org.freedesktop.DBus.Error.UnknownObject", std::nullopt},
        {"org.freedesktop.DBus.Error.NoReply", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto status = pairing_status(DbusError{c.name, ""});
        ASSERT_EQ(status.has_value(), c.status.has_value()) << c.name;
        if (status) {
            EXPECT_EQ(status->value, *c.status) << c.name;
        }
    }
    EXPECT_TRUE(pairing_status(DbusError{"org.bluez.Error.AlreadyExists", ""})->succeeded());
}

}  // namespace

#endif
