// The device client's core: the command catalogue, the gyroscope offset, and the sequences run
// against a recording connection (order, content, pauses, locking, error texts).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "data/config.hpp"
#include "data/edf_offer.hpp"
#include "device/commands.hpp"
#include "device/imu_calibration.hpp"
#include "device/sequences.hpp"
#include "proto/codec.hpp"
#include "proto/frame_builder.hpp"
#include "support/log_capture.hpp"

namespace orvia::device {
namespace {

using Clock = std::chrono::steady_clock;
using proto::AppMain;
using proto::BoolValue;
using testing::LogCapture;

// A present `BoolValue` holding false is not the same as an absent one: it is still encoded and
// tells the device to switch something off. So the expected messages name `kFalse` explicitly
// where a command disables a stream.
constexpr BoolValue kTrue{.value = true};
constexpr BoolValue kFalse{.value = false};

// The AppMain messages of a buffer of back-to-back frames from the host to the main controller.
std::vector<AppMain> decode_frames(std::span<const std::uint8_t> bytes) {
    // Walks the buffer frame by frame: checks the header, takes the payload that starts at byte
    // 11, checks the two closing CRC bytes, then moves on by the length the header gives. A write
    // that holds two frames therefore yields two messages, in the order sent.
    std::vector<AppMain> out;
    while (!bytes.empty()) {
        EXPECT_GE(bytes.size(), proto::kFrameOverhead);
        // `EXPECT_GE` records a failure but carries on, so the loop has to be left here; a tail
        // shorter than the overhead has no complete header or CRC to index.
        if (bytes.size() < proto::kFrameOverhead) break;
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "VLDR");
        EXPECT_EQ(bytes[8], 2);  // from APP
        EXPECT_EQ(bytes[9], 0);  // to MCU
        // The payload length is little-endian: bytes 0x04 0x01 mean 4 + 256 = 260. It leaves out
        // the header and CRC, which the next line adds to get the size of the whole frame.
        const std::size_t length = bytes[6] | (bytes[7] << 8);
        const std::size_t total = length + proto::kFrameOverhead;
        // The checksum covers everything in the frame before its own two bytes, header included,
        // and is stored low byte first.
        const std::uint16_t crc = proto::crc16_modbus(bytes.first(total - 2));
        EXPECT_EQ(bytes[total - 2] | (bytes[total - 1] << 8), crc);
        auto message = proto::decode<AppMain>(bytes.subspan(11, length));
        EXPECT_TRUE(message.ok());
        // A payload that fails to decode is reported above and left out, so the caller gets fewer
        // messages. Later frames are still read, because the step forward depends on the header's
        // length and not on the decoding.
        if (message) out.push_back(*message);
        bytes = bytes.subspan(total);
    }
    return out;
}

// ---- the catalogue ----------------------------------------------------------------------------

AppMain with_eeg(proto::EegAcqRequest eeg) {
    // The other fields, `msg_id` among them, keep their defaults. A command that set something
    // beyond its EEG request would therefore compare unequal.
    AppMain m;
    m.eeg = eeg;
    return m;
}
AppMain with_imu(proto::ImuAcqRequest imu) {
    // The IMU counterpart of `with_eeg`: the rest of the message stays at its defaults, so
    // equality also covers the fields a command must leave alone.
    AppMain m;
    m.imu = imu;
    return m;
}

TEST(DeviceCommands, EachCommandBuildsItsMessage) {
    // Three different magnitudes with one negative sign: swapped axes or a lost sign would make
    // the comparison fail.
    const Xyz offset{1.5f, -2.25f, 3.0f};
    const SoftIronCorrection soft{{1, 2, 3}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    AppMain device_info;
    device_info.device_info_req = kTrue;
    AppMain battery;
    battery.hw_info_req = kTrue;
    const proto::Xyz wire_offset{1.5f, -2.25f, 3.0f};
    using proto::ImuDataType;
    // Whole messages are compared, so a row fails for an extra field as well as for a missing one.
    // For example, the EEG configuration has to carry a present `enable` of false next to its
    // three settings, while the IMU configuration must carry no `enable`.
    const struct {
        const char* name;
        AppMain built;
        AppMain expected;
    } cases[] = {
        {"eeg query", command::eeg_query(),
         with_eeg({.config_req = kTrue, .lead_off_req = kTrue, .mode_req = kTrue})},
        {"start", command::start(), with_eeg({.enable = kTrue, .mode = proto::EegMode::EEG_MODE_NORMAL})},
        {"stop", command::stop(), with_eeg({.enable = kFalse})},
        {"eeg config", command::eeg_config({.fs = 3, .gain = 7, .signal = 4}),
         with_eeg({.config = proto::EegConfig{proto::EegSr(3), proto::EegGain(7), proto::EegSource(4)},
                   .enable = kFalse})},
        {"imu start", command::imu_start(), with_imu({.enable = kTrue})},
        {"imu stop", command::imu_stop(), with_imu({.enable = kFalse})},
        {"imu query", command::imu_query(), with_imu({.config_req = kTrue})},
        {"imu config", command::imu_config(2),
         with_imu({.config = proto::ImuConfig{.freq = proto::ImuSr(2)}})},
        {"device info", command::device_info_query(), device_info},
        {"battery", command::battery_query(), battery},
        {"gyro raw", command::gyro_raw_output(),
         with_imu({.config = proto::ImuConfig{.gyro_type = ImuDataType::RAW_DATA}, .enable = kTrue})},
        {"mag raw", command::mag_raw_output(),
         with_imu({.config = proto::ImuConfig{.mag_type = ImuDataType::RAW_DATA}, .enable = kTrue})},
        {"gyro correction", command::gyro_correction(offset),
         with_imu({.config = proto::ImuConfig{.correction = proto::ImuCalibrationConfig{
                                                  .gyro = wire_offset}}})},
        {"gyro calibrated", command::gyro_calibrated_output(),
         with_imu({.config = proto::ImuConfig{.gyro_type = ImuDataType::CALIBRATED_DATA},
                   .enable = kTrue})},
        {"mag correction", command::mag_correction(offset),
         with_imu({.config = proto::ImuConfig{.correction = proto::ImuCalibrationConfig{
                                                  .mag_hard_iron = wire_offset}}})},
        {"soft iron", command::soft_iron_correction(soft),
         with_imu({.config = proto::ImuConfig{.correction = proto::ImuCalibrationConfig{
                                                  .mag_hard_iron = proto::Xyz{1, 2, 3},
                                                  .mag_soft_iron_a = proto::Xyz{1, 0, 0},
                                                  .mag_soft_iron_b = proto::Xyz{0, 1, 0},
                                                  .mag_soft_iron_c = proto::Xyz{0, 0, 1}}}})},
        {"mag calibrated", command::mag_calibrated_output(),
         with_imu({.config = proto::ImuConfig{.mag_type = ImuDataType::CALIBRATED_DATA},
                   .enable = kTrue})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Neither side has an id yet; `encode_command` assigns it on a copy of the message or in
        // the frame, as the decoded comparison below shows.
        EXPECT_EQ(c.built, c.expected);
        // Encoded with the next id, and decoded back unchanged.
        auto encoded = encode_command(c.built);
        ASSERT_TRUE(encoded.ok());
        auto decoded = decode_frames(encoded->frame);
        ASSERT_EQ(decoded.size(), 1u);
        // The expected message takes the id that `encode_command` reported, so equality also
        // proves that the reported id is the one inside the frame. Callers rely on that when they
        // match a reply to a command.
        AppMain expected = c.expected;
        expected.msg_id = encoded->msg_id;
        EXPECT_EQ(decoded[0], expected);
    }
}

TEST(DeviceCommands, PresentFalseFlagsAreEmptyWrappersOnTheWire) {
    // eeg (3) { enable (6) { } }: a present false is a wrapper of length 0.
    auto stop = proto::encode(command::stop());
    // A tag is the field number times 8 plus the wire type, 2 for a nested message. Field 3 gives
    // 0x1A with 2 bytes inside; field 6 gives 0x32 with length 0. The id is still 0 here and so
    // takes no bytes.
    EXPECT_EQ(stop, (std::vector<std::uint8_t>{0x1A, 0x02, 0x32, 0x00}));
    // imu (4) { config (2) { freq (1) = 2 } }: nothing else of ImuConfig is encoded.
    auto imu = proto::encode(command::imu_config(2));
    // 0x22 is field 4 with 4 bytes inside, 0x12 is field 2 with 2 bytes inside, and 0x08 is field
    // 1 as a varint, followed by its value 2.
    EXPECT_EQ(imu, (std::vector<std::uint8_t>{0x22, 0x04, 0x12, 0x02, 0x08, 0x02}));
}

TEST(DeviceCommands, EncodingTakesConsecutiveIds) {
    // The counter is shared by the whole process and holds the next id to hand out, not the last
    // one used: if the first command gets n, the second gets n + 1 and the counter then reads n +
    // 2. Nothing else may encode a command between these lines.
    auto first = encode_command(command::start());
    auto second = encode_command(command::stop());
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(second->msg_id, first->msg_id + 1);
    EXPECT_EQ(proto::msg_id_counter().load(), second->msg_id + 1);
}

TEST(DeviceCommands, MergeFillsMissingSettingsOnlyWhenOneIsGiven) {
    // An empty request gives `nullopt` instead of a set of defaults, which is how the sequences
    // know to leave out the configuration frame. Once one setting is given, the others become fs
    // 1, gain 4 and signal 1, so a gain of 6 alone turns into {1, 6, 1}.
    EXPECT_EQ(merge_eeg_config({}), std::nullopt);
    EXPECT_EQ(merge_eeg_config({.gain = 6}), (EegSettings{1, 6, 1}));
    EXPECT_EQ(merge_eeg_config({.fs = 0}), (EegSettings{0, 4, 1}));  // SR_None counts as given
    EXPECT_EQ(merge_eeg_config({.fs = 4, .gain = 1, .signal = 2}), (EegSettings{4, 1, 2}));
}

TEST(DeviceCommands, SampleRateTableInHz) {
    // The index is the `fs` code. Codes 0 and 1 both mean 250 Hz, and from there the rate doubles
    // up to 2000 Hz for code 4. The sequence tests below rely on this table when they expect, say,
    // 500 Hz after sending code 2.
    const std::uint64_t hz[] = {250, 250, 500, 1000, 2000};
    for (std::uint8_t i = 0; i < 5; ++i)
        EXPECT_EQ(sample_rate_hz(i), hz[i]);
}

// ---- gyroscope offset -------------------------------------------------------------------------

std::vector<Xyz> ramp(std::size_t n) {
    // Sample i is (i, 2i, -i), so the mean of the first k samples is (k - 1) / 2 times (1, 2, -1).
    // For k = 250 that is (124.5, 249, -124.5). The different factors keep the axes from being
    // confused.
    std::vector<Xyz> out;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = static_cast<float>(i);
        out.push_back({v, 2 * v, -v});
    }
    return out;
}

TEST(DeviceGyroOffset, TooFewSamplesAbortWithTheUsableCount) {
    // The usable count is n less the newest fifty, and stops at zero: 49 samples give 0 and not a
    // wrapped unsigned number. 59 samples leave 9, one short of the ten required.
    for (auto [n, usable] : {std::pair{0, 0}, {49, 0}, {55, 5}, {59, 9}}) {
        // A fresh capture for each pass keeps the warning of one sample count out of the
        // comparison for the next.
        LogCapture capture;
        EXPECT_EQ(gyro_offset(ramp(n)), std::nullopt) << n;
        EXPECT_EQ(capture.messages(log::Level::Warn, "orvia_sdk::orvia::data"),
                  std::vector<std::string>{"IMU gyro calibration: only " + std::to_string(usable) +
                                           " samples (need ≥ 10), aborting"});
    }
}

TEST(DeviceGyroOffset, MeanOfAllButTheNewestFifty) {
    // 60 samples: exactly the first 10 (0..9, mean 4.5).
    EXPECT_EQ(gyro_offset(ramp(60)), (Xyz{4.5f, 9.0f, -4.5f}));
    // 300 samples: the first 250 (mean 124.5), logged with the count 250.
    LogCapture capture;
    EXPECT_EQ(gyro_offset(ramp(300)), (Xyz{124.5f, 249.0f, -124.5f}));
    // The capture began after the call with 60 samples, so a single line is expected. Whole values
    // are printed without a fraction, hence 249 beside 124.5.
    EXPECT_EQ(capture.messages(log::Level::Info, "orvia_sdk::orvia::data"),
              std::vector<std::string>{
                  "IMU gyro calibration: offset [124.5, 249, -124.5] computed from 250 samples"});
    // The newest fifty never count, however far off they are.
    std::vector<Xyz> still(100, Xyz{1, 2, 3});
    // The outliers go to the end because the vector runs from oldest to newest. Were just one of
    // them counted, the first axis would come out as 200 / 101, about 1.98, instead of 1.
    still.insert(still.end(), 50, Xyz{100, 100, 100});
    EXPECT_EQ(gyro_offset(still), (Xyz{1, 2, 3}));
}

TEST(DeviceGyroOffset, SumsInDoubleAndRoundsOnce) {
    // 0.1f summed 1000 times in float drifts; the double sum divided once gives 0.1f back.
    std::vector<Xyz> samples(1050, Xyz{0.1f, 1e7f, -0.1f});
    // With this one there are 1051 samples. The newest fifty, this odd one among them, are
    // dropped, which leaves 1001 equal samples. A float has 24 significant bits, so a sum of 1001
    // equal ones needs at most 34; a double's 53 hold it exactly and the division returns the
    // starting value.
    samples.push_back({1, 1, 1});
    auto offset = gyro_offset(samples);
    ASSERT_TRUE(offset);
    EXPECT_EQ((*offset)[0], 0.1f);
    EXPECT_EQ((*offset)[1], 1e7f);
    EXPECT_EQ((*offset)[2], -0.1f);
}

TEST(DeviceGyroOffset, NanSamplePropagates) {
    auto samples = ramp(70);
    // Sample 3 is among the 20 that count (70 less 50), so the NaN enters the sum of the second
    // axis. The axes are summed separately: the first still gives the mean of 0 to 19, which is
    // 9.5.
    samples[3][1] = std::numeric_limits<float>::quiet_NaN();
    auto offset = gyro_offset(samples);
    ASSERT_TRUE(offset);
    // NaN compares unequal even to itself, so `EXPECT_EQ` could not check this axis.
    EXPECT_TRUE(std::isnan((*offset)[1]));
    EXPECT_EQ((*offset)[0], 9.5f);
}

// ---- sequences against a recording connection -------------------------------------------------

struct Write {
    // Taken once the write has succeeded, so a gap between two entries runs from the end of one
    // write to the end of the next.
    Clock::time_point at;
    // A write may carry several frames back to back, as the stop and lead-off pair does, so the
    // messages are kept grouped by write.
    std::vector<AppMain> messages;
};

// Keeps each write waiting until it opens, so that a test acts while a frame is on its way.
struct WriteGate {
    // The flags are atomics because the connection runs on the runtime while the test thread
    // watches `reached` and sets `open`, without taking the client's lock, which the waiting
    // sequence holds.
    std::atomic<bool> reached{false};
    std::atomic<bool> open{false};
    std::atomic<std::size_t> passed{0};  // writes completed
};

// A connection that records what is written; writes from `fail_from` on fail. Like a socket's,
// its write syscall is bracketed; `in_write` runs inside the bracket, as a reader on another
// thread may between the syscall and its end.
struct FakeClient {
    // Holds successful writes. The fields here are guarded by the `AsyncMutex` around the client,
    // so tests set and read them through a lock.
    std::vector<Write> writes;
    std::vector<bool> edf_fed;  // per write: whether an EDF recording took batches then
    std::vector<std::string> events;
    // Compared with the number of successful writes. A failed write is not added, so the count
    // stays put and the writes after it fail too. The default maximum means that no write fails.
    std::size_t fail_from = std::numeric_limits<std::size_t>::max();
    std::string failure = "No active connection";
    bool connect_fails = false;
    std::shared_ptr<WriteGate> gate;
    std::function<void()> in_write;

    asio::awaitable<Status> send(std::span<const std::uint8_t> bytes,
                                 net::WriteBracket* bracket = nullptr) {
        // The wait comes before the write bracket opens, so a sequence aborted here has not begun
        // its write as far as the EDF recording is concerned. It suspends the coroutine instead of
        // blocking the thread, which leaves the runtime's workers free.
        if (gate) {
            gate->reached = true;
            while (!gate->open)
                co_await runtime::sleep(std::chrono::milliseconds(1));
        }
        // Decided once, before the bracket opens, so that `after_write` and the returned status
        // report the same outcome.
        const bool fails = writes.size() >= fail_from;
        // The order matters: the bracket opens first, and the EDF state is sampled after it. A
        // frame that changes the rate is thus recorded as not fed in its own write, not just in
        // the writes that follow.
        if (bracket != nullptr) bracket->before_write();
        if (!fails) {
            auto& edf = data::EdfSender();
            // The mutex is held for this block alone and is free again when `in_write` runs, which
            // may offer a batch to the same recording.
            std::lock_guard lock(edf.mutex);
            edf_fed.push_back(edf.sender.has_value() && !edf.holds());
        }
        if (in_write) in_write();
        if (bracket != nullptr) bracket->after_write(!fails);
        // Leaves before anything is recorded, so `writes.size()` is also the index of the write
        // that failed.
        if (fails) co_return Error{failure};
        writes.push_back({Clock::now(), decode_frames(bytes)});
        events.push_back("send");
        // Counted after the write has been recorded, so a test that sees `passed` above zero knows
        // that the first frame is already in `writes`.
        if (gate) ++gate->passed;
        co_return Status{};
    }
    void start_listen(proto::MessageParser) { events.push_back("listen"); }
    asio::awaitable<Status> connect() {
        events.push_back("connect");
        if (connect_fails) co_return Error{"Connection refused (os error 111)"};
        co_return Status{};
    }
};

using Shared = SharedClient<FakeClient>;

Shared fake() {
    // The shared pointer lets a detached task or a spawned sequence keep the client alive
    // alongside the test that made it.
    return std::make_shared<runtime::AsyncMutex<FakeClient>>();
}

// The writes once nothing holds the client any more.
std::vector<Write> writes_of(const Shared& client) {
    // Returns a copy made under the lock, so the caller can inspect it while other tasks go on
    // writing. The client is passed as a parameter, which is copied into the coroutine's frame,
    // and not captured, since a capture lives just as long as the closure object.
    return runtime::block_on([](Shared c) -> asio::awaitable<std::vector<Write>> {
        auto guard = co_await c->lock();
        co_return guard->writes;
    }(client));
}

// Polls `done` until it holds, for a time generous enough for a loaded machine.
template <class Pred>
bool eventually(Pred done) {
    // The predicate is tried before the deadline is looked at, so a condition that already holds
    // returns at once. Predicates may also store what they saw: several tests use the last value
    // they assigned after this returns.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

template <class T>
T run(asio::awaitable<T> work) {
    // Blocks the calling thread until the coroutine finishes, so it belongs on the test thread and
    // not inside a task of the runtime.
    return runtime::block_on(std::move(work));
}

proto::MessageParser parser() {
    // `start_stream` requires a parser, but the fake's `start_listen` just notes that it was
    // called, so its settings have no effect on these tests.
    return proto::MessageParser("dev", proto::MsgType::Orvia, {});
}

std::chrono::milliseconds gap(const Write& a, const Write& b) {
    // The cast cuts off fractions of a millisecond, so a pause that is slightly short fails the
    // `EXPECT_GE` checks instead of being rounded up to pass.
    return std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at);
}

AppMain id_less(AppMain m) {
    // Commands from the catalogue carry id 0 until they are encoded. Clearing the id of a written
    // message makes it comparable with them.
    m.msg_id = 0;
    return m;
}

TEST(DeviceSequences, StartStreamWithoutSettingsSkipsTheConfiguration) {
    // A value other than the default of 250 Hz: if the sequence touched the rate although no
    // settings were given, the check at the end would see it.
    data::eeg_sample_rate_hz().store(1000);
    auto client = fake();
    auto id = run(start_stream<FakeClient>(client, parser(), {}));
    ASSERT_TRUE(id.ok());
    auto writes = writes_of(client);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(id_less(writes[0].messages.at(0)), command::start());
    // The returned id is that of the EEG start frame, not of the last frame written.
    EXPECT_EQ(writes[0].messages[0].msg_id, *id);
    EXPECT_EQ(id_less(writes[1].messages.at(0)), command::imu_config(1));
    EXPECT_EQ(id_less(writes[2].messages.at(0)), command::imu_start());
    EXPECT_GE(gap(writes[1], writes[2]), kImuConfigPause);
    EXPECT_EQ(data::eeg_sample_rate_hz().load(), 1000u);
    auto events = run([](Shared c) -> asio::awaitable<std::vector<std::string>> {
        co_return (co_await c->lock())->events;
    }(client));
    // The listener is installed before the connection is opened, and the frames follow after that.
    // Changing this order in `start_stream` fails here.
    EXPECT_EQ(events, (std::vector<std::string>{"listen", "connect", "send", "send", "send"}));
}

TEST(DeviceSequences, StartStreamWithOneSettingConfiguresFirst) {
    auto client = fake();
    auto id = run(start_stream<FakeClient>(client, parser(), {.gain = 6}));
    ASSERT_TRUE(id.ok());
    auto writes = writes_of(client);
    ASSERT_EQ(writes.size(), 4u);
    // The gain alone was given, so the merge supplies fs 1 and signal 1. The same merge explains
    // the 250 Hz expected at the end.
    EXPECT_EQ(id_less(writes[0].messages.at(0)), command::eeg_config({1, 6, 1}));
    EXPECT_EQ(writes[1].messages.at(0).msg_id, *id);
    // The configuration frame took the id just before, so the start frame's id, and not that of
    // the first write, is what the caller gets.
    EXPECT_EQ(*id, writes[0].messages[0].msg_id + 1);
    EXPECT_GE(gap(writes[0], writes[1]), kChannelSilence);
    EXPECT_GE(gap(writes[2], writes[3]), kImuConfigPause);
    EXPECT_EQ(data::eeg_sample_rate_hz().load(), 250u);
}

TEST(DeviceSequences, StartStreamConnectFailureWritesNothing) {
    auto client = fake();
    run([](Shared c) -> asio::awaitable<void> { (co_await c->lock())->connect_fails = true; }(client));
    data::eeg_sample_rate_hz().store(500);
    auto id = run(start_stream<FakeClient>(client, parser(), {.fs = 4}));
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message, "Failed to connect to TCP server: Connection refused (os error 111)");
    EXPECT_TRUE(writes_of(client).empty());
    // Code 4 would have meant 2000 Hz. The rate stays at 500 because it changes after the
    // configuration is written, and the sequence ended at the connect.
    EXPECT_EQ(data::eeg_sample_rate_hz().load(), 500u);
}

TEST(DeviceSequences, UpdateAndEnableModeFramesAndPauses) {
    {
        auto client = fake();
        auto id = run(update_eeg_config<FakeClient>(client, {4, 7, 4}));
        ASSERT_TRUE(id.ok());
        auto writes = writes_of(client);
        ASSERT_EQ(writes.size(), 3u);
        EXPECT_EQ(id_less(writes[0].messages.at(0)), command::stop());
        EXPECT_EQ(id_less(writes[1].messages.at(0)), command::eeg_config({4, 7, 4}));
        EXPECT_EQ(id_less(writes[2].messages.at(0)), command::start());
        EXPECT_EQ(writes[2].messages[0].msg_id, *id);
        // The stop needs its silence before the configuration, and the configuration needs its own
        // before the restart; both pauses are checked because either could be lost separately.
        EXPECT_GE(gap(writes[0], writes[1]), kChannelSilence);
        EXPECT_GE(gap(writes[1], writes[2]), kChannelSilence);
        EXPECT_EQ(data::eeg_sample_rate_hz().load(), 2000u);
    }
    {
        auto client = fake();
        // With empty settings there is no configuration frame, so the sequence shrinks to stop,
        // one pause and start.
        ASSERT_TRUE(run(enable_eeg_stream_mode<FakeClient>(client, {})).ok());
        auto writes = writes_of(client);
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(id_less(writes[0].messages.at(0)), command::stop());
        EXPECT_EQ(id_less(writes[1].messages.at(0)), command::start());
        EXPECT_GE(gap(writes[0], writes[1]), kChannelSilence);
    }
    {
        auto client = fake();
        ASSERT_TRUE(run(enable_eeg_stream_mode<FakeClient>(client, {.fs = 3})).ok());
        auto writes = writes_of(client);
        ASSERT_EQ(writes.size(), 3u);
        // Code 3 was given alone, so gain 4 and signal 1 are filled in, and the stored rate
        // becomes 1000 Hz.
        EXPECT_EQ(id_less(writes[1].messages.at(0)), command::eeg_config({3, 4, 1}));
        EXPECT_EQ(data::eeg_sample_rate_hz().load(), 1000u);
    }
}

TEST(DeviceSequences, ImpedanceModesFramesAndPauses) {
    {
        auto client = fake();
        auto id = run(enable_impedance_detection<FakeClient>(client, 3, 1));
        ASSERT_TRUE(id.ok());
        auto writes = writes_of(client);
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(id_less(writes[0].messages.at(0)), command::stop());
        // The stop is sent twice: once alone before the pause, and again in front of the lead-off
        // request in the same write. Sharing one write keeps other commands from landing between
        // the two frames.
        ASSERT_EQ(writes[1].messages.size(), 2u);  // the pair in one write
        EXPECT_EQ(id_less(writes[1].messages[0]), command::stop());
        const auto& lead_off = writes[1].messages[1];
        EXPECT_EQ(lead_off.msg_id, *id);
        // The ids follow each other within the pair, and the caller gets the id of the lead-off
        // request, the second one.
        EXPECT_EQ(lead_off.msg_id, writes[1].messages[0].msg_id + 1);
        EXPECT_EQ(lead_off.eeg->lead_off,
                  (proto::EegLeadOffConfig{.chip = proto::EegChip(1),
                                           .ac_freq = proto::LeadOffAcFreq(3),
                                           .current = proto::LeadOffCur(1),
                                           .gain = proto::EegGain(1)}));
        EXPECT_EQ(lead_off.eeg->mode, proto::EegMode::EEG_MODE_LEAD_OFF);
        EXPECT_GE(gap(writes[0], writes[1]), kChannelSilence);
    }
    {
        auto client = fake();
        auto id = run(disable_impedance_detection<FakeClient>(client));
        ASSERT_TRUE(id.ok());
        auto writes = writes_of(client);
        ASSERT_EQ(writes.size(), 2u);
        // Leaving impedance detection needs no separate message: the stop ends it, and after the
        // pause the ordinary start command brings back normal mode.
        EXPECT_EQ(id_less(writes[0].messages.at(0)), command::stop());
        EXPECT_EQ(id_less(writes[1].messages.at(0)), command::start());
        EXPECT_EQ(writes[1].messages[0].msg_id, *id);
        EXPECT_GE(gap(writes[0], writes[1]), kChannelSilence);
    }
}

// Each sequence, made to fail at each of its writes: the step's text, nothing written after it,
// and the sample rate changed only once the configuration was written.
TEST(DeviceSequences, FailureAtEachStepStopsWithItsText) {
    using Make = asio::awaitable<Result<std::uint32_t>> (*)(Shared);
    // `texts` lists one prefix per write, so its length is also the number of writes in the
    // sequence and drives the inner loop. The lambdas capture nothing, which lets them convert to
    // the plain function pointer `Make`.
    const struct {
        const char* name;
        Make make;
        std::vector<std::string> texts;  // by failing write
        int config_write;                // index of the configuration write, -1 if none
    } sequences[] = {
        {"start_stream",
         [](Shared c) { return start_stream<FakeClient>(c, parser(), {.fs = 2}); },
         {"Failed to send EEG configuration: ", "Failed to start EEG stream: ",
          "Failed to send default IMU configuration: ", "Failed to start IMU stream: "},
         0},
        {"set_eeg_config", [](Shared c) { return set_eeg_config<FakeClient>(c, {2, 4, 1}); },
         {"Failed to send EEG configuration: "}, 0},
        {"update_eeg_config", [](Shared c) { return update_eeg_config<FakeClient>(c, {2, 4, 1}); },
         {"Failed to stop EEG stream: ", "Failed to send EEG configuration: ",
          "Failed to resume EEG stream: "},
         1},
        {"enable_eeg_stream_mode",
         [](Shared c) { return enable_eeg_stream_mode<FakeClient>(c, {.fs = 2}); },
         {"Failed to stop impedance detection: ", "Failed to send EEG configuration: ",
          "Failed to start EEG stream: "},
         1},
        {"enable_impedance_detection",
         [](Shared c) { return enable_impedance_detection<FakeClient>(c, 3, 1); },
         {"Failed to stop EEG stream: ", "Failed to start impedance detection: "}, -1},
        {"disable_impedance_detection",
         [](Shared c) { return disable_impedance_detection<FakeClient>(c); },
         {"Failed to stop impedance detection: ", "Failed to start EEG stream: "}, -1},
    };
    for (const auto& s : sequences) {
        for (std::size_t at = 0; at < s.texts.size(); ++at) {
            SCOPED_TRACE(std::string(s.name) + " failing at write " + std::to_string(at));
            // Reset for each run to a rate that none of the configurations asks for; they use code
            // 2, so a change shows as 500.
            data::eeg_sample_rate_hz().store(1000);
            auto client = fake();
            run([](Shared c, std::size_t at) -> asio::awaitable<void> {
                (co_await c->lock())->fail_from = at;
            }(client, at));
            auto id = run(s.make(client));
            ASSERT_FALSE(id.ok());
            EXPECT_EQ(id.error().message, s.texts[at] + "No active connection");
            EXPECT_EQ(writes_of(client).size(), at);
            // Strictly after: failing at the configuration write itself leaves the rate alone. For
            // `update_eeg_config`, whose configuration is write 1, failures at 0 and 1 keep 1000
            // Hz and a failure at 2 finds 500 Hz.
            const bool configured = s.config_write >= 0 && static_cast<int>(at) > s.config_write;
            EXPECT_EQ(data::eeg_sample_rate_hz().load(), configured ? 500u : 1000u);
        }
    }
}

// The rate changes that `record_rate_stop` saw: (generation, recorded rate, new rate).
std::vector<std::array<std::uint64_t, 3>> rate_stops;
void record_rate_stop(std::uint64_t generation, std::uint64_t recorded_hz, std::uint64_t new_hz) {
    // The recording stores a plain function pointer, which cannot carry state, so the calls are
    // collected in a vector at namespace scope that `record_at_250` empties before each case.
    rate_stops.push_back({generation, recorded_hz, new_hz});
}

// Streams at 250 Hz into a recording of `generation` whose rate stop is `record_rate_stop`;
// returns the recording's receiving end.
data::EdfBatchReceiver record_at_250(std::uint64_t generation) {
    data::eeg_sample_rate_hz().store(250);
    // Room for eight batches: the tests offer five at most, so a missing batch is not due to a
    // full channel.
    auto [sender, receiver] = runtime::mpsc::channel<data::EdfSampleBatch>(8);
    {
        auto& edf = data::EdfSender();
        // The sender, generation, rate and callback are set under one lock, so that whoever offers
        // a batch sees either no recording or a complete one.
        std::lock_guard lock(edf.mutex);
        edf.sender.emplace(std::move(sender));
        edf.generation = generation;
        edf.sample_rate_hz = 250;
        edf.rate_stop = &record_rate_stop;
    }
    data::EdfRunning().set(generation);
    rate_stops.clear();
    // The explicit move is needed: a name from a structured binding is not moved implicitly on
    // return.
    return std::move(receiver);
}

void forget_recording() {
    // Clears the callback together with the sender so that a later configuration finds nothing of
    // this recording. `EdfRunning` is separate and is cleared by the tests themselves.
    auto& edf = data::EdfSender();
    std::lock_guard lock(edf.mutex);
    edf.sender.reset();
    edf.rate_stop = nullptr;
}

// An EDF recording at 250 Hz: a configuration of another rate ends it, taking no batch from its
// frame's write on (no sample of the new rate can reach the file); one of the same rate, or
// none, leaves it running.
TEST(DeviceSequences, ConfigurationOfAnotherRateEndsAnEdfRecordingFromItsWrite) {
    using Make = asio::awaitable<Result<std::uint32_t>> (*)(Shared);
    const struct {
        const char* name;
        Make make;
        int config_write;  // index of the configuration write when the rate changes, else -1
    } cases[] = {
        {"start_stream fs=500",
         [](Shared c) { return start_stream<FakeClient>(c, parser(), {.fs = 2}); }, 0},
        {"set_eeg_config 500", [](Shared c) { return set_eeg_config<FakeClient>(c, {2, 4, 1}); },
         0},
        {"update_eeg_config 2000",
         [](Shared c) { return update_eeg_config<FakeClient>(c, {4, 4, 1}); }, 1},
        {"set_eeg_config 250", [](Shared c) { return set_eeg_config<FakeClient>(c, {1, 7, 1}); },
         -1},
        {"start_stream gain only (250)",
         [](Shared c) { return start_stream<FakeClient>(c, parser(), {.gain = 6}); }, -1},
        {"start_stream without settings",
         [](Shared c) { return start_stream<FakeClient>(c, parser(), {}); }, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The receiver is not read here but must live through the case, since it is the receiving
        // end of the channel the recording sends to.
        auto receiver = record_at_250(7);
        auto client = fake();
        ASSERT_TRUE(run(c.make(client)).ok());
        auto fed = run([](Shared c) -> asio::awaitable<std::vector<bool>> {
            co_return (co_await c->lock())->edf_fed;
        }(client));
        const bool ends = c.config_write >= 0;
        // Write i was fed if the recording goes on, or if i comes before the configuration. For
        // the update to 2000 Hz, where that is write 1, this expects true, false, false.
        for (std::size_t i = 0; i < fed.size(); ++i)
            EXPECT_EQ(fed[i], !ends || static_cast<int>(i) < c.config_write) << "write " << i;
        EXPECT_EQ(data::EdfRunning().is_set(), !ends);
        std::vector<std::array<std::uint64_t, 3>> expected;
        // One stop is expected, carrying generation 7, the recorded 250 Hz and the new rate, which
        // has been stored by the time the sequence returns.
        if (ends) expected.push_back({7, 250, data::eeg_sample_rate_hz().load()});
        EXPECT_EQ(rate_stops, expected);
        forget_recording();
    }
    // The running flag and the sample rate are global to the process, so they are put back for the
    // tests that follow.
    data::EdfRunning().clear();
    data::eeg_sample_rate_hz().store(data::DEFAULT_EEG_SAMPLE_RATE_HZ);
}

// An EEG batch of one row whose status value is `stat`.
data::EegBatch one_row(std::uint32_t stat) {
    // The same number serves as sequence number and status value. The status comes out of the
    // recording as the trigger, which is how a received batch is recognised.
    data::EegBatch batch;
    batch.sequence_numbers.push_back(stat);
    batch.lsl_timestamps.push_back(0.0);
    batch.channels.add_row(std::vector<float>(32, 1.0f));
    batch.stats.push_back(stat);
    return batch;
}

// An EDF recording at 250 Hz takes batch 0, then `set_eeg_config` starts; batches 1 and 2 are
// offered while its frame waits for the device, batch 3 by another thread inside its write's
// syscall, batch 4 once the call has ended. A wait holds nothing back: 1 and 2 reach the
// recording at once. Another rate written ends the recording without 3 (it may hold rows of the
// new rate); a failed write hands 3 on in order before 4, and the recording runs on.
TEST(DeviceSequences, BatchesOfferedWhileAConfigurationIsOnItsWay) {
    enum class Outcome { Written, Fails, Cancelled };
    // A cancelled call stops at the gate, so `in_write` does not run and batch 3 is not offered at
    // all: 0, 1, 2, 4. A failed write did offer it, which is why 3 appears there. At an unchanged
    // 250 Hz the write holds nothing back and the five batches arrive in order.
    const struct {
        const char* name;
        std::uint8_t fs;
        Outcome outcome;
        std::vector<std::int32_t> received;  // in the end
    } cases[] = {
        {"500 Hz, written", 2, Outcome::Written, {0, 1, 2}},
        {"500 Hz, its write fails", 2, Outcome::Fails, {0, 1, 2, 3, 4}},
        {"500 Hz, cancelled while it waits", 2, Outcome::Cancelled, {0, 1, 2, 4}},
        {"250 Hz, written", 1, Outcome::Written, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto receiver = record_at_250(9);
        std::vector<std::int32_t> received;
        // Drains what has arrived without waiting, so a batch that was being held back would be
        // missing from the comparison that follows.
        auto take = [&] {
            while (auto batch = receiver.try_recv())
                received.push_back(batch->triggers.at(0));
        };
        data::offer_eeg_batch(one_row(0));

        auto client = fake();
        auto gate = std::make_shared<WriteGate>();
        run([](Shared c, std::shared_ptr<WriteGate> gate, bool fails) -> asio::awaitable<void> {
            auto locked = co_await c->lock();
            locked->gate = std::move(gate);
            // Runs between `before_write` and `after_write`, the span in which it is still
            // undecided whether the new rate takes effect.
            locked->in_write = [] { data::offer_eeg_batch(one_row(3)); };
            if (fails) locked->fail_from = 0;
        }(client, gate, c.outcome == Outcome::Fails));
        // Spawned instead of run to its end, because the test has to offer batches while the call
        // is waiting at the gate.
        auto call = runtime::spawn_with_handle(set_eeg_config<FakeClient>(client, {c.fs, 4, 1}));
        // Batches 1 and 2 must be offered after the call has reached its send; before that they
        // would not fall into the wait being examined.
        ASSERT_TRUE(eventually([&] { return gate->reached.load(); }));
        data::offer_eeg_batch(one_row(1));
        data::offer_eeg_batch(one_row(2));
        take();
        EXPECT_EQ(received, (std::vector<std::int32_t>{0, 1, 2}));
        if (c.outcome == Outcome::Cancelled) {
            call.abort();  // the gate stays shut: the frame can never go out
        } else {
            gate->open = true;
        }
        auto result = call.wait();
        // Two layers: the outer result says whether the task finished, and is an error after the
        // abort; the inner one says whether the sequence succeeded, and is an error when the write
        // failed.
        EXPECT_EQ(result.ok() && result->ok(), c.outcome == Outcome::Written);
        EXPECT_EQ(writes_of(client).size(), c.outcome == Outcome::Written ? 1u : 0u);
        data::offer_eeg_batch(one_row(4));
        take();
        EXPECT_EQ(received, c.received);
        // Three received batches mark the one case in which the recording ends, at 0, 1, 2. In the
        // others batch 4 still arrives.
        const bool ends = c.received.size() == 3;
        EXPECT_EQ(data::EdfRunning().is_set(), !ends);
        std::vector<std::array<std::uint64_t, 3>> expected;
        if (ends) expected.push_back({9, 250, 500});
        EXPECT_EQ(rate_stops, expected);
        EXPECT_EQ(data::eeg_sample_rate_hz().load(), ends ? 500u : 250u);
        forget_recording();
    }
    data::EdfRunning().clear();
    data::eeg_sample_rate_hz().store(data::DEFAULT_EEG_SAMPLE_RATE_HZ);
}

// A single frame issued while a sequence holds the client lands after the sequence's last frame.
TEST(DeviceSequences, CommandDuringASequenceWaitsForItsEnd) {
    auto client = fake();
    auto sequence =
        runtime::spawn_with_handle(update_eeg_config<FakeClient>(client, {1, 4, 1}));
    // The command must be issued once the sequence has the lock, or it could go out first. The
    // sequence keeps the lock through its pauses, so `send_frame` below waits for it.
    ASSERT_TRUE(eventually([&] { return client->is_locked(); }));
    auto single = encode_command(command::battery_query());
    ASSERT_TRUE(single.ok());
    auto id = run(send_frame<FakeClient>(client, single->msg_id, single->frame));
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, single->msg_id);
    ASSERT_TRUE(sequence.wait().ok());
    auto writes = writes_of(client);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(id_less(writes[2].messages.at(0)), command::start());
    EXPECT_EQ(id_less(writes[3].messages.at(0)), command::battery_query());
    // Taken at the call, the single frame's id precedes the sequence's later ids.
    EXPECT_LT(single->msg_id, writes[2].messages[0].msg_id);
}

TEST(DeviceSequences, SendFrameFailureText) {
    auto client = fake();
    run([](Shared c) -> asio::awaitable<void> { (co_await c->lock())->fail_from = 0; }(client));
    // These two bytes are not a valid frame. That does not matter, because the fake fails before
    // it decodes what it was given.
    auto id = run(send_frame<FakeClient>(client, 7, {1, 2}));
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message, "Failed to send command to TCP server: No active connection");
}

// ---- calibration corrections ------------------------------------------------------------------

TEST(DeviceCorrections, OffsetIsSentThenOutputSwitchedWithoutHoldingTheLock) {
    auto client = fake();
    // The command is passed as a function that builds the correction from the offset, while the
    // kind supplies the second command and the error texts, so the same code serves gyroscope and
    // magnetometer.
    auto sequence = runtime::spawn_with_handle(
        apply_offset<FakeClient>(client, Xyz{1, 2, 3}, &command::gyro_correction, kGyroCorrection));
    // Reading the writes takes the client's lock, so seeing the first frame here already depends
    // on the sequence having let go of it.
    ASSERT_TRUE(eventually([&] { return !writes_of(client).empty(); }));
    // Written during the pause: it lands between the two frames.
    auto single = encode_command(command::battery_query());
    ASSERT_TRUE(run(send_frame<FakeClient>(client, single->msg_id, single->frame)).ok());
    auto result = sequence.wait();
    ASSERT_TRUE(result.ok() && result->ok());
    // The first star unwraps the task's result and the second the sequence's, which leaves the
    // optional offset that was applied.
    EXPECT_EQ(**result, (std::optional<Xyz>(Xyz{1, 2, 3})));
    auto writes = writes_of(client);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(id_less(writes[0].messages.at(0)), command::gyro_correction({1, 2, 3}));
    EXPECT_EQ(id_less(writes[1].messages.at(0)), command::battery_query());
    EXPECT_EQ(id_less(writes[2].messages.at(0)), command::gyro_calibrated_output());
    // Measured from write 0 to write 2, since the battery query sits between the two frames of the
    // correction.
    EXPECT_GE(gap(writes[0], writes[2]), kCorrectionPause);
}

TEST(DeviceCorrections, NoOffsetTakesNoIdAndWritesNothing) {
    auto client = fake();
    const auto before = proto::msg_id_counter().load();
    auto result = run(apply_offset<FakeClient>(client, std::nullopt, &command::mag_correction,
                                               kMagCorrection));
    // Having no offset, as when `gyro_offset` had too few samples, counts as success. The empty
    // optional tells the caller that nothing was applied.
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(proto::msg_id_counter().load(), before);
    EXPECT_TRUE(writes_of(client).empty());
}

TEST(DeviceCorrections, FailuresCarryTheStepText) {
    // `fail_from` picks the step: 0 is the correction itself, 1 the switch to calibrated output.
    // The soft iron and magnetometer kinds share the second text because both end by switching the
    // magnetometer.
    const struct {
        CorrectionKind kind;
        std::size_t fail_from;
        std::string text;
        std::size_t written;
    } cases[] = {
        {kGyroCorrection, 0, "Failed to send gyro calibration correction: ", 0},
        {kGyroCorrection, 1, "Failed to switch gyro to calibrated output: ", 1},
        {kMagCorrection, 0, "Failed to send mag calibration correction: ", 0},
        {kMagCorrection, 1, "Failed to switch mag to calibrated output: ", 1},
        {kSoftIronCorrection, 0, "Failed to send advanced mag calibration matrix: ", 0},
        {kSoftIronCorrection, 1, "Failed to switch mag to calibrated output: ", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto client = fake();
        run([](Shared s, std::size_t at) -> asio::awaitable<void> {
            (co_await s->lock())->fail_from = at;
        }(client, c.fail_from));
        const auto started = Clock::now();
        // The same message is sent for every kind, since the kind alone decides the error texts.
        auto sent = run(send_correction<FakeClient>(client, command::mag_correction({1, 1, 1}), c.kind));
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().message, c.text + "No active connection");
        EXPECT_EQ(writes_of(client).size(), c.written);
        // A failed correction does not pause.
        if (c.fail_from == 0) {
            // Timed for the first step alone: a failure at the second step comes after the pause,
            // which has then already passed.
            EXPECT_LT(Clock::now() - started, kCorrectionPause);
        }
    }
}

// ---- the lead-off switch callback -------------------------------------------------------------

TEST(DeviceLeadOffSwitch, CallFromAPlainThreadSendsThePairForThatChip) {
    auto client = fake();
    // The callback returns without waiting for the write, so it can be called from a thread
    // outside the runtime. The writes turn up later and have to be polled for.
    auto callback = leadoff_switch_callback<FakeClient>(client, std::make_shared<LeadOffEpoch>());
    for (std::uint8_t chip : {2, 3, 4, 1})
        callback(chip, 3, 1);
    std::vector<Write> writes;
    // The result is not checked here: on a timeout `writes` keeps the last state seen, and the
    // assertion below reports how many arrived.
    eventually([&] { return (writes = writes_of(client)).size() >= 4; });
    ASSERT_EQ(writes.size(), 4u);
    std::vector<int> chips;
    for (const auto& w : writes) {
        ASSERT_EQ(w.messages.size(), 2u);
        EXPECT_EQ(id_less(w.messages[0]), command::stop());
        chips.push_back(static_cast<int>(w.messages[1].eeg->lead_off->chip));
    }
    // Detached tasks take the lock in the order they reach it.
    std::sort(chips.begin(), chips.end());
    EXPECT_EQ(chips, (std::vector<int>{1, 2, 3, 4}));
}

TEST(DeviceLeadOffSwitch, FailedWriteIsLogged) {
    LogCapture capture;
    auto client = fake();
    run([](Shared c) -> asio::awaitable<void> { (co_await c->lock())->fail_from = 0; }(client));
    leadoff_switch_callback<FakeClient>(client, std::make_shared<LeadOffEpoch>())(2, 3, 1);
    const std::vector<std::string> expected{
        "Failed to send switch_and_start_leadoff_check command in multi-chip polling: No active "
        "connection"};
    std::vector<std::string> logged;
    // The callback returns nothing to its caller, so the log is the one place where the failure
    // shows, and it appears some time after the call.
    eventually([&] {
        return !(logged = capture.messages(log::Level::Error, std::string(kClientTarget))).empty();
    });
    EXPECT_EQ(logged, expected);
}

// The chips of the lead-off pairs among `writes`, in the order written.
std::vector<int> switched_chips(const std::vector<Write>& writes) {
    // A plain stop also has an `eeg` part but no `lead_off`, so a stop and lead-off pair adds one
    // chip and ordinary commands add none.
    std::vector<int> chips;
    for (const auto& w : writes) {
        for (const auto& m : w.messages) {
            if (m.eeg && m.eeg->lead_off) chips.push_back(static_cast<int>(m.eeg->lead_off->chip));
        }
    }
    return chips;
}

// Polling asks for chip 2 while a command holds the client (its first write on its way), and for
// chip 3 once the command has returned. A command that ends lead-off measurement (also when it is
// aborted in its pause) supersedes the first switch, which would put the headset back in lead-off
// mode after it; the later switch is sent. Any other command leaves both switches to be sent.
TEST(DeviceLeadOffSwitch, SwitchTriggeredBeforeACommandEndsLeadOffIsNotSentAfterIt) {
    using Make = asio::awaitable<Result<std::uint32_t>> (*)(Shared, SharedLeadOffEpoch);
    const struct {
        const char* name;
        Make make;
        bool abort_in_pause;
        std::vector<int> chips;  // of the pairs written, in order
    } cases[] = {
        {"disable_impedance_detection",
         [](Shared c, SharedLeadOffEpoch e) {
             return disable_impedance_detection<FakeClient>(c, e);
         },
         false, {3}},
        {"disable_impedance_detection aborted in its pause",
         [](Shared c, SharedLeadOffEpoch e) {
             return disable_impedance_detection<FakeClient>(c, e);
         },
         true, {3}},
        {"enable_eeg_stream_mode",
         [](Shared c, SharedLeadOffEpoch e) {
             return enable_eeg_stream_mode<FakeClient>(c, {}, e);
         },
         false, {3}},
        {"stop command",
         [](Shared c, SharedLeadOffEpoch e) {
             auto stop = encode_command(command::stop());
             // A bare stop frame ends lead-off measurement as well, so it is given the epoch like
             // the longer sequences.
             return send_frame<FakeClient>(c, stop->msg_id, stop->frame, e);
         },
         false, {3}},
        {"battery query",
         [](Shared c, SharedLeadOffEpoch) {
             auto query = encode_command(command::battery_query());
             // No epoch is passed, so this frame supersedes nothing and the waiting switch to chip
             // 2 stays valid.
             return send_frame<FakeClient>(c, query->msg_id, query->frame);
         },
         false, {2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = fake();
        auto gate = std::make_shared<WriteGate>();
        run([](Shared s, std::shared_ptr<WriteGate> g) -> asio::awaitable<void> {
            (co_await s->lock())->gate = std::move(g);
        }(client, gate));
        // The callback and the command must share this object: the command marks in it that
        // lead-off has ended, and a switch triggered earlier finds out through it that it is out
        // of date.
        auto epoch = std::make_shared<LeadOffEpoch>();
        auto callback = leadoff_switch_callback<FakeClient>(client, epoch);

        auto command = runtime::spawn_with_handle(c.make(client, epoch));
        ASSERT_TRUE(eventually([&] { return gate->reached.load(); }));
        // Called while the command is held in its first write, so this switch queues for the
        // client and gets its turn after the command. The gate is opened afterwards to keep that
        // order certain.
        callback(2, 3, 1);
        gate->open = true;
        if (c.abort_in_pause) {
            // Once the first write has passed, the command is in its pause. Aborting there shows
            // that the switch is superseded even if the command does not reach its last frame.
            ASSERT_TRUE(eventually([&] { return gate->passed > 0; }));
            command.abort();
        }
        (void)command.wait();

        // Triggered after the command has returned, so the switch belongs to the time after it and
        // is sent in every case.
        callback(3, 3, 1);
        std::vector<Write> writes;
        std::vector<int> chips;
        ASSERT_TRUE(eventually([&] {
            writes = writes_of(client);
            chips = switched_chips(writes);
            return chips.size() >= c.chips.size();
        }));
        // The two switch tasks take the lock in either order.
        std::sort(chips.begin(), chips.end());
        EXPECT_EQ(chips, c.chips);
        if (c.chips == std::vector<int>{3}) {
            // The command's frames, then the later switch alone.
            ASSERT_GE(writes.size(), 2u);
            // The last write must be the pair for chip 3 and those before it must hold no lead-off
            // request, so nothing put the device back in lead-off mode while the command ran.
            EXPECT_EQ(switched_chips({writes.back()}), std::vector<int>{3});
            EXPECT_TRUE(switched_chips({writes.begin(), writes.end() - 1}).empty());
        }
    }
}

// Each client has its own epoch: a disable on one headset leaves the switches that wait for
// another headset's client to be sent.
TEST(DeviceLeadOffSwitch, ADisableOnAnotherClientLeavesTheSwitchQueued) {
    auto polling = fake();
    auto other = fake();
    auto other_epoch = std::make_shared<LeadOffEpoch>();
    {
        // The lock keeps the switch queued until the other client's disable is over. The end of
        // this block releases it, and the switch can then be written.
        auto held = run(polling->lock());  // the switch waits until the other disable is done
        leadoff_switch_callback<FakeClient>(polling, std::make_shared<LeadOffEpoch>())(2, 3, 1);
        ASSERT_TRUE(run(disable_impedance_detection<FakeClient>(other, other_epoch)).ok());
    }
    std::vector<Write> writes;
    ASSERT_TRUE(eventually([&] { return !(writes = writes_of(polling)).empty(); }));
    // The disable marked the other client's epoch and not the one the switch was made with, so
    // chip 2 still goes out.
    EXPECT_EQ(switched_chips(writes), std::vector<int>{2});
}

}  // namespace
}  // namespace orvia::device
