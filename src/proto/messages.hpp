// The device messages of the `orvia_proto` package: wire enums, message structs and their field
// tables. A message is plain data: scalars at 0/false/empty are "not set", sub-messages (the
// `BoolValue` and `UInt32Value` wrappers included) are present or absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "proto/wire_table.hpp"

namespace orvia::proto {

// Each wire enum is declared once: its zero member `Unset` is never written in either encoding.
#define ORVIA_PROTO_ENUM_MEMBER(name, number) name = number,
// The entry ends in a comma because the lists separate their X(...) items by spaces alone. `#name`
// turns the identifier itself into the text, so renaming a member also changes the JSON output.
#define ORVIA_PROTO_ENUM_NAME(name, number) EnumMember{number, #name},
// Expands one list twice, into enumerators and into the `members` table, so a number and its name
// cannot drift apart. EegSr, for example, gets `EEG_SR_250Hz = 1` and the entry {1,
// "EEG_SR_250Hz"}. `Unset` is added outside the list and so has no table entry; a list must not
// use the number 0 itself. The fixed std::int32_t base lets a variable hold a number that no
// member has, which to_json() reports as an error.
#define ORVIA_PROTO_ENUM(Name, MEMBERS)                                             \
    enum class Name : std::int32_t { Unset = 0, MEMBERS(ORVIA_PROTO_ENUM_MEMBER) }; \
    template <>                                                                     \
    struct EnumTraits<Name> {                                                       \
        static constexpr std::string_view name = #Name;                             \
        static constexpr EnumMember members[] = {MEMBERS(ORVIA_PROTO_ENUM_NAME)};   \
    };

// clang-format off
#define ORVIA_EEG_SR(X) X(EEG_SR_250Hz, 1) X(EEG_SR_500Hz, 2) X(EEG_SR_1000Hz, 3) X(EEG_SR_2000Hz, 4)
// The number is the position in the list, not the figure in the name: EEG_GAIN_6 is 4 and
// EEG_GAIN_24 is 7. Casting the enum to an integer therefore does not yield the gain.
#define ORVIA_EEG_GAIN(X) X(EEG_GAIN_1, 1) X(EEG_GAIN_2, 2) X(EEG_GAIN_4, 3) X(EEG_GAIN_6, 4) \
    X(EEG_GAIN_8, 5) X(EEG_GAIN_12, 6) X(EEG_GAIN_24, 7)
// Short names such as NORMAL do not collide with other enums because the members are scoped by
// `enum class`.
#define ORVIA_EEG_SOURCE(X) X(NORMAL, 1) X(SHORTED, 2) X(MVDD, 3) X(TEST_SIGNAL, 4)
#define ORVIA_EEG_MODE(X) X(EEG_MODE_NORMAL, 1) X(EEG_MODE_LEAD_OFF, 2)
#define ORVIA_EEG_CHIP(X) X(CHIP_1, 1) X(CHIP_2, 2) X(CHIP_3, 3) X(CHIP_4, 4)
// DC has the number 1, so choosing it is written out and stays distinct from `Unset`. The mixed
// case of AC_Fdr_4 reaches the JSON text as it stands.
#define ORVIA_LEAD_OFF_AC_FREQ(X) X(DC, 1) X(AC_7P8HZ, 2) X(AC_31P2HZ, 3) X(AC_Fdr_4, 4)
// The names mix nA and uA, so the step from 2 to 3 goes from 24 nA to 6 uA. Map the members one by
// one instead of computing a current from the number.
#define ORVIA_LEAD_OFF_CUR(X) X(CUR_6nA, 1) X(CUR_24nA, 2) X(CUR_6uA, 3) X(CUR_24uA, 4)
// Equal numbers mean different rates in the two rate enums: 1 is 50 Hz here and 250 Hz in EegSr.
// Keeping them as separate types stops one from being assigned to the other.
#define ORVIA_IMU_SR(X) X(IMU_SR_50Hz, 1) X(IMU_SR_100Hz, 2)
#define ORVIA_IMU_DATA_TYPE(X) X(RAW_DATA, 1) X(CALIBRATED_DATA, 2)
// An open network is the explicit value 1, so it can be told from a configuration that names no
// security at all.
#define ORVIA_WPA_SECURITY(X) X(SECURITY_OPEN, 1) X(SECURITY_WPA2_MIXED_PSK, 2)
#define ORVIA_WIFI_STATUS(X) X(IDLE, 1) X(CONNECTING, 2) X(CONN_SUCCESS, 3) X(CONN_FAIL, 4)
// There is no member for success. A field left at `Unset` says only that no error was given, and
// it does not appear in the encoded message.
#define ORVIA_CONFIG_ERR(X) X(CONFIG_ERR_HARDWARE, 1) X(CONFIG_ERR_PARAMETER, 2) X(CONFIG_ERR_UNKNOWN, 3)
#define ORVIA_OTA_CMD(X) X(OTA_START, 1) X(OTA_REBOOT, 2)
// ABORT has the highest number although it is not the last stage of a completed update, so
// comparing states with < or > does not measure progress.
#define ORVIA_OTA_STATE(X) X(DOWNLOADING, 1) X(DOWNLOAD_FINISHED, 2) X(REBOOTING, 3) X(REBOOTED, 4) \
    X(ABORT, 5)
// clang-format on

ORVIA_PROTO_ENUM(EegSr, ORVIA_EEG_SR)
ORVIA_PROTO_ENUM(EegGain, ORVIA_EEG_GAIN)
ORVIA_PROTO_ENUM(EegSource, ORVIA_EEG_SOURCE)
ORVIA_PROTO_ENUM(EegMode, ORVIA_EEG_MODE)
ORVIA_PROTO_ENUM(EegChip, ORVIA_EEG_CHIP)
ORVIA_PROTO_ENUM(LeadOffAcFreq, ORVIA_LEAD_OFF_AC_FREQ)
ORVIA_PROTO_ENUM(LeadOffCur, ORVIA_LEAD_OFF_CUR)
ORVIA_PROTO_ENUM(ImuSr, ORVIA_IMU_SR)
ORVIA_PROTO_ENUM(ImuDataType, ORVIA_IMU_DATA_TYPE)
ORVIA_PROTO_ENUM(WpaSecurity, ORVIA_WPA_SECURITY)
ORVIA_PROTO_ENUM(WifiStatus, ORVIA_WIFI_STATUS)
ORVIA_PROTO_ENUM(ConfigErr, ORVIA_CONFIG_ERR)
ORVIA_PROTO_ENUM(OtaCmd, ORVIA_OTA_CMD)
ORVIA_PROTO_ENUM(OtaState, ORVIA_OTA_STATE)

#undef ORVIA_PROTO_ENUM
#undef ORVIA_EEG_SR
#undef ORVIA_EEG_GAIN
#undef ORVIA_EEG_SOURCE
#undef ORVIA_EEG_MODE
#undef ORVIA_EEG_CHIP
#undef ORVIA_LEAD_OFF_AC_FREQ
#undef ORVIA_LEAD_OFF_CUR
#undef ORVIA_IMU_SR
#undef ORVIA_IMU_DATA_TYPE
#undef ORVIA_WPA_SECURITY
#undef ORVIA_WIFI_STATUS
#undef ORVIA_CONFIG_ERR
#undef ORVIA_OTA_CMD
#undef ORVIA_OTA_STATE
#undef ORVIA_PROTO_ENUM_NAME
#undef ORVIA_PROTO_ENUM_MEMBER

// Declares the table of message `M`: its name and its fields in ascending number order.
#define ORVIA_PROTO_MESSAGE(M, ...)                             \
    template <>                                                 \
    struct MessageTraits<M> {                                   \
        static constexpr std::string_view name = #M;            \
        static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    };

struct BoolValue {
    // False is the default and is left out even inside the wrapper, so presence carries the
    // information: an absent `enable` writes nothing, a present false writes "enable":{} and a
    // present true writes "enable":{"value":true}.
    bool value = false;
    // The defaulted comparison goes member by member. In messages that hold optionals, an absent
    // wrapper and a present one with value false compare unequal, matching their different
    // encodings.
    bool operator==(const BoolValue&) const = default;
};
// The arguments of `field` are the member pointer, the field number, the snake_case name and the
// JSON key. The table follows its struct because taking member pointers needs the complete type. A
// new member without an entry here takes part in operator== but is unknown to code driven by the
// table.
ORVIA_PROTO_MESSAGE(BoolValue, field<&BoolValue::value>(1, "value", "value"))

struct UInt32Value {
    std::uint32_t value = 0;
    bool operator==(const UInt32Value&) const = default;
};
ORVIA_PROTO_MESSAGE(UInt32Value, field<&UInt32Value::value>(1, "value", "value"))

struct EegConfig {
    // The empty braces initialise the enum to 0, which is `Unset`. Without them a
    // default-initialised message would hold an indeterminate number.
    EegSr freq{};
    EegGain gain{};
    EegSource source{};
    bool operator==(const EegConfig&) const = default;
};
ORVIA_PROTO_MESSAGE(EegConfig, field<&EegConfig::freq>(1, "freq", "freq"),
                    field<&EegConfig::gain>(2, "gain", "gain"),
                    field<&EegConfig::source>(3, "source", "source"))

struct EegLeadOffConfig {
    EegChip chip{};
    LeadOffAcFreq ac_freq{};
    LeadOffCur current{};
    // This is a sampling rate of type EegSr; the lead-off frequency is the separate `ac_freq`,
    // whose numbers have another meaning.
    EegSr freq{};
    EegGain gain{};
    bool operator==(const EegLeadOffConfig&) const = default;
};
ORVIA_PROTO_MESSAGE(EegLeadOffConfig, field<&EegLeadOffConfig::chip>(1, "chip", "chip"),
                    field<&EegLeadOffConfig::ac_freq>(2, "ac_freq", "acFreq"),
                    field<&EegLeadOffConfig::current>(3, "current", "current"),
                    field<&EegLeadOffConfig::freq>(4, "freq", "freq"),
                    field<&EegLeadOffConfig::gain>(5, "gain", "gain"))

// One front-end block as carried by a sample: 108 bytes when well formed, held in place.
using EegBlockBytes = InlineBytes<108>;

// One sample of all channels: `data` is one 108-byte front-end block.
struct EegSample {
    // Zero counts as not set, so a sample stamped 0 is encoded without its timestamp, and a reader
    // has to take the missing field as 0.
    std::uint32_t timestamp = 0;
    // A full block of 108 bytes becomes 144 base64 characters in JSON (36 groups of three bytes,
    // four characters each), without padding. The storage is part of the struct, so moving a
    // sample copies the bytes just as copying it does.
    EegBlockBytes data;
    std::uint32_t stat = 0;
    bool operator==(const EegSample&) const = default;
};
ORVIA_PROTO_MESSAGE(EegSample, field<&EegSample::timestamp>(1, "timestamp", "timestamp"),
                    field<&EegSample::data>(2, "data", "data"),
                    field<&EegSample::stat>(3, "stat", "stat"))

// Up to ten samples; samples 5 to 10 follow the three scalar fields on the wire.
struct EegData {
    // The samples are separate optionals, not a list, so a gap is possible: sample_3 can be
    // present while sample_2 is absent. Test each one before reading it, and do not infer a count
    // from the last one present.
    std::optional<EegSample> sample_1;
    std::optional<EegSample> sample_2;
    std::optional<EegSample> sample_3;
    std::optional<EegSample> sample_4;
    EegChip lead_off_chip{};
    EegSr freq{};
    EegGain gain{};
    // From here the field number is the sample's index plus 3: sample_5 is field 8 and sample_10
    // is field 13. For the first four samples the number equals the index.
    std::optional<EegSample> sample_5;
    std::optional<EegSample> sample_6;
    std::optional<EegSample> sample_7;
    std::optional<EegSample> sample_8;
    std::optional<EegSample> sample_9;
    std::optional<EegSample> sample_10;
    bool operator==(const EegData&) const = default;
};
ORVIA_PROTO_MESSAGE(EegData, field<&EegData::sample_1>(1, "sample_1", "sample1"),
                    field<&EegData::sample_2>(2, "sample_2", "sample2"),
                    field<&EegData::sample_3>(3, "sample_3", "sample3"),
                    field<&EegData::sample_4>(4, "sample_4", "sample4"),
                    field<&EegData::lead_off_chip>(5, "lead_off_chip", "leadOffChip"),
                    field<&EegData::freq>(6, "freq", "freq"),
                    field<&EegData::gain>(7, "gain", "gain"),
                    field<&EegData::sample_5>(8, "sample_5", "sample5"),
                    field<&EegData::sample_6>(9, "sample_6", "sample6"),
                    field<&EegData::sample_7>(10, "sample_7", "sample7"),
                    field<&EegData::sample_8>(11, "sample_8", "sample8"),
                    field<&EegData::sample_9>(12, "sample_9", "sample9"),
                    field<&EegData::sample_10>(13, "sample_10", "sample10"))

struct EegAcqRequest {
    std::optional<EegConfig> config;
    std::optional<EegLeadOffConfig> lead_off;
    std::optional<BoolValue> config_req;
    std::optional<BoolValue> lead_off_req;
    // The wrapper gives three states: absent, present with false and present with true. As a plain
    // bool, false would be left out of the message and could not be told from a request that does
    // not mention `enable`.
    std::optional<BoolValue> enable;
    // A bare enum needs no wrapper, because `Unset` is not one of the modes and already stands for
    // absence.
    EegMode mode{};
    std::optional<BoolValue> mode_req;
    bool operator==(const EegAcqRequest&) const = default;
};
// Numbering starts at 2 here, whereas `config` is field 1 in EegAcqResponse. The numbers identify
// the fields on the wire, so they must not be shifted to close the gap.
ORVIA_PROTO_MESSAGE(EegAcqRequest, field<&EegAcqRequest::config>(2, "config", "config"),
                    field<&EegAcqRequest::lead_off>(3, "lead_off", "leadOff"),
                    field<&EegAcqRequest::config_req>(4, "config_req", "configReq"),
                    field<&EegAcqRequest::lead_off_req>(5, "lead_off_req", "leadOffReq"),
                    field<&EegAcqRequest::enable>(6, "enable", "enable"),
                    field<&EegAcqRequest::mode>(7, "mode", "mode"),
                    field<&EegAcqRequest::mode_req>(8, "mode_req", "modeReq"))

struct EegAcqResponse {
    std::optional<EegConfig> config;
    // std::optional keeps its value in place, so the room for ten 108-byte blocks, over 1080
    // bytes, is part of this struct and of MainApp even when no data is present. Pass these
    // messages by reference where possible.
    std::optional<EegData> data;
    std::optional<EegLeadOffConfig> lead_off;
    EegMode mode{};
    bool operator==(const EegAcqResponse&) const = default;
};
ORVIA_PROTO_MESSAGE(EegAcqResponse, field<&EegAcqResponse::config>(1, "config", "config"),
                    field<&EegAcqResponse::data>(2, "data", "data"),
                    field<&EegAcqResponse::lead_off>(3, "lead_off", "leadOff"),
                    field<&EegAcqResponse::mode>(4, "mode", "mode"))

struct Xyz {
    // A component equal to 0 is left out by itself: x = 1.5, y = 0, z = 2.5 is written as
    // {"x":1.5,"z":2.5}. A missing axis therefore reads as 0, not as an error.
    float x = 0;
    float y = 0;
    float z = 0;
    // Floats are compared exactly, and NaN is unequal to itself, so a message holding a NaN does
    // not even equal its own copy. This carries over to the messages that contain an Xyz.
    bool operator==(const Xyz&) const = default;
};
ORVIA_PROTO_MESSAGE(Xyz, field<&Xyz::x>(1, "x", "x"), field<&Xyz::y>(2, "y", "y"),
                    field<&Xyz::z>(3, "z", "z"))

struct ImuCalibrationConfig {
    std::optional<Xyz> acc;
    std::optional<Xyz> gyro;
    std::optional<Xyz> mag_hard_iron;
    // The three soft-iron vectors carry nine floats between them. Each vector is present or absent
    // on its own, so a partial set can be represented and has to be checked for.
    std::optional<Xyz> mag_soft_iron_a;
    std::optional<Xyz> mag_soft_iron_b;
    std::optional<Xyz> mag_soft_iron_c;
    bool operator==(const ImuCalibrationConfig&) const = default;
};
ORVIA_PROTO_MESSAGE(
    ImuCalibrationConfig, field<&ImuCalibrationConfig::acc>(1, "acc", "acc"),
    field<&ImuCalibrationConfig::gyro>(2, "gyro", "gyro"),
    field<&ImuCalibrationConfig::mag_hard_iron>(3, "mag_hard_iron", "magHardIron"),
    field<&ImuCalibrationConfig::mag_soft_iron_a>(4, "mag_soft_iron_a", "magSoftIronA"),
    field<&ImuCalibrationConfig::mag_soft_iron_b>(5, "mag_soft_iron_b", "magSoftIronB"),
    field<&ImuCalibrationConfig::mag_soft_iron_c>(6, "mag_soft_iron_c", "magSoftIronC"))

struct ImuConfig {
    ImuSr freq{};
    ImuDataType acc_type{};
    ImuDataType gyro_type{};
    ImuDataType mag_type{};
    std::optional<ImuCalibrationConfig> correction;
    // Zero means that no coefficient was given. Check for it before using the value as a factor,
    // or the readings would be wiped out.
    float acc_coefficient = 0;
    float gyro_coefficient = 0;
    float mag_coefficient = 0;
    bool operator==(const ImuConfig&) const = default;
};
ORVIA_PROTO_MESSAGE(ImuConfig, field<&ImuConfig::freq>(1, "freq", "freq"),
                    field<&ImuConfig::acc_type>(2, "acc_type", "accType"),
                    field<&ImuConfig::gyro_type>(3, "gyro_type", "gyroType"),
                    field<&ImuConfig::mag_type>(4, "mag_type", "magType"),
                    field<&ImuConfig::correction>(5, "correction", "correction"),
                    field<&ImuConfig::acc_coefficient>(6, "acc_coefficient", "accCoefficient"),
                    field<&ImuConfig::gyro_coefficient>(7, "gyro_coefficient", "gyroCoefficient"),
                    field<&ImuConfig::mag_coefficient>(8, "mag_coefficient", "magCoefficient"))

// One sensor's three axes.
struct ImuValue {
    float cord_x = 0;
    float cord_y = 0;
    float cord_z = 0;
    ImuDataType type{};
    bool operator==(const ImuValue&) const = default;
};
// Numbering starts at 2. In the last entry the first string, `r#type`, differs from the member's
// name, while JSON uses the second one, `type`; neither string can be derived from the other in
// general.
ORVIA_PROTO_MESSAGE(ImuValue, field<&ImuValue::cord_x>(2, "cord_x", "cordX"),
                    field<&ImuValue::cord_y>(3, "cord_y", "cordY"),
                    field<&ImuValue::cord_z>(4, "cord_z", "cordZ"),
                    field<&ImuValue::type>(5, "r#type", "type"))

// One IMU sample.
struct ImuData {
    std::uint32_t timestamp = 0;
    std::optional<ImuValue> accel;
    std::optional<ImuValue> gyro;
    std::optional<ImuValue> mag;
    // The same three coefficients also exist in ImuConfig, but as fields 6 to 8 instead of 5 to 7,
    // and `freq` is 8 here and 1 there. The two tables cannot stand in for each other.
    float acc_coefficient = 0;
    float gyro_coefficient = 0;
    float mag_coefficient = 0;
    ImuSr freq{};
    bool operator==(const ImuData&) const = default;
};
ORVIA_PROTO_MESSAGE(ImuData, field<&ImuData::timestamp>(1, "timestamp", "timestamp"),
                    field<&ImuData::accel>(2, "accel", "accel"),
                    field<&ImuData::gyro>(3, "gyro", "gyro"), field<&ImuData::mag>(4, "mag", "mag"),
                    field<&ImuData::acc_coefficient>(5, "acc_coefficient", "accCoefficient"),
                    field<&ImuData::gyro_coefficient>(6, "gyro_coefficient", "gyroCoefficient"),
                    field<&ImuData::mag_coefficient>(7, "mag_coefficient", "magCoefficient"),
                    field<&ImuData::freq>(8, "freq", "freq"))

struct ImuAcqRequest {
    std::optional<ImuConfig> config;
    std::optional<BoolValue> config_req;
    std::optional<BoolValue> enable;
    bool operator==(const ImuAcqRequest&) const = default;
};
// The numbers are local to the message: `enable` is 4 here and 6 in EegAcqRequest.
ORVIA_PROTO_MESSAGE(ImuAcqRequest, field<&ImuAcqRequest::config>(2, "config", "config"),
                    field<&ImuAcqRequest::config_req>(3, "config_req", "configReq"),
                    field<&ImuAcqRequest::enable>(4, "enable", "enable"))

struct ImuAcqResponse {
    std::optional<ImuConfig> config;
    std::optional<ImuData> data;
    bool operator==(const ImuAcqResponse&) const = default;
};
ORVIA_PROTO_MESSAGE(ImuAcqResponse, field<&ImuAcqResponse::config>(1, "config", "config"),
                    field<&ImuAcqResponse::data>(2, "data", "data"))

struct DeviceInfo {
    std::string model;
    std::string sn;
    // Raw bytes, not text: six bytes appear in JSON as eight base64 characters, not as hex pairs.
    // The type does not enforce a length.
    Bytes mac;
    std::string hw_version;
    std::string fw_version;
    bool operator==(const DeviceInfo&) const = default;
};
ORVIA_PROTO_MESSAGE(DeviceInfo, field<&DeviceInfo::model>(1, "model", "model"),
                    field<&DeviceInfo::sn>(2, "sn", "sn"), field<&DeviceInfo::mac>(3, "mac", "mac"),
                    field<&DeviceInfo::hw_version>(4, "hw_version", "hwVersion"),
                    field<&DeviceInfo::fw_version>(5, "fw_version", "fwVersion"))

struct DeviceInfoConfig {
    // These three fields have the types and numbers of their counterparts in DeviceInfo. The
    // version strings exist only there, so they can be reported to the host but not sent with this
    // message.
    std::string model;
    std::string sn;
    Bytes mac;
    bool operator==(const DeviceInfoConfig&) const = default;
};
ORVIA_PROTO_MESSAGE(DeviceInfoConfig, field<&DeviceInfoConfig::model>(1, "model", "model"),
                    field<&DeviceInfoConfig::sn>(2, "sn", "sn"),
                    field<&DeviceInfoConfig::mac>(3, "mac", "mac"))

struct HardwareInfo {
    // A level of 0 is left out, giving an empty object. That the enclosing `hw_info` is present is
    // what tells an empty battery from no answer.
    std::uint32_t bat_level = 0;
    bool operator==(const HardwareInfo&) const = default;
};
ORVIA_PROTO_MESSAGE(HardwareInfo, field<&HardwareInfo::bat_level>(1, "bat_level", "batLevel"))

struct WpaConfig {
    WpaSecurity security{};
    std::string ssid;
    // `JsonOptions::mask_password` refers to this member and is off by default, so JSON meant for
    // a log line has to request it. An empty password is left out as not set. Another secret added
    // to this struct would not be covered by that option as it is described.
    std::string password;
    bool operator==(const WpaConfig&) const = default;
};
ORVIA_PROTO_MESSAGE(WpaConfig, field<&WpaConfig::security>(1, "security", "security"),
                    field<&WpaConfig::ssid>(2, "ssid", "ssid"),
                    field<&WpaConfig::password>(3, "password", "password"))

struct WiFiConfig {
    // The wrapper keeps an explicit 0 apart from a setting that is not mentioned: a present 0 is
    // written as "band40mhz":{}.
    std::optional<UInt32Value> band_40mhz;
    std::optional<WpaConfig> wpa_config;
    bool operator==(const WiFiConfig&) const = default;
};
ORVIA_PROTO_MESSAGE(WiFiConfig, field<&WiFiConfig::band_40mhz>(1, "band_40mhz", "band40mhz"),
                    field<&WiFiConfig::wpa_config>(2, "wpa_config", "wpaConfig"))

struct OtaData {
    // The chunk at the start of the image has offset 0 and is therefore encoded without this
    // field; a missing offset means 0.
    std::uint32_t offset = 0;
    // build_frame() refuses a payload above kMaxPayloadLength, and that limit covers the whole
    // encoded message. A chunk must leave room for the fields around it.
    Bytes data;
    bool finished = false;
    bool operator==(const OtaData&) const = default;
};
ORVIA_PROTO_MESSAGE(OtaData, field<&OtaData::offset>(1, "offset", "offset"),
                    field<&OtaData::data>(2, "data", "data"),
                    field<&OtaData::finished>(3, "finished", "finished"))

// A firmware-update command or image chunk.
struct OtaConfig {
    OtaCmd cmd{};
    // Nothing in the type ties the chunk to `cmd`: a message can carry data while `cmd` is
    // `Unset`, or a command without data.
    std::optional<OtaData> ota_data;
    std::uint32_t file_size = 0;
    // Both digests are strings, so JSON shows their text as it stands, unlike the Bytes members,
    // which become base64.
    std::string file_md5;
    std::string file_sha256;
    bool operator==(const OtaConfig&) const = default;
};
ORVIA_PROTO_MESSAGE(OtaConfig, field<&OtaConfig::cmd>(1, "cmd", "cmd"),
                    field<&OtaConfig::ota_data>(2, "ota_data", "otaData"),
                    field<&OtaConfig::file_size>(3, "file_size", "fileSize"),
                    field<&OtaConfig::file_md5>(4, "file_md5", "fileMd5"),
                    field<&OtaConfig::file_sha256>(5, "file_sha256", "fileSha256"))

// The device's update state and the image offset it asks for.
struct OtaConfigResp {
    OtaState state{};
    // An offset of 0 is left out, so a device asking for the start of the image sends the same
    // bytes as one that gives no offset. Read it together with `state`.
    std::uint32_t offset = 0;
    bool operator==(const OtaConfigResp&) const = default;
};
ORVIA_PROTO_MESSAGE(OtaConfigResp, field<&OtaConfigResp::state>(1, "state", "state"),
                    field<&OtaConfigResp::offset>(2, "offset", "offset"))

// Host to main controller: commands and queries.
struct AppMain {
    // take_msg_id() starts at 1, so the first id it hands out is not mistaken for the not-set
    // value 0.
    std::uint32_t msg_id = 0;
    std::optional<EegAcqRequest> eeg;
    std::optional<ImuAcqRequest> imu;
    std::optional<OtaConfig> ota_cfg;
    std::optional<BoolValue> device_info_req;
    std::optional<BoolValue> hw_info_req;
    bool operator==(const AppMain&) const = default;
};
// Number 2 is skipped; MainApp uses it for `err`. Fields 3 to 7 line up with the answers there,
// for example 6 is `device_info_req` here and `device_info` there, but their types differ, so
// bytes must be decoded as the message of their own direction.
ORVIA_PROTO_MESSAGE(AppMain, field<&AppMain::msg_id>(1, "msg_id", "msgId"),
                    field<&AppMain::eeg>(3, "eeg", "eeg"), field<&AppMain::imu>(4, "imu", "imu"),
                    field<&AppMain::ota_cfg>(5, "ota_cfg", "otaCfg"),
                    field<&AppMain::device_info_req>(6, "device_info_req", "deviceInfoReq"),
                    field<&AppMain::hw_info_req>(7, "hw_info_req", "hwInfoReq"))

// Main controller to host: answers and streamed data.
struct MainApp {
    std::uint32_t msg_id = 0;
    ConfigErr err{};
    // The optionals are independent, not alternatives: one message may hold several of them, or
    // just an id and an error. Check each one instead of stopping at the first that is present.
    std::optional<EegAcqResponse> eeg;
    std::optional<ImuAcqResponse> imu;
    std::optional<OtaConfigResp> ota_resp;
    std::optional<DeviceInfo> device_info;
    std::optional<HardwareInfo> hw_info;
    bool operator==(const MainApp&) const = default;
};
ORVIA_PROTO_MESSAGE(MainApp, field<&MainApp::msg_id>(1, "msg_id", "msgId"),
                    field<&MainApp::err>(2, "err", "err"), field<&MainApp::eeg>(3, "eeg", "eeg"),
                    field<&MainApp::imu>(4, "imu", "imu"),
                    field<&MainApp::ota_resp>(5, "ota_resp", "otaResp"),
                    field<&MainApp::device_info>(6, "device_info", "deviceInfo"),
                    field<&MainApp::hw_info>(7, "hw_info", "hwInfo"))

// Host to BLE module: commands and queries.
struct AppBle {
    std::uint32_t msg_id = 0;
    // The host sends the shorter DeviceInfoConfig under this name, while BleApp answers with the
    // full DeviceInfo.
    std::optional<DeviceInfoConfig> device_info;
    std::optional<WiFiConfig> wifi_config;
    std::optional<OtaConfig> ota_cfg;
    std::optional<BoolValue> device_info_req;
    std::optional<BoolValue> wifi_config_req;
    std::optional<BoolValue> wifi_status_req;
    bool operator==(const AppBle&) const = default;
};
// Unlike AppMain and MainApp, the numbers here do not line up with the answers: `ota_cfg` is 5 but
// `ota_resp` in BleApp is 6, and `wifi_status_req` is 8 but `wifi_status` is 5.
ORVIA_PROTO_MESSAGE(AppBle, field<&AppBle::msg_id>(1, "msg_id", "msgId"),
                    field<&AppBle::device_info>(3, "device_info", "deviceInfo"),
                    field<&AppBle::wifi_config>(4, "wifi_config", "wifiConfig"),
                    field<&AppBle::ota_cfg>(5, "ota_cfg", "otaCfg"),
                    field<&AppBle::device_info_req>(6, "device_info_req", "deviceInfoReq"),
                    field<&AppBle::wifi_config_req>(7, "wifi_config_req", "wifiConfigReq"),
                    field<&AppBle::wifi_status_req>(8, "wifi_status_req", "wifiStatusReq"))

// BLE module to host: answers.
struct BleApp {
    std::uint32_t msg_id = 0;
    // Same type and number as `err` in MainApp, but the JSON key is "error" here and "err" there,
    // so code reading the text must handle both.
    ConfigErr error{};
    std::optional<DeviceInfo> device_info;
    // The answer reuses the type of the request, so it can bring a WiFi password back from the
    // device. Mask it when this message is logged as JSON.
    std::optional<WiFiConfig> wifi_config;
    WifiStatus wifi_status{};
    std::optional<OtaConfigResp> ota_resp;
    bool operator==(const BleApp&) const = default;
};
ORVIA_PROTO_MESSAGE(BleApp, field<&BleApp::msg_id>(1, "msg_id", "msgId"),
                    field<&BleApp::error>(2, "error", "error"),
                    field<&BleApp::device_info>(3, "device_info", "deviceInfo"),
                    field<&BleApp::wifi_config>(4, "wifi_config", "wifiConfig"),
                    field<&BleApp::wifi_status>(5, "wifi_status", "wifiStatus"),
                    field<&BleApp::ota_resp>(6, "ota_resp", "otaResp"))

#undef ORVIA_PROTO_MESSAGE

// Every message type, for code that instantiates or tests something per message.
// clang-format off
#define ORVIA_PROTO_MESSAGES(X) \
    X(AppMain) \
    X(MainApp) \
    X(AppBle) \
    X(BleApp) \
    X(EegAcqRequest) \
    X(EegAcqResponse) \
    X(EegConfig) \
    X(EegLeadOffConfig) \
    X(EegData) \
    X(EegSample) \
    X(ImuAcqRequest) \
    X(ImuAcqResponse) \
    X(ImuConfig) \
    X(ImuCalibrationConfig) \
    X(Xyz) \
    X(ImuData) \
    X(ImuValue) \
    X(DeviceInfo) \
    X(DeviceInfoConfig) \
    X(HardwareInfo) \
    X(WiFiConfig) \
    X(WpaConfig) \
    X(OtaConfig) \
    X(OtaData) \
    X(OtaConfigResp) \
    X(BoolValue) \
    X(UInt32Value)
// clang-format on

}  // namespace orvia::proto
