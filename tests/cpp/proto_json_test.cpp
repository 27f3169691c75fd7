// JSON text of the device messages: layout, defaults, wrappers, enums, bytes, strings, the float
// number format, enum validation and password masking.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "proto/json.hpp"

namespace orvia::proto {
namespace {

// One row of a table test. The call is held in a std::function, so messages of different types can
// share one vector.
struct Case {
    std::string name;
    std::function<Result<std::string>()> write;
    std::string expected;  // the text, or the error message when `fails`
    bool fails = false;
};

// The lambda captures the message by value, so the row owns it after the temporary at the call
// site is gone.
template <class M>
Case text(std::string name, M message, std::string expected) {
    return {std::move(name), [message] { return to_json(message); }, std::move(expected)};
}
// Same as text(), but the call must fail and `expected` is compared with the whole error message.
template <class M>
Case error(std::string name, M message, std::string expected) {
    return {std::move(name), [message] { return to_json(message); }, std::move(expected), true};
}

void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Puts the case name into each failure message, since all cases fail at the same source
        // lines.
        SCOPED_TRACE(c.name);
        const auto written = c.write();
        if (c.fails) {
            // An ASSERT returns from run(), so a case with the wrong outcome also ends the cases
            // after it. A mere text mismatch is an EXPECT and lets the loop go on.
            ASSERT_FALSE(written.ok()) << *written;
            EXPECT_EQ(written.error().message, c.expected);
        } else {
            ASSERT_TRUE(written.ok()) << written.error().message;
            EXPECT_EQ(*written, c.expected);
        }
    }
}

// Fields at their default value are left out, but a sub-message that is present stays even when it
// has nothing to show: BoolValue{false} gives "enable":{} while an unset one gives no key.
// Negative zero counts as zero and is left out. NaN and the infinities are not defaults and have
// no JSON number, so they become null.
TEST(ProtoJson, Messages) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Bytes are written as padded base64, so FB EF becomes "++8=". In strings, control characters
    // up to 0x1F are escaped, while 0x7F, UTF-8 bytes and the slash pass through; that expected
    // text is pieced together because a raw literal cannot hold a \x escape. An enum number
    // without a name fails the whole text, however deep it sits, and the first one in field order
    // is reported.
    run({
        text("all defaults", MainApp{}, "{}"),
        text(
            "enums by name",
            MainApp{
                .msg_id = 7,
                .eeg = EegAcqResponse{.config = EegConfig{EegSr::EEG_SR_250Hz, EegGain::EEG_GAIN_6,
                                                          EegSource::NORMAL}}},
            R"({"msgId":7,"eeg":{"config":{"freq":"EEG_SR_250Hz","gain":"EEG_GAIN_6","source":"NORMAL"}}})"),
        text("BoolValue true",
             AppMain{
                 .msg_id = 1,
                 .eeg = EegAcqRequest{.enable = BoolValue{true}, .mode = EegMode::EEG_MODE_NORMAL}},
             R"({"msgId":1,"eeg":{"enable":{"value":true},"mode":"EEG_MODE_NORMAL"}})"),
        text("BoolValue false is an empty object",
             AppMain{.msg_id = 1, .eeg = EegAcqRequest{.enable = BoolValue{false}}},
             R"({"msgId":1,"eeg":{"enable":{}}})"),
        text("UInt32Value 0", AppBle{.wifi_config = WiFiConfig{.band_40mhz = UInt32Value{0}}},
             R"({"wifiConfig":{"band40mhz":{}}})"),
        text("UInt32Value 1", AppBle{.wifi_config = WiFiConfig{.band_40mhz = UInt32Value{1}}},
             R"({"wifiConfig":{"band40mhz":{"value":1}}})"),
        text("largest uint32", HardwareInfo{.bat_level = 4294967295u},
             R"({"batLevel":4294967295})"),
        text("three bytes without padding", EegSample{.data = {1, 2, 3}, .stat = 5},
             R"({"data":"AQID","stat":5})"),
        text("one byte with two padding signs", EegSample{.data = {0xFF}}, R"({"data":"/w=="})"),
        text("two bytes with one padding sign", EegSample{.data = {0xFB, 0xEF}},
             R"({"data":"++8="})"),
        text("six-byte mac", DeviceInfoConfig{.mac = {0xA4, 0xC1, 0x38, 0x00, 0x7F, 0xFE}},
             R"({"mac":"pME4AH/+"})"),
        text("negative zero left out, NaN as null",
             ImuValue{
                 .cord_x = 1.0f, .cord_y = -0.5f, .cord_z = -0.0f, .type = ImuDataType::RAW_DATA},
             R"({"cordX":1.0,"cordY":-0.5,"type":"RAW_DATA"})"),
        text("NaN", ImuValue{.cord_z = nan}, R"({"cordZ":null})"),
        text("infinities", Xyz{.x = INFINITY, .y = -INFINITY}, R"({"x":null,"y":null})"),
        text("bool true only", OtaData{.offset = 3, .finished = true},
             R"({"offset":3,"finished":true})"),
        text("samples keep their names and order",
             EegData{.sample_2 = EegSample{},
                     .freq = EegSr::EEG_SR_2000Hz,
                     .sample_10 = EegSample{.timestamp = 1}},
             R"({"sample2":{},"freq":"EEG_SR_2000Hz","sample10":{"timestamp":1}})"),
        text("escapes", WpaConfig{.ssid = "a\tb\"c\\d\x01\x1f\x7f\b\f\n\r\xC3\xA9/"},
             R"({"ssid":"a\tb\"c\\d\u0001\u001f)"
             "\x7f"
             R"(\b\f\n\r)"
             "\xC3\xA9"
             R"(/"})"),
        text("password written unmasked by default",
             WpaConfig{.security = WpaSecurity::SECURITY_WPA2_MIXED_PSK,
                       .ssid = "lab",
                       .password = "s3cret"},
             R"({"security":"SECURITY_WPA2_MIXED_PSK","ssid":"lab","password":"s3cret"})"),
        error("unnamed enum number", EegConfig{.freq = EegSr{9}}, "Invalid variant 9"),
        error("negative enum number", EegConfig{.gain = EegGain{-1}}, "Invalid variant -1"),
        error("first bad field in order", EegConfig{.freq = EegSr{9}, .gain = EegGain{-1}},
              "Invalid variant 9"),
        error("deep bad enum fails the whole text",
              MainApp{.msg_id = 1,
                      .eeg = EegAcqResponse{.data = EegData{.lead_off_chip = EegChip{5}}}},
              "Invalid variant 5"),
    });
}

TEST(ProtoJson, FloatFormat) {
    struct FloatCase {
        float value;
        const char* text;
    };
    // The digits are the fewest that read back as the same float: 123456789 is stored as 123456792
    // and written as 123456790.0. Plain notation carries at least one decimal and covers 0.000001
    // up to 1.5e12 here. 1e-7 and 1e13 switch to an exponent, which has a plus sign when positive
    // and needs no ".0".
    const FloatCase cases[] = {
        {1.0f, "1.0"},
        {-1.0f, "-1.0"},
        {12.25f, "12.25"},
        {0.1f, "0.1"},
        {0.001f, "0.001"},
        {0.000001f, "0.000001"},
        {1e-7f, "1e-7"},
        {1.25e-7f, "1.25e-7"},
        {3e10f, "30000000000.0"},
        {1e12f, "1000000000000.0"},
        {1.5e12f, "1500000000000.0"},
        {1e13f, "1e+13"},
        {1.5e13f, "1.5e+13"},
        {123456789.0f, "123456790.0"},
        {1.2345678f, "1.2345678"},
        {16777216.0f, "16777216.0"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {-std::numeric_limits<float>::max(), "-3.4028235e+38"},
        {std::numeric_limits<float>::min(), "1.1754944e-38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
    };
    for (const FloatCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Only x is set; y and z stay at zero and are left out, so the whole text can be compared.
        const auto written = to_json(Xyz{.x = c.value});
        ASSERT_TRUE(written.ok());
        EXPECT_EQ(*written, std::string(R"({"x":)") + c.text + "}");
    }
}

TEST(ProtoJson, PasswordMaskedForLogLines) {
    const AppBle message{
        .wifi_config = WiFiConfig{.wpa_config = WpaConfig{.ssid = "lab", .password = "s3cret"}}};
    // The mask has to reach a password nested two messages deep. It is three stars for a
    // six-letter password, so the length does not show either.
    const auto masked = to_json(message, {.mask_password = true});
    ASSERT_TRUE(masked.ok());
    EXPECT_EQ(*masked, R"({"wifiConfig":{"wpaConfig":{"ssid":"lab","password":"***"}}})");
    // An empty password stays left out, masked or not.
    const auto empty = to_json(WpaConfig{.ssid = "lab"}, {.mask_password = true});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, R"({"ssid":"lab"})");
}

TEST(ProtoJson, MemberWriterBuildsEnvelopes) {
    std::string out = "{";
    // The caller writes the outer braces. The last argument says whether this is the first member:
    // true writes no comma, false puts one in front. The key is escaped like any string, as the
    // quote in the second one shows.
    ASSERT_TRUE(append_json_member(out, "Mcu2App", MainApp{.msg_id = 5}, true).ok());
    ASSERT_TRUE(append_json_member(out, "k\"", MainApp{}, false).ok());
    out += "}";
    EXPECT_EQ(out, R"({"Mcu2App":{"msgId":5},"k\"":{}})");
}

TEST(ProtoJson, StartsWithRequestedCapacity) {
    const auto small = to_json(AppMain{.msg_id = 1});
    ASSERT_TRUE(small.ok());
    // The text is only 11 characters long, so this capacity comes from the default reservation.
    // The checks use "at least" because a string may reserve more than it was asked for.
    EXPECT_GE(small->capacity(), 128u);
    const auto large = to_json(AppMain{.msg_id = 1}, {.initial_capacity = 4096});
    ASSERT_TRUE(large.ok());
    EXPECT_GE(large->capacity(), 4096u);
}

}  // namespace
}  // namespace orvia::proto
