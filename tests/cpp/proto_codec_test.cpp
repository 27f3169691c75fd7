// Binary encoding of the device messages: known encodings, decoding rules (repeats, unknown fields,
// groups, nesting budget), every decode error with its field path, and round trips of every type.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "proto/codec.hpp"
#include "support/hex.hpp"
#include "support/proto_random.hpp"

namespace orvia::proto {
namespace {

using testing::from_hex;
using testing::to_hex;

// A named check over one message type, so that cases of different types share one table.
struct Case {
    std::string name;
    // Takes no arguments, so the closure has to carry the message type, the input and the expected
    // result itself; that is what lets cases of different types sit in one vector.
    std::function<void()> check;
};

// A fatal ASSERT inside a check returns only from that check's lambda, so the loop goes on and one
// failing case does not hide the ones after it.
void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // The trace lasts until the end of the loop body, so a failure is reported with the name
        // of its own case only.
        SCOPED_TRACE(c.name);
        c.check();
    }
}

// Takes a decode result and turns it back into bytes. A failed decode is recorded here and yields
// an empty vector, so the result is never dereferenced without a value and the caller can still
// make its comparison.
std::vector<std::uint8_t> reencode_bytes(auto decoded) {
    EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error().message);
    return decoded.ok() ? encode(*decoded) : std::vector<std::uint8_t>{};
}

// `message` encodes to exactly `hex`, its size is known up front, and decoding those bytes and
// encoding again gives them back (which also holds for NaN, where == does not).
template <class M>
Case encodes(std::string name, M message, std::string hex) {
    // The message and hex text are copied into the closure because the check runs later, from
    // run(), when the parameters of this function no longer exist.
    return {std::move(name), [message, hex] {
                const auto expected = from_hex(hex);
                const auto bytes = encode(message);
                // Both sides go through to_hex, so spacing in the table does not matter and a
                // mismatch prints as readable hex.
                EXPECT_EQ(to_hex(bytes), to_hex(expected));
                EXPECT_EQ(encoded_size(message), expected.size());
                // Decodes the expected bytes, not the ones just produced, so the decoder is judged
                // against the table even when the encoder is wrong.
                EXPECT_EQ(to_hex(reencode_bytes(decode<M>(expected))), to_hex(expected));
            }};
}

TEST(ProtoCodec, EncodesKnownMessages) {
    // Built from a fixed bit pattern so that the expected little-endian bytes 00 00 C0 7F are
    // known exactly.
    const float nan = std::bit_cast<float>(0x7FC00000u);
    // A key is field number * 8 + wire type. In 08 01 1A 06 32 02 08 01 38 01, 08 is field 1 as a
    // varint, 1A is field 3 with a length of 6, 32 is field 6 holding the two bytes of the
    // BoolValue, and 38 is field 7. Scalars at zero are left out, but a present sub-message is
    // written even when empty, as in 32 00. Enum -1 is sign-extended to 64 bits, which needs ten
    // groups of 7 bits.
    std::vector<Case> cases = {
        encodes("empty AppMain", AppMain{}, ""),
        encodes("msg_id only", AppMain{.msg_id = 1}, "08 01"),
        encodes("largest uint32 takes five bytes", AppMain{.msg_id = 0xFFFFFFFFu},
                "08 FF FF FF FF 0F"),
        encodes("enable true and normal mode",
                AppMain{.msg_id = 1,
                        .eeg = EegAcqRequest{.enable = BoolValue{true},
                                             .mode = EegMode::EEG_MODE_NORMAL}},
                "08 01 1A 06 32 02 08 01 38 01"),
        encodes("present false BoolValue is an empty message",
                AppMain{.msg_id = 2, .eeg = EegAcqRequest{.enable = BoolValue{false}}},
                "08 02 1A 02 32 00"),
        encodes("nested IMU rate",
                AppMain{.msg_id = 3,
                        .imu = ImuAcqRequest{.config = ImuConfig{.freq = ImuSr::IMU_SR_50Hz}}},
                "08 03 22 04 12 02 08 01"),
        encodes("present UInt32Value holding 0",
                AppBle{.msg_id = 4, .wifi_config = WiFiConfig{.band_40mhz = UInt32Value{0}}},
                "08 04 22 02 0A 00"),
        encodes("negative enum takes ten bytes", EegConfig{.freq = static_cast<EegSr>(-1)},
                "08 FF FF FF FF FF FF FF FF FF 01"),
        encodes("largest enum number", EegConfig{.gain = static_cast<EegGain>(0x7FFFFFFF)},
                "10 FF FF FF FF 07"),
        encodes("negative zero is not written", ImuConfig{.acc_coefficient = -0.0f}, ""),
        encodes("NaN is written with its bits", ImuConfig{.acc_coefficient = nan},
                "35 00 00 C0 7F"),
        encodes("float little-endian", Xyz{.x = 1.0f, .z = -2.5f}, "0D 00 00 80 3F 1D 00 00 20 C0"),
        encodes("samples 5 to 10 follow the scalars",
                EegData{.sample_4 = EegSample{.stat = 1},
                        .lead_off_chip = EegChip::CHIP_2,
                        .sample_5 = EegSample{.timestamp = 300}},
                "22 02 18 01 28 02 42 03 08 AC 02"),
        encodes("strings and bytes",
                DeviceInfo{.model = "X", .mac = {0xA0, 0x00, 0xFF}, .fw_version = "1.2"},
                "0A 01 58 1A 03 A0 00 FF 2A 03 31 2E 32"),
        encodes("bool true is one byte", OtaData{.offset = 128, .finished = true},
                "08 80 01 18 01"),
        encodes("all top-level parts together",
                MainApp{.msg_id = 9,
                        .err = ConfigErr::CONFIG_ERR_UNKNOWN,
                        .ota_resp = OtaConfigResp{.state = OtaState::ABORT, .offset = 512},
                        .hw_info = HardwareInfo{.bat_level = 87}},
                "08 09 10 03 2A 05 08 05 10 80 04 3A 02 08 57"),
    };
    run(cases);
}

// `hex` decodes as an `M` equal to `expected`.
template <class M>
Case decodes(std::string name, std::string hex, M expected) {
    // The expected value is compared with ==, so it must not contain a NaN; such values belong in
    // encodes(), which compares bytes.
    return {std::move(name), [hex, expected] {
                const auto decoded = decode<M>(from_hex(hex));
                // Has to be an ASSERT: it leaves the lambda on failure, before the next line
                // dereferences a result that holds no value.
                ASSERT_TRUE(decoded.ok()) << decoded.error().message;
                EXPECT_TRUE(*decoded == expected);
            }};
}

// Builds hex text for groups nested `depth` deep, with `innermost` placed inside the deepest one.
// nested_groups(2, "08 01") gives 7B 7B 08 01 7C 7C. Without content the result is 2 * depth
// bytes, which callers rely on when they write a length prefix by hand: 99 groups are 198 bytes
// (C6 01) and 100 groups are 200 bytes (C8 01). Changing the field number to one above 15 would
// make the keys longer and break those prefixes.
std::string nested_groups(int depth, std::string_view innermost = "") {
    std::string hex;
    for (int i = 0; i < depth; ++i)
        hex += "7B ";  // start group, field 15
    hex += innermost;
    for (int i = 0; i < depth; ++i)
        hex += " 7C";  // end group, field 15
    return hex;
}

// The nesting cases pin a budget of 100 from the accepted side. Each open group uses one level,
// and so does an enclosing sub-message or a field skipped inside the deepest group: 100 empty
// groups fit, but only 99 when they hold a field or sit inside a sub-message. The matching cases
// one step over are in DecodingErrorsAndPaths.
TEST(ProtoCodec, DecodingRules) {
    // 87 80 80 80 10 is 7 + 2^32, so keeping the low 32 bits leaves 7. In the merge case the four
    // 1A entries set enable, mode, config.freq and config.gain in turn, and none wipes what came
    // before, at either level. In the skipping cases a known msg_id follows unknown data, which
    // shows that the skip ended on the right byte: 83 01 opens group 16 inside group 15, and 84 01
    // closes it before 7C.
    std::vector<Case> cases = {
        decodes("empty payload", "", MainApp{}),
        decodes("msg_id keeps the low 32 bits", "08 87 80 80 80 10", MainApp{.msg_id = 7}),
        decodes("ten-byte varint with the 64th bit", "08 FF FF FF FF FF FF FF FF FF 01",
                MainApp{.msg_id = 0xFFFFFFFFu}),
        decodes("a repeated scalar keeps the last value", "08 01 08 02", AppMain{.msg_id = 2}),
        decodes("fields in any order", "1A 02 32 00 08 05",
                AppMain{.msg_id = 5, .eeg = EegAcqRequest{.enable = BoolValue{}}}),
        decodes("repeated sub-messages merge",
                "1A 04 32 02 08 01 1A 02 38 02 1A 04 12 02 08 03 1A 04 12 02 10 04",
                AppMain{.eeg = EegAcqRequest{.config = EegConfig{.freq = EegSr::EEG_SR_1000Hz,
                                                                 .gain = EegGain::EEG_GAIN_6},
                                             .enable = BoolValue{true},
                                             .mode = EegMode::EEG_MODE_LEAD_OFF}}),
        decodes("repeated bytes keep the last value", "12 02 01 02 12 01 03",
                EegSample{.data = {3}}),
        decodes("an out-of-range enum number is kept", "10 09", MainApp{.err = ConfigErr{9}}),
        decodes("a negative enum number is kept", "10 FF FF FF FF FF FF FF FF FF 01",
                MainApp{.err = ConfigErr{-1}}),
        decodes("a non-zero bool varint is true", "18 80 01", OtaData{.finished = true}),
        decodes("a sample alone keeps its number", "42 00", EegData{.sample_5 = EegSample{}}),
        decodes("unknown field numbers of every wire type are skipped",
                "10 05 08 01 F8 07 01 49 01 02 03 04 05 06 07 08 FA 01 02 AA BB 7D 01 02 03 04",
                AppMain{.msg_id = 1}),
        decodes("field 1 of ImuValue is unknown", "0D 00 00 80 3F 28 01",
                ImuValue{.type = ImuDataType::RAW_DATA}),
        decodes("unknown group with nested fields", "7B 08 01 83 01 12 00 84 01 7C 08 06",
                AppMain{.msg_id = 6}),
        decodes("100 nested empty groups", nested_groups(100), AppMain{}),
        decodes("99 nested groups holding a field", nested_groups(99, "08 01"), AppMain{}),
        decodes("99 nested groups inside a sub-message", "1A C6 01 " + nested_groups(99),
                AppMain{.eeg = EegAcqRequest{}}),
        decodes("valid multi-byte UTF-8", "0A 0A C3 A9 E2 82 AC F0 9F 98 80 7F",
                DeviceInfo{.model = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F"}),
    };
    run(cases);
}

// `hex` fails to decode as an `M` with `description` and the field path `path`.
template <class M>
Case fails(std::string name, std::string hex, std::string description,
           std::vector<FieldPathEntry> path = {}) {
    // M appears in no parameter, so callers must name it, as in fails<Xyz>. An empty path, the
    // default, means the error is expected to carry no field, as with a bad key or a failure while
    // skipping an unknown field.
    return {std::move(name), [hex, description, path] {
                DecodeError detail;
                const auto decoded = decode<M>(from_hex(hex), &detail);
                // Stops here if decoding succeeded, since error() is read on the next line.
                ASSERT_FALSE(decoded.ok());
                EXPECT_EQ(decoded.error().message, description);
                // The result's message and the detail's description must both be the bare text
                // without field names; the location is checked separately through the path.
                EXPECT_EQ(detail.description, description);
                // Order matters: entries run from the innermost field out to the top-level
                // message.
                EXPECT_EQ(detail.path, path);
            }};
}

TEST(ProtoCodec, DecodingErrorsAndPaths) {
    const std::string bad_utf8 = "invalid string value: data is not UTF-8 encoded";
    // The cases around 32 (device_info) separate two length errors. In 32 05 0A 10 41 42 43 the
    // string claims 16 bytes with 3 left in the payload, so it is an underflow and the path
    // includes model. In 32 02 0A 03 41 42 43 the string's bytes exist but lie outside the 2-byte
    // sub-message, so the length is exceeded and the path names only device_info. An unclosed
    // group ends as an invalid varint because the next key is read at the end of the input. Key 07
    // has both a bad wire type and field number 0, and the wire type is reported.
    std::vector<Case> cases = {
        fails<MainApp>("key above 32 bits", "80 80 80 80 10", "invalid key value: 4294967296"),
        fails<MainApp>("field number 0", "00", "invalid tag value: 0"),
        fails<MainApp>("wire type 6", "0E 00", "invalid wire type value: 6"),
        fails<MainApp>("wire type 7 before tag 0", "07", "invalid wire type value: 7"),
        fails<AppMain>("wrong wire type deep inside", "1A 04 12 02 0A 00",
                       "invalid wire type: LengthDelimited (expected Varint)",
                       {{"EegConfig", "freq"}, {"EegAcqRequest", "config"}, {"AppMain", "eeg"}}),
        fails<AppMain>("scalar as a group", "0B 0C",
                       "invalid wire type: StartGroup (expected Varint)", {{"AppMain", "msg_id"}}),
        fails<AppMain>("sub-message as a varint", "20 01",
                       "invalid wire type: Varint (expected LengthDelimited)",
                       {{"AppMain", "imu"}}),
        fails<Xyz>("float as a varint", "08 01",
                   "invalid wire type: Varint (expected ThirtyTwoBit)", {{"Xyz", "x"}}),
        fails<MainApp>("ImuValue field 5 is named r#type", "22 06 12 04 12 02 2A 00",
                       "invalid wire type: LengthDelimited (expected Varint)",
                       {{"ImuValue", "r#type"},
                        {"ImuData", "accel"},
                        {"ImuAcqResponse", "data"},
                        {"MainApp", "imu"}}),
        fails<MainApp>("payload ends inside a varint", "08 80", "invalid varint",
                       {{"MainApp", "msg_id"}}),
        fails<MainApp>("key ends inside a varint", "88", "invalid varint"),
        fails<MainApp>("eleven-byte varint", "08 FF FF FF FF FF FF FF FF FF FF 01",
                       "invalid varint", {{"MainApp", "msg_id"}}),
        fails<MainApp>("tenth byte overflows 64 bits", "08 FF FF FF FF FF FF FF FF FF 02",
                       "invalid varint", {{"MainApp", "msg_id"}}),
        fails<Xyz>("float past the end", "0D 00 00 80", "buffer underflow", {{"Xyz", "x"}}),
        fails<MainApp>("sub-message length past the end", "32 05 0A", "buffer underflow",
                       {{"MainApp", "device_info"}}),
        fails<MainApp>("lying length costs nothing", "32 FF FF FF FF 0F", "buffer underflow",
                       {{"MainApp", "device_info"}}),
        fails<MainApp>("string length past the end", "32 05 0A 10 41 42 43", "buffer underflow",
                       {{"DeviceInfo", "model"}, {"MainApp", "device_info"}}),
        fails<MainApp>("field runs past its sub-message", "32 02 0A 03 41 42 43",
                       "delimited length exceeded", {{"MainApp", "device_info"}}),
        fails<MainApp>("unknown fixed64 past the end", "49 00 00", "buffer underflow"),
        fails<MainApp>("unknown length past the end", "7A 02 00", "buffer underflow"),
        fails<BleApp>("octet 0xFF in a string", "1A 03 0A 01 FF", bad_utf8,
                      {{"DeviceInfo", "model"}, {"BleApp", "device_info"}}),
        fails<WpaConfig>("truncated sequence", "12 02 41 C3", bad_utf8, {{"WpaConfig", "ssid"}}),
        fails<WpaConfig>("overlong form", "12 02 C0 80", bad_utf8, {{"WpaConfig", "ssid"}}),
        fails<WpaConfig>("surrogate", "12 03 ED A0 80", bad_utf8, {{"WpaConfig", "ssid"}}),
        fails<WpaConfig>("above U+10FFFF", "1A 04 F4 90 80 80", bad_utf8,
                         {{"WpaConfig", "password"}}),
        fails<AppMain>("end group of another field", "7B 08 01 74", "unexpected end group tag"),
        fails<AppMain>("end group with no group open", "14", "unexpected end group tag"),
        fails<AppMain>("known field as an end group", "0C",
                       "invalid wire type: EndGroup (expected Varint)", {{"AppMain", "msg_id"}}),
        fails<AppMain>("group never closed", "7B 08 01", "invalid varint"),
        fails<AppMain>("101 nested groups", nested_groups(101), "recursion limit reached"),
        fails<AppMain>("a field in the 100th nested group", nested_groups(100, "08 01"),
                       "recursion limit reached"),
        fails<AppMain>("100 nested groups inside a sub-message", "1A C8 01 " + nested_groups(100),
                       "recursion limit reached", {{"AppMain", "eeg"}}),
        fails<MainApp>("a failure after good fields", "08 05 3A 01", "buffer underflow",
                       {{"MainApp", "hw_info"}}),
    };
    run(cases);
}

// Pins the text form: each path entry as message.field, innermost first, then the description, all
// joined by a colon and a space.
TEST(ProtoCodec, DecodeErrorText) {
    DecodeError detail;
    ASSERT_FALSE(decode<AppMain>(from_hex("1A 04 12 02 0A 00"), &detail).ok());
    EXPECT_EQ(detail.to_string(),
              "EegConfig.freq: EegAcqRequest.config: AppMain.eeg: invalid wire type: "
              "LengthDelimited (expected Varint)");
}

TEST(ProtoCodec, AppendsToExistingBuffer) {
    // The buffer starts with a byte that must survive, so clearing or overwriting earlier content
    // would show up.
    std::vector<std::uint8_t> out = {0xAA};
    append_encoded(AppMain{.msg_id = 1}, out);
    EXPECT_EQ(to_hex(out), "AA 08 01");
}

// Every message type: random values round-trip, sizes are exact, and the field tables are sound.
#define ORVIA_AS_TUPLE(M) std::tuple<M>{},
using AllMessages = decltype(std::tuple_cat(ORVIA_PROTO_MESSAGES(ORVIA_AS_TUPLE) std::tuple<>{}));
#undef ORVIA_AS_TUPLE

// TYPED_TEST_SUITE takes a ::testing::Types list, while AllMessages is a tuple type, so this
// converts one to the other. The primary template stays undefined, which makes anything but a
// tuple a compile error. The closing std::tuple<>{} in AllMessages is needed because each macro
// expansion ends in a comma.
template <class Tuple>
struct GTestTypes;
template <class... Ms>
struct GTestTypes<std::tuple<Ms...>> {
    using type = ::testing::Types<Ms...>;
};

// Holds no state; it exists so that the typed tests below are instantiated once per message type.
template <class M>
class ProtoCodecEveryType : public ::testing::Test {};
TYPED_TEST_SUITE(ProtoCodecEveryType, GTestTypes<AllMessages>::type);

// Checks that `key` is the camelCase form of `name` by walking both together, without building a
// string, so it can run at compile time. For example, lead_off_chip matches leadOffChip.
constexpr bool camel_case_of(std::string_view name, std::string_view key) {
    // The raw-identifier prefix is not part of the key: r#type matches type.
    if (name.starts_with("r#")) name.remove_prefix(2);
    std::size_t k = 0;
    bool upper = false;
    for (const char c : name) {
        if (c == '_') {
            // An underscore consumes nothing from the key; it only marks the next character for
            // upper case.
            upper = true;
            continue;
        }
        // Only a to z change case. In band_40mhz the 4 is compared as it is and uses up the mark,
        // so the key is band40mhz with a small m.
        const char expected = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        // The length test comes first, so a key shorter than the name gives false instead of an
        // index past its end.
        if (k >= key.size() || key[k++] != expected) return false;
        upper = false;
    }
    // Rejects a key with characters left over after the name is used up.
    return k == key.size();
}

template <class M>
constexpr bool table_is_sound() {
    bool sound = true;
    // Starting from 0 with a strict comparison rejects field number 0 as well as duplicates and
    // numbers out of order.
    std::uint32_t previous = 0;
    for_each_field<M>([&](const auto& field) {
        // Once false, `sound` stays false; the visitor still runs for the remaining fields, as it
        // has no way to stop the walk.
        sound = sound && field.number > previous && camel_case_of(field.name, field.json_key);
        previous = field.number;
    });
    return sound;
}

TYPED_TEST(ProtoCodecEveryType, TableAscendingWithCamelCaseKeys) {
    // A bad table stops the build of this test instead of failing at run time.
    static_assert(table_is_sound<TypeParam>());
}

TYPED_TEST(ProtoCodecEveryType, RandomMessagesRoundTrip) {
    for (const double density : {0.0, 0.3, 1.0}) {
        // Created anew for each density and then shared by its 50 messages, which makes 150
        // messages per type.
        testing::RandomMessages random(7, density);
        for (int i = 0; i < 50; ++i) {
            const auto message = random.make<TypeParam>();
            const auto bytes = encode(message);
            ASSERT_EQ(bytes.size(), encoded_size(message));
            const auto decoded = decode<TypeParam>(bytes);
            ASSERT_TRUE(decoded.ok()) << decoded.error().message;
            // The encoded bytes are printed on failure, so the failing message can be turned into
            // a fixed case.
            EXPECT_TRUE(*decoded == message) << to_hex(bytes);
        }
    }
}

// No prefix of a valid encoding decodes to something that then re-encodes longer than the
// input, and none reads out of bounds (checked by the sanitizers).
TYPED_TEST(ProtoCodecEveryType, TruncationsFailCleanly) {
    testing::RandomMessages random(11, 1.0);
    const auto bytes = encode(random.make<TypeParam>());
    // Stops one short of the full encoding and starts with the empty prefix.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        // Copied into a vector of its own, so that a read past the end leaves the allocation and
        // the address sanitizer can see it, instead of landing on the remaining bytes of the full
        // encoding.
        const std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + size);
        const auto decoded = decode<TypeParam>(prefix);
        // Success is allowed, since a cut between two fields leaves a valid shorter message: 08 01
        // 10 03 cut after two bytes is still a complete field 1.
        if (decoded.ok()) {
            EXPECT_LE(encoded_size(*decoded), size);
        }
    }
}

}  // namespace
}  // namespace orvia::proto
