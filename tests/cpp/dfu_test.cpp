/*
 * Tests over-the-air image updates from single state changes up to whole transfers, with a script
 * or a loopback socket playing the device. Host frames go to a sink that decodes and records them,
 * while device answers are passed straight to handle_ota_response or published on a channel that
 * run_dfu_flow reads. States and progress come back through process-wide callback slots, and
 * causes of failure through captured log lines. Those slots, the timeouts and the count of running
 * MCU updates are shared by the whole process, so tests compare the count with a value read
 * beforehand and release or restore what they set.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dfu/dfu_manager.hpp"
#include "dfu/model.hpp"
#include "dfu/ota_exchange.hpp"
#include "dfu/ota_frames.hpp"
#include "dfu/tcp_dfu.hpp"
#include "net/tcp_tasks.hpp"
#include "proto/codec.hpp"
#include "proto/frame_builder.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/proto_frames.hpp"

namespace orvia {
namespace {

using namespace std::chrono_literals;
using dfu::DfuManager;
using dfu::DfuMode;
using dfu::DfuProgress;
using dfu::DfuState;
using proto::OtaState;
using ByteVec = std::vector<std::uint8_t>;
using TimePoint = std::chrono::steady_clock::time_point;

// Log target by which captured lines are picked out. Lines logged under another target do not show
// up in lists filtered with it, so it has to match the logging side exactly.
constexpr std::string_view kManagerTarget = "orvia_sdk::dfu::dfu_manager";

// The generator is seeded anew for each call, so equal arguments give equal bytes, and a shorter
// image is the beginning of a longer one with the same seed. Tests can therefore compare chunks
// with the image by offset.
ByteVec random_image(std::size_t size, unsigned seed = 7) {
    std::mt19937 generator(seed);
    ByteVec image(size);
    for (auto& byte : image) byte = static_cast<std::uint8_t>(generator());
    return image;
}

// One host message as the device reads it.
struct SentMessage {
    // Taken from the frame itself and not from the manager, so a frame addressed to the wrong
    // module is noticed.
    DfuMode to;
    std::uint32_t msg_id;
    proto::OtaConfig config;
};

// The sink of an update, decoding each frame it is handed.
struct RecordingSink {
    // Both members are shared pointers because the sink is copied into the tasks of an update,
    // which may outlive this object. Every copy then appends to the same list under the same
    // mutex.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<SentMessage>> messages =
        std::make_shared<std::vector<SentMessage>>();

    // The returned callable takes the frame apart as follows: 11 bytes of header with the payload
    // length in bytes 6 and 7, the payload, then two closing bytes. It captures the two pointers
    // and not `this`. A failed ASSERT leaves the callable before the append, so a malformed frame
    // fails the test and is missing from the list.
    dfu::DfuSink sink() const {
        return [mutex = mutex, messages = messages](ByteVec frame) {
            ASSERT_GE(frame.size(), 13u);
            // Low byte first: the bytes 0x2C 0x01 give 300, and the whole frame must then have 313
            // bytes. The equality also rules out a frame with anything left over at its end.
            const std::size_t length = frame[6] | (frame[7] << 8);
            ASSERT_EQ(frame.size(), 13 + length);
            const auto payload = std::span(frame).subspan(11, length);
            SentMessage sent{};
            // Byte 9 selects the message type to decode: zero means AppMain for the main
            // controller, any other value AppBle for the BLE module.
            if (frame[9] == 0) {
                auto message = proto::decode<proto::AppMain>(payload);
                ASSERT_TRUE(message.ok() && message->ota_cfg);
                sent = {DfuMode::Mcu, message->msg_id, *message->ota_cfg};
            } else {
                auto message = proto::decode<proto::AppBle>(payload);
                ASSERT_TRUE(message.ok() && message->ota_cfg);
                sent = {DfuMode::Ble, message->msg_id, *message->ota_cfg};
            }
            std::lock_guard lock(*mutex);
            messages->push_back(std::move(sent));
        };
    }
    // Hands out a copy made under the lock, so a test can walk the list while tasks of the update
    // still append to it.
    std::vector<SentMessage> taken() const {
        std::lock_guard lock(*mutex);
        return *messages;
    }
};

// Records what the driver reports through the process-wide slots while it lives.
struct ReportRecorder {
    // The callables capture `this`, so the recorder must stay where it is and outlive the reports.
    // Tests declare it before the manager; locals are destroyed in reverse order, so the slots are
    // still valid when the manager goes. A second recorder alive at the same time would take over
    // the slots of the first.
    ReportRecorder() {
        dfu::DFU_STATE_CALLBACK().set([this](DfuState state) {
            std::lock_guard lock(mutex);
            states.push_back(state);
        });
        dfu::DFU_PROGRESS_CALLBACK().set([this](const DfuProgress& progress) {
            std::lock_guard lock(mutex);
            progress_reports.push_back(progress);
        });
    }
    // Without this the process-wide slots would keep callables that point to a destroyed recorder,
    // and the next reported state would use it.
    ~ReportRecorder() {
        dfu::DFU_STATE_CALLBACK().clear();
        dfu::DFU_PROGRESS_CALLBACK().clear();
    }
    std::vector<DfuState> state_list() {
        std::lock_guard lock(mutex);
        return states;
    }
    std::vector<DfuProgress> progress_list() {
        std::lock_guard lock(mutex);
        return progress_reports;
    }
    std::mutex mutex;
    std::vector<DfuState> states;
    std::vector<DfuProgress> progress_reports;
};

// A clock that moves only when told to. The reading is shared through a pointer, so advancing it
// also affects the copies that a manager holds. It starts an hour after the epoch, which leaves
// room to step backwards.
struct FakeClock {
    std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(TimePoint{} + 1h);
    DfuManager::Clock clock() const {
        return [now = now] { return *now; };
    }
    void advance(std::chrono::milliseconds step) const { *now += step; }
};

proto::OtaConfigResp answer(OtaState state, std::uint32_t offset = 0) {
    return {.state = state, .offset = offset};
}

// -- the driver -------------------------------------------------------------------------------

TEST(DfuManager, StateChangesReachCallableChannelAndLog) {
    ReportRecorder recorder;
    testing::LogCapture capture(log::Level::Debug);
    DfuManager manager(DfuMode::Ble);
    // Subscribed before the change, so that the receiver has something new to see.
    auto states = manager.state_tx.subscribe();
    manager.set_state(DfuState::Transferring);
    EXPECT_TRUE(states.has_changed());
    // borrow_and_update marks the value as seen. A plain borrow would leave has_changed true, and
    // the check after the repeated set_state could not tell a new notification from this one.
    EXPECT_EQ(states.borrow_and_update(), DfuState::Transferring);
    EXPECT_EQ(capture.messages(log::Level::Debug, std::string(kManagerTarget)),
              std::vector<std::string>{"DFU 状态从 Idle 变更为 Transferring"});

    capture.clear();
    manager.set_state(DfuState::Transferring);  // unchanged: nothing at all
    EXPECT_FALSE(states.has_changed());
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(recorder.state_list(), std::vector<DfuState>{DfuState::Transferring});
}

TEST(DfuManager, RunningCountFollowsMcuStatesOnly) {
    // Other tests share the counter, so every check here is a difference from this starting value
    // and does not assume zero.
    const std::uint32_t base = net::McuDfuInProgress.load();
    {
        DfuManager mcu(DfuMode::Mcu);
        std::vector<std::uint32_t> seen;
        for (DfuState state : {DfuState::Starting, DfuState::Transferring,
                               DfuState::TransferFinished, DfuState::Rebooting}) {
            // The share is taken at Starting, held once through Transferring and TransferFinished,
            // and given back at Rebooting, hence 1, 1, 1, 0. Adding one per state change would
            // give 1, 2, 3 instead.
            mcu.set_state(state);
            seen.push_back(net::McuDfuInProgress.load() - base);
        }
        EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 1, 1, 0}));

        // Two updates at once are counted apart: one ending does not clear the other's.
        DfuManager other(DfuMode::Mcu);
        // Leaving Rebooting for Transferring takes a share again, so this manager and the other
        // one make two.
        mcu.set_state(DfuState::Transferring);
        other.set_state(DfuState::Starting);
        EXPECT_EQ(net::McuDfuInProgress.load() - base, 2u);
        other.set_state(DfuState::Error);
        EXPECT_EQ(net::McuDfuInProgress.load() - base, 1u);

        DfuManager ble(DfuMode::Ble);
        for (DfuState state : {DfuState::Starting, DfuState::Transferring, DfuState::Success}) {
            ble.set_state(state);
            // The one that remains belongs to `mcu`, still in Transferring; none of the BLE states
            // adds to it or takes it away.
            EXPECT_EQ(net::McuDfuInProgress.load() - base, 1u);
        }
    }
    // A manager dropped short of an end state gives its share back.
    EXPECT_EQ(net::McuDfuInProgress.load(), base);
}

TEST(DfuManager, PrepareImageReportsProgressThenStarting) {
    ReportRecorder recorder;
    DfuManager mcu(DfuMode::Mcu);
    // Leftovers of an earlier run, which the preparation has to clear. An old last_sent_offset
    // could otherwise make the retransmit guard drop the first request of the new update.
    mcu.uploaded = 99;
    mcu.last_sent_offset = 5;
    mcu.prepare_image(ByteVec(2048, 1));
    EXPECT_EQ(recorder.progress_list(),
              (std::vector<DfuProgress>{{.total = 2048, .uploaded = 0, .pct = 0.0F}}));
    EXPECT_EQ(recorder.state_list(), std::vector<DfuState>{DfuState::Starting});
    // No digests are computed for the main controller; the BLE preparation in the next test fills
    // both.
    EXPECT_TRUE(mcu.md5_hex.empty());
    EXPECT_TRUE(mcu.sha256_hex.empty());
    EXPECT_FALSE(mcu.last_sent_offset.has_value());
    mcu.set_state(DfuState::Error);
}

TEST(DfuManager, DigestsMatchReferenceVectors) {
    // The inputs cover different paths through the hash: nothing at all, three bytes that fit one
    // 64-byte block with their padding, and a million bytes, which are exactly 15625 blocks
    // followed by one of padding.
    EXPECT_EQ(dfu::md5_hex_of({}), "d41d8cd98f00b204e9800998ecf8427e");
    DfuManager ble(DfuMode::Ble);
    const std::string abc = "abc";
    ble.prepare_image(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
    EXPECT_EQ(ble.md5_hex, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(ble.sha256_hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ble.prepare_image(ByteVec(1'000'000, 'a'));  // a second preparation replaces both
    EXPECT_EQ(ble.md5_hex, "7707d6ae4e027c70eea2a935c2296f21");
    EXPECT_EQ(ble.sha256_hex, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(DfuManager, ProgressPercentageInSinglePrecision) {
    ReportRecorder recorder;
    DfuManager manager(DfuMode::Ble);
    // With a total of zero the percentage is defined as 0, so an update without an image does not
    // divide by zero.
    manager.emit_progress();  // total 0
    manager.total = 3;
    manager.uploaded = 1;
    manager.emit_progress();
    // Cut to 32 bits, this total would become 705,032,704 and the percentage about 355 instead of
    // 50.
    manager.total = 5'000'000'000;  // beyond 32 bits
    manager.uploaded = 2'500'000'000;
    manager.emit_progress();
    const auto reports = recorder.progress_list();
    ASSERT_EQ(reports.size(), 3u);
    // The comparisons are exact on purpose. In single precision 1/3 is 0.33333334, and times 100
    // that rounds to 33.333336; working in double and rounding once would give 33.333332. Changing
    // the order or the type of the calculation therefore breaks the second check.
    EXPECT_EQ(reports[0].pct, 0.0F);
    EXPECT_EQ(reports[1].pct, 33.333336F);
    EXPECT_EQ(reports[2].pct, 50.0F);
    // The channel holds the latest report, so a reader that comes late sees the third one and not
    // the two before.
    EXPECT_EQ(manager.progress_rx.borrow(), reports[2]);
}

TEST(DfuManager, CallableMayReplaceItselfWhileCalled) {
    // The slot's lock is not held during the call: a callable that resets the slot (as a Python
    // setter would from inside the call) does not deadlock, and later reports go to the new one.
    std::vector<std::string> seen;
    dfu::DFU_STATE_CALLBACK().set([&](DfuState state) {
        seen.push_back("old " + std::string(dfu::dfu_state_name(state)));
        dfu::DFU_STATE_CALLBACK().set(
            [&](DfuState next) { seen.push_back("new " + std::string(dfu::dfu_state_name(next))); });
    });
    DfuManager manager(DfuMode::Ble);
    manager.set_state(DfuState::Starting);
    // A second, different state is needed: the first call still runs the old callable to its end,
    // and the replacement is first used for this one.
    manager.set_state(DfuState::Rebooting);
    dfu::DFU_STATE_CALLBACK().clear();
    EXPECT_EQ(seen, (std::vector<std::string>{"old Starting", "new Rebooting"}));
}

// -- the exchange, one answer at a time -------------------------------------------------------

struct ChunkCase {
    std::size_t image_size;
    DfuMode mode;
    // The three lists run in parallel: entry i of each belongs to the i-th request.
    std::vector<std::uint32_t> offsets;
    std::vector<std::size_t> lengths;
    std::vector<bool> finished;
};

TEST(DfuExchange, RequestedOffsetsGetChunks) {
    // A chunk is at most 512 bytes for the main controller and 180 for the BLE module, and is cut
    // at the end of the image: 1500 - 1024 = 476 and 1500 - 1440 = 60. `finished` marks the chunk
    // that touches the end, even a single byte (1025 - 1024) or a full chunk (1536 + 512 = 2048).
    // Going back from there to 0 clears it again.
    const ChunkCase cases[] = {
        {1500, DfuMode::Mcu, {0, 512, 1024}, {512, 512, 476}, {false, false, true}},
        {1500, DfuMode::Ble, {0, 180, 1260, 1440}, {180, 180, 180, 60}, {false, false, false, true}},
        {1025, DfuMode::Mcu, {1024, 0}, {1, 512}, {true, false}},
        {2048, DfuMode::Mcu, {1536}, {512}, {true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.offsets));
        ReportRecorder recorder;
        RecordingSink sink;
        const ByteVec image = random_image(c.image_size);
        DfuManager manager(c.mode);
        manager.prepare_image(image);
        // Neighbouring offsets differ in every case, so the retransmit guard, which drops a quick
        // repeat of the last offset, does not interfere although the manager uses the real clock.
        for (std::uint32_t offset : c.offsets) {
            dfu::handle_ota_response(manager, answer(OtaState::DOWNLOADING, offset), image,
                                     sink.sink());
        }
        const auto sent = sink.taken();
        ASSERT_EQ(sent.size(), c.offsets.size());
        std::vector<std::uint64_t> uploaded;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const auto& config = sent[i].config;
            EXPECT_EQ(sent[i].to, c.mode);
            // A chunk carries no command; the default value is what tells it from the start and
            // reboot messages.
            EXPECT_EQ(config.cmd, proto::OtaCmd{});
            ASSERT_TRUE(config.ota_data);
            EXPECT_EQ(config.ota_data->offset, c.offsets[i]);
            EXPECT_EQ(config.ota_data->finished, c.finished[i]);
            ASSERT_EQ(config.ota_data->data.size(), c.lengths[i]);
            EXPECT_TRUE(std::equal(config.ota_data->data.begin(), config.ota_data->data.end(),
                                   image.begin() + c.offsets[i]));
            if (i > 0) {
                // Ids come from a process-wide counter, so they are consecutive as long as nothing
                // else builds a message during the loop.
                EXPECT_EQ(sent[i].msg_id, sent[i - 1].msg_id + 1);
            }
        }
        // The preparation's report, then each offset that moves the progress.
        std::vector<std::uint64_t> expected{0};
        for (std::uint32_t offset : c.offsets) {
            // Offsets 0, 512, 1024 expect 0, 512, 1024, since the first request repeats the
            // preparation's 0. Offsets 1024, 0 expect 0, 1024, 0: progress follows the device
            // backwards too.
            if (offset != expected.back()) expected.push_back(offset);
        }
        std::vector<std::uint64_t> reported;
        for (const auto& report : recorder.progress_list()) {
            reported.push_back(report.uploaded);
            EXPECT_EQ(report.total, c.image_size);
        }
        EXPECT_EQ(reported, expected);
        EXPECT_EQ(manager.state(), DfuState::Transferring);
        manager.set_state(DfuState::Error);
    }
}

TEST(DfuExchange, RequestAtOrPastTheEndSendsReboot) {
    // Exactly at the end, one byte past it, and the largest 32-bit offset. For the last, adding
    // 512 in 32 bits would wrap to 511 and look like a position inside the image, so the end has
    // to be recognised without that sum.
    for (std::uint32_t offset : {1500u, 1501u, 0xFFFF'FFFFu}) {
        ReportRecorder recorder;
        RecordingSink sink;
        const ByteVec image = random_image(1500);
        DfuManager manager(DfuMode::Mcu);
        manager.prepare_image(image);
        dfu::handle_ota_response(manager, answer(OtaState::DOWNLOADING, offset), image,
                                 sink.sink());
        const auto sent = sink.taken();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].config.cmd, proto::OtaCmd::OTA_REBOOT);
        EXPECT_FALSE(sent[0].config.ota_data.has_value());
        EXPECT_EQ(manager.state(), DfuState::Rebooting);
        // The device has the whole image, and no more.
        EXPECT_EQ(recorder.progress_list().back(),
                  (DfuProgress{.total = 1500, .uploaded = 1500, .pct = 100.0F}));
    }
}

TEST(DfuExchange, ProgressReportsEachStepOnceUpToTheWholeImage) {
    // Shorthand for the requests that fill the table below.
    const auto at = [](std::uint32_t offset) { return answer(OtaState::DOWNLOADING, offset); };
    const auto finished = answer(OtaState::DOWNLOAD_FINISHED);
    const struct {
        const char* name;
        DfuMode mode;
        // The spacing exceeds the 500 ms of the retransmit guard, so a repeated request really
        // goes through the sending path and must still not report its step a second time.
        std::vector<proto::OtaConfigResp> answers;  // 600 ms apart: repeats are answered
        // The final 1100 comes from the image size and not from an offset: the request at 1536 is
        // capped to it, and a finished download, which carries offset 0 here, reports it as well.
        std::vector<std::uint64_t> uploaded;        // the preparation's 0 first
    } cases[] = {
        {"download finished", DfuMode::Mcu, {at(0), at(512), at(1024), finished},
         {0, 512, 1024, 1100}},
        {"a request at the end", DfuMode::Mcu, {at(0), at(512), at(1024), at(1100)},
         {0, 512, 1024, 1100}},
        {"a request past the end", DfuMode::Mcu, {at(0), at(512), at(1024), at(1536)},
         {0, 512, 1024, 1100}},
        {"both endings, then the reboot", DfuMode::Mcu,
         {at(0), at(512), at(1024), at(1100), finished, answer(OtaState::REBOOTING),
          answer(OtaState::REBOOTED)},
         {0, 512, 1024, 1100}},
        {"every request repeated", DfuMode::Ble,
         {at(0), at(0), at(180), at(180), at(360), at(360), at(540), at(720), at(900), at(1080),
          at(1080), finished, finished},
         {0, 180, 360, 540, 720, 900, 1080, 1100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportRecorder recorder;
        RecordingSink sink;
        FakeClock clock;
        const ByteVec image = random_image(1100);
        DfuManager manager(c.mode, clock.clock());
        manager.prepare_image(image);
        for (const auto& response : c.answers) {
            dfu::handle_ota_response(manager, response, image, sink.sink());
            clock.advance(600ms);
        }
        const auto reports = recorder.progress_list();
        ASSERT_FALSE(reports.empty());
        std::vector<std::uint64_t> uploaded;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            // Checked per report as well as in the list below, so that a failure points to the
            // kind of slip: a wrong total, a repeated step, or 100 % given too early.
            EXPECT_EQ(reports[i].total, 1100u);
            // Strictly increasing: no step twice, none back; 100 % only at the end.
            if (i > 0) EXPECT_GT(reports[i].uploaded, reports[i - 1].uploaded);
            if (i + 1 < reports.size()) EXPECT_LT(reports[i].pct, 100.0F);
            uploaded.push_back(reports[i].uploaded);
        }
        EXPECT_EQ(uploaded, c.uploaded);
        EXPECT_EQ(reports.back(), (DfuProgress{.total = 1100, .uploaded = 1100, .pct = 100.0F}));
        manager.set_state(DfuState::Error);
    }
}

TEST(DfuExchange, RetransmitGuardUsesTheInjectedClock) {
    ReportRecorder recorder;
    RecordingSink sink;
    FakeClock clock;
    testing::LogCapture capture(log::Level::Debug);
    const ByteVec image = random_image(4096);
    DfuManager manager(DfuMode::Mcu, clock.clock());
    manager.prepare_image(image);
    const auto request = [&](std::uint32_t offset) {
        dfu::handle_ota_response(manager, answer(OtaState::DOWNLOADING, offset), image,
                                 sink.sink());
    };

    request(100);
    clock.advance(100ms);
    // Drops the lines of the first send, leaving just what the quick repeat logs for the exact
    // comparison.
    capture.clear();
    request(100);  // too soon: dropped, only `uploaded` moves
    EXPECT_EQ(sink.taken().size(), 1u);
    EXPECT_EQ(capture.messages(log::Level::Debug, std::string(kManagerTarget)),
              std::vector<std::string>{
                  "⏳ Skip retransmit for offset 100 (last sent 100ms ago, too fast)"});
    // One report from the preparation and one from the first request. The dropped repeat has the
    // same offset, so it adds none.
    EXPECT_EQ(recorder.progress_list().size(), 2u);

    clock.advance(500ms);  // 600 ms after the send: answered again
    request(100);
    EXPECT_EQ(sink.taken().size(), 2u);

    // 100 + 512 = 612 is the next chunk. No time passes on the fake clock, so the differing offset
    // alone lets it through.
    request(612);  // another offset right away: answered
    EXPECT_EQ(sink.taken().size(), 3u);
    // Offset 100 was sent just now too, but 612 has replaced it as the remembered offset, so this
    // request counts as new.
    request(100);  // the guard keeps only the offset sent last
    EXPECT_EQ(sink.taken().size(), 4u);

    clock.advance(-1000ms);  // a clock reading before the send counts as no time passed
    // The elapsed time is taken as zero, which is below 500 ms, so the request is dropped.
    // Negative time read as a huge unsigned number would have let it through.
    request(100);
    EXPECT_EQ(sink.taken().size(), 4u);
    clock.advance(1500ms);  // exactly 500 ms after the send: answered
    request(100);
    EXPECT_EQ(sink.taken().size(), 5u);
    manager.set_state(DfuState::Error);
}

TEST(DfuExchange, OtherCodesDriveTheState) {
    struct Case {
        OtaState code;
        DfuState state;
        bool reboot;
        // Compared with the full list of warnings, so nullptr also demands that no other warning
        // appears.
        const char* warning;  // nullptr: none
    };
    // A finished download sends the reboot command but leaves the state at TransferFinished until
    // the device says it reboots; a request past the end goes to Rebooting straight away. The
    // default code and the unlisted 9 leave the state alone and are merely logged, so an unknown
    // answer does not end an update.
    const Case cases[] = {
        {OtaState::DOWNLOAD_FINISHED, DfuState::TransferFinished, true, nullptr},
        {OtaState::REBOOTING, DfuState::Rebooting, false, nullptr},
        {OtaState::REBOOTED, DfuState::Success, false, nullptr},
        {OtaState::ABORT, DfuState::Error, false, "OTA状态: 5"},
        {OtaState{}, DfuState::Starting, false, "OTA状态: 0"},
        {static_cast<OtaState>(9), DfuState::Starting, false, "OTA状态: 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        RecordingSink sink;
        testing::LogCapture capture(log::Level::Warn);
        const ByteVec image = random_image(2000);
        DfuManager manager(DfuMode::Ble);
        manager.prepare_image(image);
        dfu::handle_ota_response(manager, answer(c.code), image, sink.sink());
        EXPECT_EQ(manager.state(), c.state);
        const auto sent = sink.taken();
        EXPECT_EQ(sent.size(), c.reboot ? 1u : 0u);
        if (c.reboot) {
            EXPECT_EQ(sent[0].to, DfuMode::Ble);
            EXPECT_EQ(sent[0].config.cmd, proto::OtaCmd::OTA_REBOOT);
        }
        const auto warnings = capture.messages(log::Level::Warn, std::string(kManagerTarget));
        EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{c.warning}
                                      : std::vector<std::string>{});
    }
}

// -- configuration command --------------------------------------------------------------------

TEST(DfuFrames, ConfigurationForEachModule) {
    const ByteVec image = random_image(5000);
    RecordingSink sink;
    DfuManager mcu(DfuMode::Mcu);
    // Works without prepare_image, because this configuration takes its descriptor from the image
    // passed in. The BLE one below needs the preparation first, since its digests are read from
    // the manager.
    ASSERT_TRUE(dfu::build_ota_config_frame(mcu, 5000, image, sink.sink()).ok());
    DfuManager ble(DfuMode::Ble);
    ble.prepare_image(image);
    ASSERT_TRUE(dfu::build_ota_config_frame(ble, 5000, image, sink.sink()).ok());
    const auto sent = sink.taken();
    ASSERT_EQ(sent.size(), 2u);

    EXPECT_EQ(sent[0].to, DfuMode::Mcu);
    EXPECT_EQ(sent[0].config.cmd, proto::OtaCmd::OTA_START);
    EXPECT_EQ(sent[0].config.file_size, 5000u);
    ASSERT_TRUE(sent[0].config.ota_data);
    // The first 40 bytes of the image travel in the data field as the descriptor. `finished` stays
    // false, so the device cannot take them for the last chunk.
    EXPECT_EQ(sent[0].config.ota_data->data, ByteVec(image.begin(), image.begin() + 40));
    EXPECT_FALSE(sent[0].config.ota_data->finished);
    EXPECT_TRUE(sent[0].config.file_md5.empty());

    EXPECT_EQ(sent[1].to, DfuMode::Ble);
    EXPECT_EQ(sent[1].config.cmd, proto::OtaCmd::OTA_START);
    EXPECT_FALSE(sent[1].config.ota_data.has_value());
    EXPECT_EQ(sent[1].config.file_md5, dfu::md5_hex_of(image));
    EXPECT_EQ(sent[1].config.file_sha256, dfu::sha256_hex_of(image));

    // Too short to carry the main controller's descriptor: no id taken, nothing sent.
    const std::uint32_t before = proto::msg_id_counter().load();
    // One byte short of the 40. The length has to be checked before an id is taken, or the counter
    // comparison below would differ by one.
    const auto refused = dfu::build_ota_config_frame(mcu, 39, std::span(image).first(39), sink.sink());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "desc length must be 40 bytes");
    EXPECT_EQ(proto::msg_id_counter().load(), before);
    ble.set_state(DfuState::Error);
}

// -- the image file ---------------------------------------------------------------------------

class DfuImageFile : public ::testing::Test {
  protected:
    std::string path_of(const std::string& name) { return (directory_ / name).string(); }
    // The stream is a temporary that closes at the end of its statement, so the file is complete
    // on disk when the path is returned.
    std::string write(const std::string& name, const ByteVec& bytes) {
        std::ofstream(path_of(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path_of(name);
    }
    void SetUp() override {
        // Process id and test name together keep test programs that run at the same time, and the
        // tests within one, out of each other's files.
        directory_ = std::filesystem::temp_directory_path() /
                     ("dfu_test_" + std::to_string(::getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }
    std::filesystem::path directory_;
};

TEST_F(DfuImageFile, SizeLimitsAndMissingPath) {
    testing::LogCapture capture(log::Level::Info);
    const auto small = dfu::load_dfu_file(write("small.ota", random_image(1024)));
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error().message, "File size is too small");

    // The smallest size that is accepted: the limit is "more than 1024 bytes", as the refused file
    // of exactly 1024 shows.
    const ByteVec bytes = random_image(1025);
    const auto loaded = dfu::load_dfu_file(write("ok.ota", bytes));
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, bytes);

    const auto missing = dfu::load_dfu_file(path_of("absent.ota"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message.rfind("Failed to open file: ", 0), 0u)
        << missing.error().message;

    const auto messages = capture.messages(log::Level::Info, "orvia_sdk::dfu::model");
    EXPECT_EQ(messages.front(), "load_dfu_file, file_path: " + path_of("small.ota"));
    EXPECT_EQ(messages[1], "load_dfu_file, file_size: 1024");
    const auto errors = capture.messages(log::Level::Error, "orvia_sdk::dfu::model");
    // One line from the file that is too small and one from the missing path; the good load in
    // between logs no error.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Error reading ota file, file_size: 1024");
    EXPECT_EQ(errors[1].rfind("Error opening ota file: ", 0), 0u);
}

TEST_F(DfuImageFile, UpdateOverTcpRefusedBeforeAnythingStarts) {
    testing::LogCapture capture(log::Level::Info);
    // Nothing listens for this client and it is never connected, which is the state the last of
    // the three refusals needs.
    auto client = net::TcpClient::create("127.0.0.1", 7000);
    ASSERT_TRUE(client.ok());
    const auto start = [&](const std::string& path) {
        return runtime::block_on(dfu::start_tcp_dfu(*client, path));
    };
    // The three calls follow the order of the checks: the path exists, the size is acceptable, the
    // client is connected. Each file passes the checks before the one it is meant to fail, so
    // moving a check changes one of the texts.
    const auto missing = start(path_of("absent.ota"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "OTA file does not exist: " + path_of("absent.ota"));
    const auto small = start(write("small.ota", random_image(1024)));
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error().message, "File size is too small");
    const auto unconnected = start(write("ok.ota", random_image(2000)));
    ASSERT_FALSE(unconnected.ok());
    EXPECT_EQ(unconnected.error().message, "No active connection");
    EXPECT_TRUE(capture.messages(log::Level::Info, "orvia_sdk::utils::tcp_client").empty());
}

TEST_F(DfuImageFile, FourGibibytesAreRefused) {
    const std::string path = path_of("huge.ota");
    std::ofstream(path).close();
    // 0x1'0000'0000 is 4,294,967,296, one more than an unsigned 32-bit size can hold. The refusal
    // has to come from the file's size, before a buffer of 4 GiB is allocated and read.
    std::filesystem::resize_file(path, 0x1'0000'0000ULL);  // sparse: no disk space used
    const auto refused = dfu::load_dfu_file(path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "File size is too large");
}

TEST_F(DfuImageFile, PathsOfNoRegularFileAreRefusedWithoutWaiting) {
    testing::LogCapture capture(log::Level::Error);
    const std::string fifo = path_of("fifo.ota");
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does here. A load that opens first and looks at the file type later would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = path_of("directory.ota");
    std::filesystem::create_directory(directory);
    const std::string socket_path = path_of("socket.ota");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array and the temporary directory's name can be long, so the
    // length is checked before the copy. The strict comparison leaves room for the terminating
    // zero that the + 1 copies.
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    // Binding creates the socket's entry in the directory; no listen is needed for a path that
    // merely has to exist.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

    for (const std::string& path : {fifo, directory, std::string("/dev/null"), socket_path}) {
        SCOPED_TRACE(path);
        // On a thread of its own: a load waiting for the FIFO's writer must not hold the test.
        std::promise<Result<ByteVec>> promise;
        auto loaded = promise.get_future();
        // The detached thread owns copies of what it uses: the path by value and the promise by
        // move. It can then outlast this iteration without touching the test's locals.
        std::thread([path, promise = std::move(promise)]() mutable {
            promise.set_value(dfu::load_dfu_file(path));
        }).detach();
        if (loaded.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the load waits for a writer";
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets it go
            // Lets the released thread deliver its result before the next path, so that it is not
            // still loading while the directory is removed.
            loaded.wait();
            continue;
        }
        const auto refused = loaded.get();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, "Not a regular file: " + path);
    }
    ::close(listener);
    const auto errors = capture.messages(log::Level::Error, "orvia_sdk::dfu::model");
    ASSERT_FALSE(errors.empty());
    // The FIFO is the first path tried, so its line has to be the first error.
    EXPECT_EQ(errors.front(), "Error opening ota file: Not a regular file: " + fifo);
}

TEST_F(DfuImageFile, UpdateOverTcpChecksTheImageBeforeTakingTheClient) {
    auto client = net::TcpClient::create("127.0.0.1", 7000);
    ASSERT_TRUE(client.ok());
    const std::string directory = path_of("directory.ota");
    std::filesystem::create_directory(directory);
    // Another operation of the client holds its mutex for as long as it likes.
    auto held = (*client)->try_lock();
    ASSERT_TRUE(held.has_value());
    auto start = runtime::spawn_with_handle(dfu::start_tcp_dfu(*client, directory));
    const auto refused = start.wait_for(10s);
    // Released before the assertions, so that a start that did wait can go on and end instead of
    // being left blocked when the test returns.
    held.reset();
    ASSERT_TRUE(refused.has_value()) << "the update waited for the client's mutex";
    // Three layers are taken apart: the optional says whether the task ended in time, the result
    // whether it ran to its end, and the inner Status what the update answered.
    ASSERT_TRUE(refused->ok());
    ASSERT_FALSE(refused->value().ok());
    EXPECT_EQ(refused->value().error().message, "Not a regular file: " + directory);
}

// The device end of a loopback connection reads the host's frames whole.
ByteVec read_frame(asio::ip::tcp::socket& peer) {
    ByteVec frame(11);
    asio::read(peer, asio::buffer(frame));
    frame.resize(13 + (frame[6] | (frame[7] << 8)));
    asio::read(peer, asio::buffer(frame.data() + 11, frame.size() - 11));
    return frame;
}

// The client is taken by value, so the coroutine's frame keeps it alive across its suspensions.
// The lock is held until the connection attempt has ended.
asio::awaitable<Status> connect(net::SharedTcpClient client) {
    auto locked = co_await client->lock();
    co_return co_await locked->connect();
}

TEST_F(DfuImageFile, TheEndOfTheConnectionEndsAnUpdateOverTcp) {
    // How the device ends the connection once it has the OTA configuration.
    enum class End { PeerCloses, PeerRebootedAndCloses, PeerRebootingAndCloses,
                     PeerRebootingAndFallsSilent, ClientDisconnects };
    const struct {
        const char* name;
        End end;
        DfuState last;
    } cases[] = {
        {"the device closes the connection", End::PeerCloses, DfuState::Error},
        {"the device reports its reboot, then closes", End::PeerRebootedAndCloses,
         DfuState::Success},
        {"the device says it reboots, then closes", End::PeerRebootingAndCloses,
         DfuState::Rebooting},
        {"the device says it reboots, then falls silent", End::PeerRebootingAndFallsSilent,
         DfuState::Rebooting},
        {"the client disconnects", End::ClientDisconnects, DfuState::Error},
    };
    // Both timeouts are process-wide. The long inactivity limit and the short read limit together
    // make sure that what ends an update here is the connection and not a lack of answers.
    dfu::set_dfu_inactivity_timeout(10min);  // never what ends an update here
    const auto read_timeout = net::read_timeout();
    net::set_read_timeout(300ms);  // a silent device ends the read loop soon once it reboots
    const std::string path = write("image.ota", random_image(3000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportRecorder recorder;
        testing::LogCapture capture(log::Level::Info);
        // Read anew for each case, before the update takes its share.
        const std::uint32_t base = net::McuDfuInProgress.load();
        asio::io_context io;
        // Port 0 lets the system choose a free port, which the client then gets from
        // local_endpoint. A fixed number could clash with another program.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        auto client = net::TcpClient::create("127.0.0.1", acceptor.local_endpoint().port());
        ASSERT_TRUE(client.ok());
        // The connection succeeds before accept is called, because the listening socket completes
        // it in its queue. Both ends can therefore be handled by this one thread.
        ASSERT_TRUE(runtime::block_on(connect(*client)).ok());
        auto peer = acceptor.accept();
        // Success here says only that the update has started; it goes on in the background. Its
        // outcome has to be gathered from the reported states and the log.
        ASSERT_TRUE(runtime::block_on(dfu::start_tcp_dfu(*client, path)).ok());
        (void)read_frame(peer);  // the OTA configuration
        const auto answer_with = [&](OtaState state) {
            proto::MainApp message;
            message.ota_resp = answer(state);
            asio::write(peer, asio::buffer(testing::mcu_frame(proto::encode(message))));
        };
        switch (c.end) {
            case End::PeerCloses:
                peer.close();
                break;
            case End::PeerRebootedAndCloses:
                answer_with(OtaState::REBOOTED);
                peer.close();
                break;
            case End::PeerRebootingAndCloses:
                answer_with(OtaState::REBOOTING);
                peer.close();
                break;
            // The peer stays open, so no end of the stream is seen. The read timeout of 300 ms has
            // to end the read loop.
            case End::PeerRebootingAndFallsSilent:
                answer_with(OtaState::REBOOTING);
                break;
            case End::ClientDisconnects:
                ASSERT_TRUE(runtime::block_on(net::disconnect(*client)).ok());
                break;
        }
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // A failed update reports its state first and logs its ERROR line after: both count.
        const auto ended = [&] {
            const auto states = recorder.state_list();
            const auto info = capture.messages(log::Level::Info, std::string(kManagerTarget));
            const bool failed =
                !states.empty() && states.back() == DfuState::Error &&
                !capture.messages(log::Level::Error, "orvia_sdk::utils::tcp_client").empty();
            return failed || (!states.empty() && states.back() == DfuState::Success) ||
                   std::count(info.begin(), info.end(),
                              "The connection ended while the device reboots") == 1;
        };
        while (!ended() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        const bool over = ended();  // looked at before the disconnect below could end it
        (void)runtime::block_on(net::disconnect(*client));
        // The disconnect above has already ended whatever was left, so the next case starts
        // without a running update. The checks below would say nothing about this case and are
        // skipped.
        if (!over) {
            ADD_FAILURE() << "the update outlives its connection";
            continue;
        }
        EXPECT_EQ(recorder.state_list().back(), c.last);
        EXPECT_EQ(net::McuDfuInProgress.load(), base);
        const auto errors = capture.messages(log::Level::Error, "orvia_sdk::utils::tcp_client");
        if (c.last == DfuState::Error) {
            // The caller was told of a successful start, so this single log line is where the
            // later failure shows up. Its beginning is compared, up to the part both failure texts
            // share.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_TRUE(errors[0].starts_with("Failed to start TCP DFU: DFU 流程")) << errors[0];
        } else {
            EXPECT_EQ(errors, std::vector<std::string>{});
        }
    }
    net::set_read_timeout(read_timeout);
    dfu::set_dfu_inactivity_timeout(30s);
}

// -- whole updates against a scripted device --------------------------------------------------

proto::ParsedMessage mcu_answer(OtaState state, std::uint32_t offset = 0) {
    proto::MainApp message;
    message.ota_resp = answer(state, offset);
    return message;
}

proto::ParsedMessage ble_answer(OtaState state, std::uint32_t offset = 0) {
    proto::BleApp message;
    message.ota_resp = answer(state, offset);
    return message;
}

// Runs one update on a run time of its own; the device is a script that answers each host
// message with the next answers of its list.
class DfuFlow : public ::testing::Test {
  protected:
    using Answers = std::vector<proto::ParsedMessage>;

    struct Outcome {
        Status status;
        std::vector<SentMessage> sent;
    };

    // `script(sent_so_far)` gives the answers to publish after each host message.
    Outcome run(DfuMode mode, const ByteVec& image,
                std::function<Answers(const std::vector<SentMessage>&)> script,
                std::chrono::milliseconds inactivity = 5s) {
        // The capacity is far above the number of answers any script gives, so the receiver does
        // not fall behind and lose some. Lagging has a test of its own with a capacity of 2.
        auto [sender, receiver] = runtime::broadcast::channel<proto::ParsedPair>(1024);
        // Held by the fixture so that resetting this pointer closes the answer stream, which is
        // how a lost link is played.
        device_ = std::make_shared<proto::ParsedSender>(std::move(sender));
        RecordingSink recording;
        auto record = recording.sink();
        dfu::DfuSink sink = [=, this](ByteVec frame) {
            // Recorded before the link is looked at: what the host sends after the device has gone
            // is still in the outcome.
            record(std::move(frame));
            if (!device_) return;  // the link is gone: the device hears and says nothing more
            const auto so_far = recording.taken();
            for (auto& message : script(so_far)) device_->send({"device", std::move(message)});
            // The answers to this message are published first and the stream closed after, so the
            // flow can still read them before it meets the end. With a value of 5, the fifth host
            // message is the last one answered.
            if (close_after_ && so_far.size() >= *close_after_) device_.reset();
        };
        auto manager =
            std::make_shared<runtime::AsyncMutex<DfuManager>>(mode, &std::chrono::steady_clock::now);
        // A weak pointer, so that watching the manager does not keep it alive. Once run has
        // returned, only tasks of the update can still hold it.
        manager_ = manager;
        auto status = runtime_->block_on(
            dfu::run_dfu_flow(manager, image, std::move(sink), std::move(receiver), inactivity));
        return {std::move(status), recording.taken()};
    }

    // A device that pulls the whole image and then reports the finished download.
    // `after_reboot` answers the reboot command (by default: rebooting, rebooted).
    static std::function<Answers(const std::vector<SentMessage>&)> obedient(
        std::size_t image_size, std::size_t chunk, std::function<Answers()> after_reboot = {}) {
        return [=](const std::vector<SentMessage>& sent) -> Answers {
            // There is always a newest message, since the sink records a frame before it asks the
            // script.
            const auto& last = sent.back().config;
            if (last.cmd == proto::OtaCmd::OTA_START) return {mcu_answer(OtaState::DOWNLOADING, 0)};
            if (last.cmd == proto::OtaCmd::OTA_REBOOT) {
                return after_reboot ? after_reboot()
                                    : Answers{mcu_answer(OtaState::REBOOTING),
                                              mcu_answer(OtaState::REBOOTED)};
            }
            // For 3000 bytes in steps of 512 the requests are 0, 512, and so on up to 2560. The
            // next would be 3072, which is past the end, so the device reports the finished
            // download instead.
            const std::uint32_t next = last.ota_data->offset + static_cast<std::uint32_t>(chunk);
            if (next >= image_size) return {mcu_answer(OtaState::DOWNLOAD_FINISHED)};
            return {mcu_answer(OtaState::DOWNLOADING, next)};
        };
    }

    // Declared first and so destroyed last: the answer stream held by device_ is dropped while the
    // run time still exists.
    std::shared_ptr<runtime::Runtime> runtime_ = runtime::Runtime::create({.workers = 2});
    std::shared_ptr<proto::ParsedSender> device_;
    // Stays as it is from one run to the next, so tests that loop over cases set it for each one.
    std::optional<std::size_t> close_after_;
    std::weak_ptr<runtime::AsyncMutex<DfuManager>> manager_;  // of the last update run
};

TEST_F(DfuFlow, WholeUpdateSucceeds) {
    ReportRecorder recorder;
    testing::LogCapture capture(log::Level::Info);
    const std::uint32_t base = net::McuDfuInProgress.load();
    const ByteVec image = random_image(3000);
    const auto outcome = run(DfuMode::Mcu, image, obedient(image.size(), 512));
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message;

    // Configuration, six chunks, one reboot command; the chunks rebuild the image.
    ASSERT_EQ(outcome.sent.size(), 8u);
    EXPECT_EQ(outcome.sent.front().config.cmd, proto::OtaCmd::OTA_START);
    EXPECT_EQ(outcome.sent.back().config.cmd, proto::OtaCmd::OTA_REBOOT);
    ByteVec rebuilt;
    for (std::size_t i = 1; i + 1 < outcome.sent.size(); ++i) {
        const auto& data = *outcome.sent[i].config.ota_data;
        // Comparing the offset with what has been gathered so far shows that the chunks come in
        // order, without a gap or an overlap.
        EXPECT_EQ(data.offset, rebuilt.size());
        EXPECT_EQ(data.finished, i == 6);
        rebuilt.insert(rebuilt.end(), data.data.begin(), data.data.end());
    }
    EXPECT_EQ(rebuilt, image);
    EXPECT_EQ(recorder.state_list(),
              (std::vector<DfuState>{DfuState::Starting, DfuState::Transferring,
                                     DfuState::TransferFinished, DfuState::Rebooting,
                                     DfuState::Success}));
    EXPECT_EQ(net::McuDfuInProgress.load(), base);
    const auto info = capture.messages(log::Level::Info, std::string(kManagerTarget));
    EXPECT_EQ(std::count(info.begin(), info.end(), "DFU 流程成功完成"), 1);
    // The finished download and the following reboot answers must not each trigger a command of
    // their own.
    EXPECT_EQ(std::count(info.begin(), info.end(), "发送 Reboot 命令"), 1);
}

TEST_F(DfuFlow, BleModuleUpdateUsesItsOwnMessages) {
    ReportRecorder recorder;
    const ByteVec image = random_image(1100);
    const auto outcome = run(DfuMode::Ble, image, [](const std::vector<SentMessage>& sent) {
        const auto& last = sent.back().config;
        if (last.cmd == proto::OtaCmd::OTA_START) return Answers{ble_answer(OtaState::DOWNLOADING)};
        if (last.cmd == proto::OtaCmd::OTA_REBOOT) return Answers{ble_answer(OtaState::REBOOTED)};
        // With 180-byte steps the last useful request is 1080, answered with 20 bytes. The next
        // one, 1260, lies past the 1100 bytes and makes the host send the reboot command.
        const std::uint32_t next = last.ota_data->offset + 180;
        // Past the end: the host sends the reboot command on its own.
        return Answers{ble_answer(OtaState::DOWNLOADING, next)};
    });
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message;
    for (const auto& sent : outcome.sent) EXPECT_EQ(sent.to, DfuMode::Ble);
    EXPECT_EQ(outcome.sent.front().config.file_sha256, dfu::sha256_hex_of(image));
    // Configuration, seven chunks and the reboot command. Index 0 is the configuration, so index 7
    // is the last chunk: 1100 - 6 * 180 = 20 bytes.
    ASSERT_EQ(outcome.sent.size(), 1 + 7 + 1u);
    EXPECT_EQ(outcome.sent[7].config.ota_data->data.size(), 20u);
}

TEST_F(DfuFlow, FailuresEndInError) {
    struct Case {
        const char* name;
        std::function<Answers(const std::vector<SentMessage>&)> script;
        std::optional<std::size_t> close_after;
        const char* log_line;  // a WARN or ERROR line that names the cause
    };
    const ByteVec image = random_image(2000);
    const Case cases[] = {
        {"abort",
         [](const std::vector<SentMessage>& sent) {
             // The second message is the first chunk, so the abort arrives when the transfer has
             // begun.
             return sent.size() == 2 ? Answers{mcu_answer(OtaState::ABORT)}
                                     : Answers{mcu_answer(OtaState::DOWNLOADING, 0)};
         },
         std::nullopt, "OTA状态: 5"},
        {"silence", [](const std::vector<SentMessage>& sent) {
             return sent.size() == 1 ? Answers{mcu_answer(OtaState::DOWNLOADING, 0)} : Answers{};
         },
         std::nullopt, "No answer from the device for 200 ms, ending the update"},
        {"stream closed",
         [](const std::vector<SentMessage>&) { return Answers{mcu_answer(OtaState::DOWNLOADING)}; },
         2, "The device's answer stream ended, ending the update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportRecorder recorder;
        testing::LogCapture capture(log::Level::Warn);
        const std::uint32_t base = net::McuDfuInProgress.load();
        close_after_ = c.close_after;
        // The 200 ms have to agree with the number in the expected line of the silent case.
        const auto outcome = run(DfuMode::Mcu, image, c.script, 200ms);
        ASSERT_FALSE(outcome.status.ok());
        const std::string& text = outcome.status.error().message;
        EXPECT_TRUE(text == "DFU 流程错误，状态: Error" || text == "DFU 流程未完成，状态: Error")
            << text;
        EXPECT_EQ(recorder.state_list().back(), DfuState::Error);
        EXPECT_EQ(net::McuDfuInProgress.load(), base);
        bool logged = false;
        // All captured records are searched, whatever their target, since the line may come from
        // any part of the update.
        for (const auto& record : capture.records()) logged |= record.message == c.log_line;
        EXPECT_TRUE(logged);
    }
}

TEST_F(DfuFlow, EndsOnceTheImageIsDeliveredOrNot) {
    // 1100 bytes: configuration, chunks at 0, 512 and 1024, then the reboot command (5 messages).
    const ByteVec image = random_image(1100);
    const auto rebooting = [] { return Answers{mcu_answer(OtaState::REBOOTING)}; };
    const auto nothing = [] { return Answers{}; };
    // A device that asks for the end of the image itself: the host sends the reboot command.
    const auto asks_past_the_end = [](const std::vector<SentMessage>& sent) {
        // After the chunk at 1024 this device asks for 1536. That is past the 1100 bytes, so the
        // fifth message is the reboot command and the state is Rebooting without a word from the
        // device.
        const auto& last = sent.back().config;
        if (last.cmd == proto::OtaCmd::OTA_START) return Answers{mcu_answer(OtaState::DOWNLOADING)};
        if (last.cmd == proto::OtaCmd::OTA_REBOOT) return Answers{};
        return Answers{mcu_answer(OtaState::DOWNLOADING, last.ota_data->offset + 512)};
    };
    struct Case {
        const char* name;
        std::function<Answers(const std::vector<SentMessage>&)> script;
        std::optional<std::size_t> close_after;  // the stream ends after this many messages
        DfuState last;
    };
    // The two cases that differ least are the ones where the link drops after the reboot command.
    // A device that asked past the end has put the update in Rebooting, which counts as delivered;
    // one that reported a finished download leaves it in TransferFinished, and the drop then ends
    // in Error.
    const Case cases[] = {
        {"rebooted", obedient(image.size(), 512), std::nullopt, DfuState::Success},
        {"rebooting, then the link drops", obedient(image.size(), 512, rebooting), 5,
         DfuState::Rebooting},
        {"rebooting, then silence", obedient(image.size(), 512, rebooting), std::nullopt,
         DfuState::Rebooting},
        {"whole image asked for, then the link drops", asks_past_the_end, 5,
         DfuState::Rebooting},
        {"download finished, then the link drops", obedient(image.size(), 512, nothing), 5,
         DfuState::Error},
        {"the link drops during the transfer", obedient(image.size(), 512), 3, DfuState::Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportRecorder recorder;
        testing::LogCapture capture(log::Level::Info);
        const std::uint32_t base = net::McuDfuInProgress.load();
        close_after_ = c.close_after;
        const auto outcome = run(DfuMode::Mcu, image, c.script, 200ms);
        const auto states = recorder.state_list();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), c.last);
        EXPECT_EQ(net::McuDfuInProgress.load(), base);
        // No task of the update is left: the last one gives the manager up.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // Tasks may still be winding down when run returns, so the release is polled and not
        // expected at once.
        while (!manager_.expired() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(manager_.expired());
        const auto info = capture.messages(log::Level::Info, std::string(kManagerTarget));
        const auto said_rebooting =
            std::count(info.begin(), info.end(), "The connection ended while the device reboots");
        if (c.last == DfuState::Error) {
            EXPECT_FALSE(outcome.status.ok());
            EXPECT_EQ(said_rebooting, 0);
            continue;
        }
        EXPECT_TRUE(outcome.status.ok()) << outcome.status.error().message;
        // The line belongs to updates that end without hearing of the finished reboot. After
        // Success there is nothing left to wait for, so it must be absent.
        EXPECT_EQ(said_rebooting, c.last == DfuState::Rebooting ? 1 : 0);
        for (const auto& record : capture.records()) {
            // Levels grow as they become less severe, so this demands that a delivered image
            // leaves no warning or error in the log.
            EXPECT_GT(record.level, log::Level::Warn) << record.message;
        }
    }
}

TEST_F(DfuFlow, LaggingAnswerStreamEndsInError) {
    testing::LogCapture capture(log::Level::Error);
    auto [sender, receiver] = runtime::broadcast::channel<proto::ParsedPair>(2);
    // All five answers are sent before the flow reads any. The channel keeps two, so the oldest
    // three are lost, and the first read reports Lagged(3).
    for (int i = 0; i < 5; ++i) sender.send({"device", mcu_answer(OtaState::REBOOTING)});
    auto manager = std::make_shared<runtime::AsyncMutex<DfuManager>>(DfuMode::Ble);
    // `sender` lives until the end of the test and the inactivity limit is 5 s, so the failure
    // comes from the lost answers and not from a closed or silent stream.
    const auto status = runtime_->block_on(dfu::run_dfu_flow(
        manager, random_image(1100), [](ByteVec) {}, std::move(receiver), 5s));
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find("Error"), std::string::npos);
    EXPECT_EQ(capture.messages(log::Level::Error, std::string(kManagerTarget)),
              std::vector<std::string>{"解析消息失败: Lagged(3)"});
}

TEST_F(DfuFlow, HostMessagesAndStreamedDataAreSkipped) {
    testing::LogCapture capture(log::Level::Info);
    const ByteVec image = random_image(1100);
    const auto outcome = run(DfuMode::Mcu, image, [](const std::vector<SentMessage>& sent) {
        if (sent.size() > 1) return Answers{};
        proto::MainApp streamed;
        streamed.msg_id = 77;
        // Two messages without an OTA answer come first, and the update has to pass over both. The
        // request at 1100 is the end of the image, so the host sends its reboot command at once,
        // and REBOOTED completes the update without a single chunk.
        return Answers{proto::AppMain{}, streamed, mcu_answer(OtaState::DOWNLOADING, 1100),
                       mcu_answer(OtaState::REBOOTED)};
    });
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message;
    const auto warnings = capture.messages(log::Level::Warn, std::string(kManagerTarget));
    // Two messages were skipped but one warning is expected, so the two kinds are not treated
    // alike; the streamed one is found below by its msgId.
    EXPECT_EQ(warnings, std::vector<std::string>{"收到非 DFU 消息，跳过处理"});
    const auto info = capture.messages(log::Level::Info, std::string(kManagerTarget));
    EXPECT_NE(std::find(info.begin(), info.end(), "recv: {\"msgId\":77}"), info.end());
}

TEST_F(DfuFlow, WatcherLogsTheEndOfTheTransferOnce) {
    ReportRecorder recorder;  // the watcher runs only while a state callable is registered
    testing::LogCapture capture(log::Level::Info);
    const ByteVec image = random_image(1100);
    // Declared outside the script, which starts it, so that it can be joined once the update is
    // over.
    std::thread device;
    const auto outcome = run(DfuMode::Mcu, image, obedient(image.size(), 512, [&] {
                                 // Reboot later, so that the watcher sees the finished transfer.
                                 device = std::thread([sender = device_] {
                                     std::this_thread::sleep_for(100ms);
                                     sender->send({"device", mcu_answer(OtaState::REBOOTED)});
                                 });
                                 return Answers{};
                             }));
    // Joined before the assertion, since a failed one would return and destroy a joinable thread.
    device.join();
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message;
    const auto info = capture.messages(log::Level::Info, std::string(kManagerTarget));
    EXPECT_EQ(std::count(info.begin(), info.end(), "DFU 传输完成！"), 1);
    // The time differs from run to run, so the line is recognised by its beginning and end.
    const auto duration = std::find_if(info.begin(), info.end(), [](const std::string& line) {
        return line.starts_with("DFU 总耗时: ") && line.ends_with(" 秒");
    });
    EXPECT_NE(duration, info.end());
}

TEST_F(DfuFlow, CancelledFlowGivesItsShareBack) {
    const std::uint32_t base = net::McuDfuInProgress.load();
    auto [sender, receiver] = runtime::broadcast::channel<proto::ParsedPair>(16);
    auto manager = std::make_shared<runtime::AsyncMutex<DfuManager>>(DfuMode::Mcu);
    auto flow = runtime_->spawn_with_handle(dfu::run_dfu_flow(
        manager, random_image(1100), [](ByteVec) {}, std::move(receiver), 60s));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The abort must hit a flow that has already taken its share; aborted earlier, there might be
    // nothing to give back and the test would prove nothing.
    while (net::McuDfuInProgress.load() == base && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(net::McuDfuInProgress.load(), base + 1);
    flow.abort();
    EXPECT_FALSE(flow.wait().ok());
    // Gives up the test's own reference, so that what still holds the manager belongs to the
    // update.
    manager.reset();
    // The response task outlives the cancelled flow, holding the share; the end of the answer
    // stream ends it.
    EXPECT_EQ(net::McuDfuInProgress.load(), base + 1);
    { auto gone = std::move(sender); }
    // The task ends on a worker thread some time after the sender is gone, hence the polling. The
    // deadline is the one set before the first wait, so both share its five seconds.
    while (net::McuDfuInProgress.load() != base && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(net::McuDfuInProgress.load(), base);
}

}  // namespace
}  // namespace orvia
