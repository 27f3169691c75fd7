// Fuzzes the BLE link's readers of what a peripheral and BlueZ hand over: names and other texts
// (lossy UTF-8), UUID and address texts, advertisement data, BlueZ's property values and error
// replies, and the notification stream (battery level and data).
//
// Input: one selector byte, then the data of the reader it names.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble/address.hpp"
#include "ble/callbacks.hpp"
#include "ble/fake/fake_central.hpp"
#include "ble/lib.hpp"
#include "ble/peripheral.hpp"
#include "ble/utf8.hpp"
#include "fuzz_support.hpp"
#include "log/bytes.hpp"
#include "log/log.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#if defined(ORVIA_BLUEZ)
#include "ble/bluez/errors.hpp"
#include "ble/bluez/objects.hpp"
#endif

namespace {

using namespace orvia;
using ble::Bytes;
using ble::Uuid;
using fuzz::check;

// The code points of `text` when it is well-formed UTF-8 (shortest forms, no surrogates, at
// most U+10FFFF), else nothing. Decodes by value, unlike the converter's byte-range checks.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
    std::vector<char32_t> out;
    // Empty text skips the loop and gives an empty vector, which is a valid result and not the
    // "ill-formed" answer.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // A lead of 0x80 to 0xBF is a continuation byte out of place and one from 0xF8 up starts
        // no sequence; both get length 0 and are refused on the next line.
        const std::size_t length = lead < 0x80   ? 1
                                   : lead < 0xC0 ? 0
                                   : lead < 0xE0 ? 2
                                   : lead < 0xF0 ? 3
                                   : lead < 0xF8 ? 4
                                                 : 0;
        // Checked before the inner loop reads ahead, so a sequence cut off by the end of the text
        // is refused instead of read past.
        if (length == 0 || i + length > text.size()) return std::nullopt;
        // The mask keeps the payload bits of the lead: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
        // The lead 0xE2 of a three-byte sequence leaves 0x02.
        char32_t cp = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            cp = cp << 6 | (next & 0x3F);
        }
        // Indexed by length: the smallest value that needs that many bytes. C0 80 decodes to 0,
        // below the 0x80 of a two-byte form, so it is refused as overlong.
        static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.push_back(cp);
        i += length;
    }
    return out;
}

// A view without a copy: the text must outlive the span. Passing a temporary works where the span
// is used up within the same full expression, as in dbus_text.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whatever a peripheral names itself, the text that reaches Python is well-formed UTF-8, the
// same text when it already was, and at most three bytes per input byte.
void fuzz_utf8(FuzzedDataProvider& in) {
    const std::string raw = in.ConsumeRemainingBytesAsString();
    const std::string text = ble::utf8_lossy(bytes_of(raw));
    check(decode_utf8(text).has_value());
    // The replacement character U+FFFD takes three bytes, EF BF BD, so one for every bad input
    // byte just reaches this bound.
    check(text.size() <= 3 * raw.size());
    if (decode_utf8(raw)) check(text == raw);
    // The first pass must leave nothing for a second to repair, so converting again changes
    // nothing.
    check(ble::utf8_lossy(bytes_of(text)) == text);
}

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// UUID and address texts, from BlueZ or from the caller.
void fuzz_texts(FuzzedDataProvider& in) {
    const std::string text = in.ConsumeRemainingBytesAsString();
    if (auto uuid = Uuid::from_hyphenated(text)) {
        // Comparing with the lowered input lets upper-case digits in but no other layout: a text
        // accepted without its hyphens would print differently and fail here.
        check(uuid->to_string() == lower(text));
        const std::string short_form = uuid->to_short_string();
        check(short_form.size() == 4 || short_form.size() == 8 || short_form == uuid->to_string());
        if (short_form.size() == 4) {
            // Four hex digits are at most 0xFFFF, so the cast loses nothing. The eight-digit form
            // is checked for its length alone.
            check(Uuid::from_u16(static_cast<std::uint16_t>(std::stoul(short_form, nullptr, 16))) ==
                  *uuid);
        }
    }
    // parse_uuid may take other spellings than the hyphenated one, so its result is compared
    // through the full text it prints and not with the input.
    if (auto uuid = ble::parse_uuid(text)) check(Uuid::from_hyphenated(uuid->to_string()) == uuid);

    auto address = ble::parse_bd_addr(text);
    if (address) {
        // Whether the printed address parses is checked first, because the next line dereferences
        // the result.
        check(ble::parse_bd_addr(address->to_string()).ok());
        check(*ble::parse_bd_addr(address->to_string()) == *address);
    } else {
        (void)address.error().to_string();
    }
#if defined(ORVIA_BLUEZ)
    // Every address BlueZ reports is one that the caller can name the device by.
    if (auto bluez_address = ble::bluez::parse_address(text)) {
        // This holds in one direction: a text that parse_bd_addr takes and BlueZ's reader refuses
        // passes.
        check(address.ok() && *address == *bluez_address);
    }
#endif
}

Uuid some_uuid(FuzzedDataProvider& in) {
    static constexpr Uuid kKnown[] = {ble::kVeskService, ble::kPellixService, ble::kYemService,
                                      ble::kOrviaService, ble::kBatteryLevel};
    // The range includes its upper end, one past the last known UUID, and that pick means random
    // bytes. Known UUIDs are favoured because 16 random bytes would hardly ever hit one.
    const auto pick = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kKnown));
    if (pick < std::size(kKnown)) return kKnown[pick];
    Uuid uuid;
    for (auto& b : uuid.bytes)
        b = in.ConsumeIntegral<std::uint8_t>();
    return uuid;
}

Bytes some_bytes(FuzzedDataProvider& in, std::size_t max = 64) {
    // The length is drawn first and is an upper bound: when the input runs short, ConsumeBytes
    // returns what is left.
    return in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, max));
}

ble::BdAddr some_address(FuzzedDataProvider& in) {
    ble::BdAddr address;
    for (auto& b : address.bytes)
        b = in.ConsumeIntegral<std::uint8_t>();
    return address;
}

// What the listener makes of an advertisement: battery level and pairing mode from the
// manufacturer data of a headset, nothing from anything else; the reported name.
void fuzz_advertisement(FuzzedDataProvider& in) {
    std::vector<Uuid> services(in.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (auto& uuid : services)
        uuid = some_uuid(in);
    std::map<std::uint16_t, Bytes> data;
    // A company drawn twice overwrites its earlier entry, so the map can end up with fewer entries
    // than rounds.
    for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 3); n > 0; --n) {
        // The random company is consumed from the input even when one of the two constants is
        // picked, since the list is built before the choice.
        const auto company = in.PickValueInArray<std::uint16_t>(
            {ble::kCompanyId, ble::kCompanyIdSwapped, in.ConsumeIntegral<std::uint16_t>()});
        data[company] = some_bytes(in, 12);
    }
    const auto status = ble::advertised_status(services, data);
    const bool headset = std::count(services.begin(), services.end(), ble::kVeskService) > 0 ||
                         std::count(services.begin(), services.end(), ble::kPellixService) > 0;
    // With neither headset service listed, the manufacturer data must have no effect, even under a
    // known company ID. What a headset's own data decodes to is not compared with anything here.
    if (!headset) check(status.battery_level == 0 && !status.is_in_pairing_mode);

    const auto address = some_address(in);
    std::optional<std::string> name;
    if (in.ConsumeBool()) name = in.ConsumeRandomLengthString(64);
    const std::string shown = ble::discovered_name(address, name);
    // An empty name still counts as a name and must come back empty; a missing name and "N/A" lead
    // to the made-up one.
    if (name && *name != "N/A") {
        check(shown == *name);
    } else {
        // The prefix has 12 characters, which leaves 6 for the rest of the made-up name.
        check(shown.starts_with("Reridi [EEG-") && shown.size() == 18);
    }
    (void)log::decimal_list(some_bytes(in, 200));
}

#if defined(ORVIA_BLUEZ)

// A text as D-Bus carries it: UTF-8 without NUL and without noncharacters (the bus refuses any
// other).
std::string dbus_text(FuzzedDataProvider& in) {
    // The lossy conversion makes the text well-formed, which is what allows the optional to be
    // dereferenced below without a test; fuzz_utf8 checks that property.
    const auto code_points =
        decode_utf8(ble::utf8_lossy(bytes_of(in.ConsumeRandomLengthString(40))));
    std::string text;
    for (const char32_t cp : *code_points) {
        // The last test finds the final two code points of every plane: 0x1FFFF & 0xFFFE is
        // 0xFFFE. Dropping characters can leave the text empty.
        if (cp == 0 || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) continue;
        if (cp < 0x80) {
            text.push_back(static_cast<char>(cp));
            continue;
        }
        // The number of continuation bytes. U+20AC has 2: the lead is 0xE0 | 0x2 = E2, then 0x80 |
        // 0x02 = 82 and 0x80 | 0x2C = AC.
        const int extra = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
        static constexpr char32_t kLead[] = {0, 0xC0, 0xE0, 0xF0};
        text.push_back(static_cast<char>(kLead[extra] | (cp >> (6 * extra))));
        for (int k = extra - 1; k >= 0; --k)
            text.push_back(static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F)));
    }
    return text;
}

// One property value of any type BlueZ might send, right or wrong for the name.
sdbus::Variant some_variant(FuzzedDataProvider& in) {
    // The type is drawn without regard to the property name, so the readers meet wrong types as
    // often as chance gives them.
    switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0:
            return sdbus::Variant(dbus_text(in));
        case 1:
            return sdbus::Variant(in.ConsumeBool());
        case 2:
            return sdbus::Variant(in.ConsumeIntegral<std::int16_t>());
        case 3:
            return sdbus::Variant(some_bytes(in));
        case 4: {
            // The shape of ManufacturerData, with some entries holding a boolean where bytes
            // belong, so a wrong type inside the right container is tried too.
            std::map<std::uint16_t, sdbus::Variant> map;
            for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 3); n > 0; --n) {
                map[in.ConsumeIntegral<std::uint16_t>()] = in.ConsumeBool()
                                                               ? sdbus::Variant(some_bytes(in))
                                                               : sdbus::Variant(in.ConsumeBool());
            }
            return sdbus::Variant(map);
        }
        case 5: {
            // The shape of ServiceData; a key may be arbitrary text instead of a UUID.
            std::map<std::string, sdbus::Variant> map;
            for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 3); n > 0; --n) {
                std::string key = in.ConsumeBool() ? some_uuid(in).to_string() : dbus_text(in);
                map[std::move(key)] = sdbus::Variant(some_bytes(in));
            }
            return sdbus::Variant(map);
        }
        case 6: {
            // The shape shared by UUIDs and Flags: an array of strings, some of them UUIDs and
            // some arbitrary text.
            std::vector<std::string> texts(in.ConsumeIntegralInRange<std::size_t>(0, 4));
            for (auto& text : texts)
                text = in.ConsumeBool() ? some_uuid(in).to_string() : dbus_text(in);
            return sdbus::Variant(texts);
        }
        case 7: {
            // Valid object paths only: sd-bus refuses others before BlueZ could send them.
            return sdbus::Variant(sdbus::ObjectPath(
                "/org/bluez/hci" + std::to_string(in.ConsumeIntegral<std::uint8_t>())));
        }
        case 8:
            // The one type that battery_percentage may accept, as fuzz_bluez checks.
            return sdbus::Variant(in.ConsumeIntegral<std::uint8_t>());
        default:
            return sdbus::Variant(in.ConsumeIntegral<std::uint32_t>());
    }
}

// BlueZ's property changes folded into the mirrored records; the flags of a characteristic;
// BlueZ's error replies.
void fuzz_bluez(FuzzedDataProvider& in) {
    static const char* const kNames[] = {"Adapter",
                                         "Address",
                                         "Name",
                                         "RSSI",
                                         "TxPower",
                                         "ManufacturerData",
                                         "ServiceData",
                                         "UUIDs",
                                         "Connected",
                                         "Paired",
                                         "ServicesResolved",
                                         "UUID",
                                         "Device",
                                         "Service",
                                         "Characteristic",
                                         "Flags",
                                         "Primary",
                                         "Powered",
                                         "Percentage"};
    // The records live across the rounds, so later changes land on fields that earlier ones have
    // already filled.
    ble::bluez::DeviceRecord device;
    ble::bluez::ServiceRecord service;
    ble::bluez::CharacteristicRecord characteristic;
    for (int round = in.ConsumeIntegralInRange(1, 3); round > 0 && in.remaining_bytes() > 0;
         --round) {
        ble::bluez::PropertyMap changed;
        for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 6); n > 0; --n) {
            // A name drawn twice keeps the later value, as the map holds one value per name.
            changed[in.PickValueInArray(kNames)] = some_variant(in);
        }
        // All three records get the same map, so each update also meets properties that belong to
        // another kind of object.
        ble::bluez::update(device, changed);
        ble::bluez::update(service, changed);
        ble::bluez::update(characteristic, changed);
        // Battery1's level is a byte or nothing, whatever type the property carries.
        const auto percentage = changed.find("Percentage");
        const bool byte = percentage != changed.end() && percentage->second.containsValueOfType<std::uint8_t>();
        check(ble::bluez::battery_percentage(changed).has_value() == byte);
    }
    // The record holds the address twice; the copies must agree after any sequence of changes,
    // including badly typed ones.
    if (device.address) check(device.advertised.address == *device.address);
    if (device.advertised.local_name)
        (void)ble::utf8_lossy(bytes_of(*device.advertised.local_name));

    std::vector<std::string> flags(in.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (auto& flag : flags)
        flag = in.ConsumeRandomLengthString(32);
    (void)ble::bluez::properties_from_flags(flags);

    // Braced initialisers run left to right, so the name is drawn before the message takes
    // everything that remains. Nothing may be drawn from the input after this.
    const ble::bluez::DbusError error{in.ConsumeRandomLengthString(64),
                                      in.ConsumeRemainingBytesAsString()};
    const auto platform = ble::bluez::platform_error(error);
    // An ATT error sits in the low bits of the platform code: 0x05 must give 0x80650005. An error
    // that is not an ATT error must stay out of that upper half, or it would be mistaken for one.
    if (auto att = ble::bluez::att_error_of(error)) {
        check(platform.code == (0x80650000u | *att));
    } else {
        check((platform.code & 0xFFFF0000u) != 0x80650000u);
    }
    (void)platform.debug();
    (void)ble::bluez::ble_error(error, std::chrono::seconds(1)).debug();
    (void)ble::bluez::pairing_status(error);
    // Only BlueZ's notify session refusals get the session codes, and only for their own call.
    for (const bool start : {true, false}) {
        // The same error is tried as the reply to a start and to a stop. Getting a session code
        // implies the name and the call, but those names do not have to yield one; any other
        // outcome must match platform_error.
        const auto notify = ble::bluez::notify_error(error, start);
        if (notify.code == ble::PlatformError::kAlreadyNotifying)
            check(start && (error.name == "org.bluez.Error.Failed" || error.name == "org.bluez.Error.InProgress"));
        else if (notify.code == ble::PlatformError::kNotNotifying)
            check(!start && error.name == "org.bluez.Error.Failed");
        else
            check(notify.code == platform.code);
    }
}

#endif

// The notification task: a battery-level value reports its first byte (an empty one nothing),
// a data value goes unchanged to the data callable and the taps, anything else nowhere.
void fuzz_notifications(FuzzedDataProvider& in) {
    static const auto address = ble::BdAddr{{0xC0, 0xFF, 0xEE, 0, 0, 1}};
    ble::fake::PeripheralSpec spec;
    spec.address = address;
    // The properties must exist before the next line can set a name in them.
    spec.properties = ble::PeripheralProperties{};
    if (in.ConsumeBool()) spec.properties->local_name = in.ConsumeRandomLengthString(32);
    const auto adapter = std::make_shared<ble::fake::FakeAdapter>(ble::fake::AdapterSpec{});
    auto peripheral = std::make_shared<ble::Peripheral>(adapter->add_peripheral(spec));

    std::vector<std::uint8_t> battery_expected;
    std::vector<Bytes> data_expected;
    // Both the channel's size and the loop's limit: all values are sent before anything reads
    // them, so one more could push out the oldest and break the comparison at the end.
    constexpr std::size_t kNotificationCapacity = 4096;
    auto [sender, stream] = runtime::broadcast::channel<ble::Notification>(kNotificationCapacity);
    // At most as many as the channel keeps, so that none is lost to a lag.
    for (std::size_t n = 0; n < kNotificationCapacity && in.remaining_bytes() > 0; ++n) {
        const auto kind = in.ConsumeIntegralInRange(0, 2);
        // The third kind can also come up with the battery UUID or another known one, which is why
        // the expectations below look at the UUID and not at the kind.
        const Uuid uuid = kind == 0 ? ble::kBatteryLevel
                          : kind == 1
                              ? ble::DATA_NOTIFY_UUIDS[in.ConsumeIntegralInRange<std::size_t>(0, 3)]
                              : some_uuid(in);
        Bytes value = some_bytes(in, 300);
        // Expectations are noted here because the value is moved into the notification afterwards.
        if (uuid == ble::kBatteryLevel && !value.empty()) battery_expected.push_back(value[0]);
        if (std::count(std::begin(ble::DATA_NOTIFY_UUIDS), std::end(ble::DATA_NOTIFY_UUIDS), uuid) >
            0)
            data_expected.push_back(value);
        sender.send(ble::Notification{uuid, some_uuid(in), std::move(value)});
    }
    {
        // Moving the sender into this scope destroys it at the closing brace. That ends the stream
        // after the queued values; with a live sender, block_on below would keep waiting for more.
        auto closing = std::move(sender);
    }

    std::vector<std::uint8_t> battery;
    std::vector<Bytes> data;
    std::vector<Bytes> tapped;
    // The callables are process-wide and capture locals by reference, so they must be cleared
    // before this function returns.
    ble::BATTERY_LEVEL_CALLBACK().set([&](std::string id, std::uint8_t level) {
        check(id == address.to_string());
        battery.push_back(level);
    });
    ble::RECEIVED_DATA_CALLBACK().set([&](std::string id, Bytes value) {
        check(id == address.to_string());
        data.push_back(std::move(value));
    });
    {
        // The tap is registered for this scope alone, so it covers the whole run and is gone
        // before the vector it fills.
        const ble::DataTapRegistration tap(address, [&](std::span<const std::uint8_t> bytes) {
            // The bytes arrive as a view, so they are copied to be compared after the run.
            tapped.emplace_back(bytes.begin(), bytes.end());
        });
        runtime::block_on(ble::process_notifications(peripheral, std::move(stream)));
    }
    ble::BATTERY_LEVEL_CALLBACK().clear();
    ble::RECEIVED_DATA_CALLBACK().clear();
    // Comparing whole vectors catches a wrong order, a loss and a duplicate as well as a wrong
    // value.
    check(battery == battery_expected);
    check(data == data_expected);
    check(tapped == data_expected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Registered once per process, before the first input; doing it per input would pile up sinks.
    // The sink enables every level, so the readers' log formatting is exercised too.
    log::add_sink(std::make_shared<fuzz::NullSink>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a selector byte there is nothing to choose, and size - 1 below would wrap around.
    if (size == 0) return 0;
    FuzzedDataProvider in(data + 1, size - 1);
    // The remainder picks the reader: a first byte of 7 gives 2, the advertisement.
    switch (data[0] % 5) {
        case 0:
            fuzz_utf8(in);
            break;
        case 1:
            fuzz_texts(in);
            break;
        case 2:
            fuzz_advertisement(in);
            break;
        case 3:
#if defined(ORVIA_BLUEZ)
            // Without BlueZ this case does nothing but keeps its number, so a saved input reaches
            // the same reader in either build.
            fuzz_bluez(in);
#endif
            break;
        default:
            fuzz_notifications(in);
            break;
    }
    return 0;
}
