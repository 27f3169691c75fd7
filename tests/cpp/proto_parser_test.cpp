/*
 * Feeds byte sequences to MessageParser::append and checks the three things that come out:
 * messages given to the sink, messages taken from the channel, and log lines. A test usually
 * builds frames with frame_of, mcu_frame or raw_frame, gets a parser from make(), appends the
 * bytes whole or in pieces, then reads the result through published() or published_ids(). Those
 * two first drain the channel into the Recorder, which the sink shares, so direct reads of its
 * published list are current only after one of them has run. Where log text matters, a LogCapture
 * has to exist before the append, or the constructor, that writes it. The stream tests at the end
 * compare whole lists of decoded messages across many ways of cutting one generated stream.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "proto/codec.hpp"
#include "proto/msg_parser.hpp"
#include "support/log_capture.hpp"
#include "support/proto_frames.hpp"

namespace orvia {
namespace {

using proto::MainApp;
using proto::MessageParser;
using proto::MsgType;
using proto::ParsedMessage;
using testing::bytes_of;
using testing::ByteVec;
using testing::concat;
using testing::mcu_frame;
using testing::raw_frame;

// Log target used to filter captured lines. Payload decoding errors also appear under a second
// target, orvia_sdk::proto::enums, so a filter on this one misses them.
constexpr std::string_view kTarget = "orvia_sdk::proto::msg_parser";

struct Delivery {
    std::string device_id;
    ParsedMessage message;
};

// Records what the parser hands on, in one sequence: sink calls, and pairs taken from a receiver
// of the parser's channel. Each sink call first drains the receiver, so a pair sent before its
// sink call would show up ahead of it.
class Recorder {
  public:
    // The drain has to come before the "handle" entry. With a parser that published first, the
    // pair would already be in the receiver and "publish" would be recorded ahead of "handle".
    void handle(const std::string& device_id, const ParsedMessage& message) {
        drain();
        events.push_back("handle");
        handled.push_back({device_id, message});
    }
    // Moves waiting pairs into published and stops at the first receive that yields no pair.
    // Without a receiver it does nothing, so the sink also works before anyone has subscribed.
    void drain() {
        if (!receiver) return;
        for (;;) {
            auto pair = receiver->try_recv();
            if (!pair) break;
            events.push_back("publish");
            published.push_back({std::move(pair->first), std::move(pair->second)});
        }
    }
    std::optional<proto::ParsedReceiver> receiver;
    std::vector<std::string> events;
    std::vector<Delivery> handled;
    std::vector<Delivery> published;
};

// Each test gets a new Recorder. Within one test it is shared by all parsers that use sink(), so
// loops which build several parsers clear its published list between rounds.
class ProtoParser : public ::testing::Test {
  protected:
    void SetUp() override { recorder = std::make_shared<Recorder>(); }

    // The lambda holds its own shared_ptr, so the Recorder lives as long as any parser that keeps
    // this sink.
    proto::MessageSink sink() {
        return [r = recorder](const std::string& id, const ParsedMessage& m) { r->handle(id, m); };
    }

    // Subscribes before the parser is returned, hence before any append, so no message can be
    // missed. A second call replaces the receiver, and pairs still unread in the old one are gone;
    // callers that need them must drain first.
    MessageParser make(MsgType type = MsgType::Orvia) {
        MessageParser parser("dev-1", type, sink());
        recorder->receiver.emplace(parser.subscribe());
        return parser;
    }

    // Returns a reference into the Recorder, which grows with later drains and is emptied by the
    // tests that clear it.
    const std::vector<Delivery>& published() {
        recorder->drain();
        return recorder->published;
    }

    std::vector<std::uint32_t> published_ids() {
        std::vector<std::uint32_t> ids;
        for (const auto& d : published())
            ids.push_back(std::get<MainApp>(d.message).msg_id);
        return ids;
    }

    std::shared_ptr<Recorder> recorder;
};

MainApp main_app(std::uint32_t msg_id) {
    MainApp m;
    m.msg_id = msg_id;
    return m;
}

// Encodes the message and wraps it in an Orvia frame. With break_crc the checksum carried by the
// frame no longer matches its bytes, while prefix, length and payload stay as they were.
ByteVec frame_of(const MainApp& m, bool break_crc = false) {
    return mcu_frame(proto::encode(m), break_crc);
}

TEST_F(ProtoParser, ByteByByteFrameDecodesOnceOnItsLastByte) {
    const ByteVec frame = frame_of(main_app(5));
    auto parser = make();
    testing::LogCapture capture;
    // Stops one byte short of the end. No prefix of the frame may produce a message, and the
    // trace-only check below shows that waiting for more bytes is not treated as an error.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        parser.append(std::span(frame).subspan(i, 1));
        ASSERT_TRUE(published().empty());
    }
    for (const auto& r : capture.records())
        EXPECT_EQ(r.level, log::Level::Trace) << r.message;
    parser.append(std::span(frame).last(1));
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(recorder->published[0].device_id, "dev-1");
    EXPECT_EQ(std::get<MainApp>(recorder->published[0].message), main_app(5));
    // Both values must return to their idle state, or the leftovers would be taken as the start of
    // the next frame.
    EXPECT_TRUE(parser.buffered().empty());
    EXPECT_EQ(parser.expected_length(), 0u);
}

TEST_F(ProtoParser, SinkSeesEachMessageBeforeItIsPublished) {
    auto parser = make();
    parser.append(concat({frame_of(main_app(1)), frame_of(main_app(2))}));
    // This call also drains the second pair, which no later sink call would fetch. The check on
    // events relies on that: the first "publish" is recorded by the drain inside the second sink
    // call, the last one here.
    EXPECT_EQ(published_ids(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"handle", "publish", "handle", "publish"}));
    ASSERT_EQ(recorder->handled.size(), 2u);
    EXPECT_EQ(recorder->handled[1].device_id, "dev-1");
    EXPECT_EQ(recorder->handled[1].message, recorder->published[1].message);
}

TEST_F(ProtoParser, ParserOffTheDataPathOnlyPublishes) {
    // An empty sink is a valid argument: the parser then skips that step and still sends to the
    // channel.
    MessageParser parser("dev-1", MsgType::Orvia, {});
    recorder->receiver.emplace(parser.subscribe());
    parser.append(concat({frame_of(main_app(1)), frame_of(main_app(2))}));
    EXPECT_EQ(published_ids(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(recorder->handled.empty());
}

TEST_F(ProtoParser, GarbageBeforeAFrameIsReportedAndSkipped) {
    auto parser = make();
    testing::LogCapture capture;
    // The garbage ends in 0x56, the first byte of the prefix, and the frame starts with 0x56
    // again. The search must not settle on the lone byte at index 2 but find the real header at
    // index 3.
    parser.append(concat({ByteVec{0x01, 0xAB, 0x56}, frame_of(main_app(9))}));
    EXPECT_EQ(
        capture.messages(log::Level::Warn, std::string(kTarget)),
        (std::vector<std::string>{"Found header at index: 3, unexpected_data: [...] (3 bytes)"}));
    EXPECT_EQ(published_ids(), (std::vector<std::uint32_t>{9}));
}

TEST_F(ProtoParser, BadCrcIsLoggedAndTheNextFrameStillDecodes) {
    auto parser = make();
    testing::LogCapture capture;
    const ByteVec bad = mcu_frame(ByteVec{0x08, 0x05}, true);
    parser.append(concat({bad, frame_of(main_app(6))}));
    // The checksum covers everything before the last two bytes. The 15 bytes are 6 of prefix, 2 of
    // length (02 00, low byte first), 3 more of header, 2 of payload and 2 of checksum.
    const std::uint16_t good_crc = proto::crc16_modbus(std::span(bad).first(bad.size() - 2));
    EXPECT_EQ(capture.messages(log::Level::Error, std::string(kTarget)),
              (std::vector<std::string>{
                  fmt::format("CRC16 verification failed, expected: {:04X}, calculated: {:04X}, "
                              "expected_length: 15, buffer: [56, 4c, 44, 52, 02, 0b, 02, 00, 00, "
                              "02, 00, ...] (15 bytes)",
                              good_crc ^ 0x0100, good_crc),
                  "CRC verification failed"}));
    EXPECT_EQ(published_ids(), (std::vector<std::uint32_t>{6}));
}

TEST_F(ProtoParser, BufferWithoutPrefixIsDropped) {
    auto parser = make();
    testing::LogCapture capture;
    // No end piece of this run could be the beginning of a prefix, so nothing is worth keeping and
    // the buffer must end up empty.
    const ByteVec junk(200, 0x11);
    parser.append(junk);
    const auto warns = capture.messages(log::Level::Warn, std::string(kTarget));
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0], "Proto header is mismatch, drop the message, buffer: [...] (200 bytes)");
    EXPECT_EQ(warns[1], "header_prefix: [56, 4C, 44, 52, 02, 0B]");
    EXPECT_TRUE(parser.buffered().empty());
}

// Rejected bytes are logged by a frame header and their length at most: a megabyte of garbage with
// frame prefixes sprinkled in makes far less log text than input.
TEST_F(ProtoParser, GarbageMakesLessLogTextThanInput) {
    auto parser = make();
    testing::LogCapture capture(log::Level::Warn);
    // The fixed seed gives the same garbage in every run.
    std::mt19937 rng(15);
    ByteVec junk(1 << 20);
    for (auto& byte : junk)
        byte = static_cast<std::uint8_t>(rng());
    const ByteVec prefix{0x56, 0x4C, 0x44, 0x52, 0x02, 0x0B};
    // Prefixes stand 5000 bytes apart while the reads below are 4096 bytes, so they fall at
    // shifting places within a read. Each one makes the parser believe in a frame whose length is
    // random.
    for (std::size_t at = 0; at + prefix.size() < junk.size(); at += 5000)
        std::copy(prefix.begin(), prefix.end(), junk.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t at = 0; at < junk.size(); at += 4096)
        parser.append(std::span(junk).subspan(at, std::min<std::size_t>(4096, junk.size() - at)));
    std::size_t logged = 0;
    for (const auto& record : capture.records())
        logged += record.message.size();
    // Guards the upper bound below, which would hold trivially if nothing had been logged.
    EXPECT_GT(logged, 0u);
    EXPECT_LT(logged, junk.size() / 4);
}

// A frame split anywhere across reads must survive garbage before it.
TEST_F(ProtoParser, FrameSplitAfterGarbageIsNotLost) {
    const ByteVec frame = frame_of(main_app(3));
    const ByteVec garbage(20, 0x33);
    for (std::size_t cut = 1; cut < frame.size(); ++cut) {
        // Takes what is left in the previous round's receiver, so that the clear below removes it
        // too; the Recorder is shared by all rounds.
        published();
        recorder->published.clear();
        auto parser = make();
        // For a cut below 6 the first read ends inside the prefix. Dropping the whole buffer as
        // garbage would then lose the frame, so the parser must keep an end piece that may begin a
        // prefix.
        parser.append(concat({garbage, std::span(frame).first(cut)}));
        parser.append(std::span(frame).subspan(cut));
        EXPECT_EQ(published_ids(), (std::vector<std::uint32_t>{3})) << "cut " << cut;
    }
    // After a bad frame, the resynchronisation keeps a prefix split across reads too.
    const ByteVec bad = mcu_frame(ByteVec{0x08, 0x01}, true);
    for (std::size_t cut = 1; cut < 6; ++cut) {
        published();
        recorder->published.clear();
        auto parser = make();
        parser.append(concat({bad, std::span(frame).first(cut)}));
        // Exactly the partial prefix stays: the bad frame is consumed in full, and none of the 1
        // to 5 bytes after it are thrown away with it.
        EXPECT_EQ(parser.buffered().size(), cut);
        parser.append(std::span(frame).subspan(cut));
        EXPECT_EQ(published_ids(), (std::vector<std::uint32_t>{3})) << "cut " << cut;
    }
}

TEST_F(ProtoParser, OtherVariantsAreRefusedAndTheParserGoesOn) {
    // Expected log lines for one protocol variant, in order, for a single frame.
    struct Case {
        MsgType type;
        std::vector<std::string> errors;
        std::vector<std::string> warns;
    };
    const ByteVec payload{0x08, 0x01};
    const std::vector<Case> cases{
        {MsgType::Pellix,
         {"Failed to parse message, error: UnsupportedHeaderVersion(Pellix, 1)"},
         {}},
        {MsgType::Yem, {"Failed to parse message, error: UnknownProtoType(Yem)"}, {}},
        {MsgType::Plave, {"Failed to parse message, error: UnknownProtoType(Plave)"}, {}},
        {MsgType::Grell,
         {"CRC verification failed"},
         {"CRC32 verification is not implemented for Grell protocol"}},
    };
    for (const auto& c : cases) {
        auto parser = make(c.type);
        testing::LogCapture capture;
        // The same module values, 0 and 2, and the same payload serve for each variant, so the
        // differing errors come from the type alone.
        const ByteVec frame = raw_frame(c.type, 0, 2, payload);
        parser.append(frame);
        EXPECT_EQ(capture.messages(log::Level::Error, std::string(kTarget)), c.errors)
            << proto::msg_type_name(c.type);
        EXPECT_EQ(capture.messages(log::Level::Warn, std::string(kTarget)), c.warns);
        EXPECT_TRUE(published().empty());
        // The same again: still parsing.
        capture.clear();
        // A refused frame must leave nothing behind that changes how the next one is read. Two
        // frames per parser also stay below the five lines after which repeated complaints are
        // held back.
        parser.append(frame);
        EXPECT_EQ(capture.messages(log::Level::Error, std::string(kTarget)), c.errors);
    }
}

TEST_F(ProtoParser, TarvelWaitsWhileTheHeaderIsIncomplete) {
    auto parser = make(MsgType::Tarvel);
    testing::LogCapture capture;
    for (std::uint8_t i = 1; i <= 7; ++i) {
        // The index runs from 0 to 6, one byte per append. The zero bytes are part of the literal,
        // and the buffer must grow by one each time because seven bytes do not complete this
        // header.
        parser.append(ByteVec{static_cast<std::uint8_t>("VLDR\0\0\0"[i - 1])});
        EXPECT_EQ(parser.buffered().size(), i);
    }
    for (const auto& r : capture.records())
        EXPECT_EQ(r.level, log::Level::Trace);
}

TEST_F(ProtoParser, InvalidModulePairsAreRefused) {
    auto parser = make();
    testing::LogCapture capture;
    // Frames in the other tests carry the pair 0 and 2. Here two other pairs are refused, each
    // with its own error that names the values, and the second is still examined after the first.
    parser.append(raw_frame(MsgType::Orvia, 1, 1, ByteVec{0x08, 0x01}));
    parser.append(raw_frame(MsgType::Orvia, 2, 2, ByteVec{0x08, 0x01}));
    EXPECT_EQ(
        capture.messages(log::Level::Error, std::string(kTarget)),
        (std::vector<std::string>{"Failed to parse message, error: InvalidModule(Orvia, 1, 1)",
                                  "Failed to parse message, error: InvalidModule(Orvia, 2, 2)"}));
    EXPECT_TRUE(published().empty());
}

TEST_F(ProtoParser, UndecodablePayloadIsLoggedTwice) {
    auto parser = make();
    testing::LogCapture capture;
    // The payload 08 80 opens a varint whose last byte announces a further one that does not
    // exist, so decoding fails although the checksum is right. The good frame behind it shows that
    // only the bad one is consumed.
    parser.append(concat({mcu_frame(ByteVec{0x08, 0x80}), frame_of(main_app(4))}));
    EXPECT_EQ(capture.messages(log::Level::Error, "orvia_sdk::proto::enums"),
              (std::vector<std::string>{
                  "Decoding error for type orvia_sdk::generated::orvia_proto::MainApp: [...] (2 bytes)"}));
    const auto errors = capture.messages(log::Level::Error, std::string(kTarget));
    ASSERT_EQ(errors.size(), 1u);
    // Only the start of the line is compared, which leaves the decoder's own wording free to
    // change.
    EXPECT_TRUE(errors[0].starts_with("Failed to parse message, error: DecodingError("))
        << errors[0];
    EXPECT_EQ(published_ids(), (std::vector<std::uint32_t>{4}));
}

TEST_F(ProtoParser, OverflowDropsTheBufferAndTheParserGoesOn) {
    // 100 bytes of a frame that announces a 1000-byte payload stay buffered.
    const ByteVec held =
        concat({bytes_of("VLDR\x02\x0B"), ByteVec{0xE8, 0x03, 0x00, 0x02, 0x00}, ByteVec(89, 0)});
    const std::string overflow_line =
        "Buffer is out of space. (BUFFER_MAX_SIZE = 163840), buffer length: 100, data len: ";
    {
        auto parser = make();
        parser.append(held);
        ASSERT_EQ(parser.buffered().size(), 100u);
        testing::LogCapture capture;
        // 100 + 163741 = 163841, one byte over the limit. The new data is discarded together with
        // the buffered bytes, and the pending length is reset so that the next frame starts
        // afresh.
        parser.append(ByteVec(163741, 0x00));
        EXPECT_EQ(capture.messages(log::Level::Error, std::string(kTarget)),
                  (std::vector<std::string>{overflow_line + "163741"}));
        EXPECT_TRUE(parser.buffered().empty());
        EXPECT_EQ(parser.expected_length(), 0u);
        parser.append(frame_of(main_app(8)));
        EXPECT_EQ(published_ids(), (std::vector<std::uint32_t>{8}));
    }
    {
        auto parser = make();
        parser.append(held);
        testing::LogCapture capture;
        parser.append(ByteVec(163740, 0x00));  // exactly the limit
        // 100 + 163740 = 163840 is still accepted. The zeros may cause other errors, so only the
        // overflow line is ruled out.
        for (const auto& line : capture.messages(log::Level::Error, std::string(kTarget))) {
            EXPECT_FALSE(line.starts_with("Buffer is out of space")) << line;
        }
    }
}

TEST_F(ProtoParser, EmptyAppendIsReported) {
    auto parser = make();
    testing::LogCapture capture;
    // An empty read is logged as an error and does nothing else to the parser that this test can
    // see.
    parser.append({});
    EXPECT_EQ(capture.messages(log::Level::Error, std::string(kTarget)),
              (std::vector<std::string>{"Data should not be empty"}));
}

TEST_F(ProtoParser, ThousandsOfFramesInOneAppend) {
    ByteVec stream;
    for (std::uint32_t i = 1; i <= 20000; ++i) {
        const ByteVec f = frame_of(main_app(i));
        stream.insert(stream.end(), f.begin(), f.end());
        // The margin leaves room for the frame that crosses it: at most 163820 bytes are present
        // before the last insert, so a frame of up to 20 bytes still fits under the limit of
        // 163840 for one append.
        if (stream.size() > proto::BUFFER_MAX_SIZE - 20) break;
    }
    auto parser = make();
    parser.append(stream);
    // The receiver keeps up during this single append because the sink drains it at each message;
    // otherwise the count would depend on the channel's capacity.
    ASSERT_GT(published().size(), 10000u);
    // Ids start at 1 and rise by one, so the last id equals the number of messages only if none
    // was lost or decoded twice.
    EXPECT_EQ(std::get<MainApp>(recorder->published.back().message).msg_id,
              recorder->published.size());
    EXPECT_TRUE(parser.buffered().empty());
}

TEST_F(ProtoParser, CopiesShareThePublisherButNotTheBuffer) {
    const ByteVec frame = frame_of(main_app(12));
    auto parser = make();
    parser.append(std::span(frame).first(9));
    // The copy takes along the 9 bytes buffered so far and can finish the frame by itself. The
    // original keeps its own 9 bytes and decodes the same frame again later, which is why id 12
    // arrives twice on the one receiver.
    MessageParser copy = parser;
    copy.append(std::span(frame).subspan(9));
    EXPECT_EQ(published_ids(), (std::vector<std::uint32_t>{12}));
    EXPECT_EQ(parser.buffered().size(), 9u);
    parser.append(std::span(frame).subspan(9));
    EXPECT_EQ(published_ids(), (std::vector<std::uint32_t>{12, 12}));
}

TEST_F(ProtoParser, ACopyFeedsTheSinkOfTheParserItCopies) {
    auto parser = make();
    // The receiver and the sink were set up for the original only; the copy must reach the same
    // sink under the same device id.
    MessageParser copy = parser;
    copy.append(frame_of(main_app(3)));
    ASSERT_EQ(recorder->handled.size(), 1u);
    EXPECT_EQ(recorder->handled[0].device_id, "dev-1");
    EXPECT_EQ(std::get<MainApp>(recorder->handled[0].message), main_app(3));
}

TEST_F(ProtoParser, ReceiverMoreThanTheCapacityBehindIsToldWhatItLost) {
    MessageParser parser("dev-1", MsgType::Orvia, {});
    // A local receiver that nobody reads during the appends, unlike the Recorder's, which a sink
    // would drain message by message.
    auto receiver = parser.subscribe();
    const std::uint32_t total = proto::PARSED_CHANNEL_CAPACITY + 5;
    ByteVec chunk;
    for (std::uint32_t id = 1; id <= total; ++id) {
        const ByteVec f = frame_of(main_app(id));
        // Flushes before the chunk would pass the limit for one append. This counts on an empty
        // parser buffer between chunks, which holds because each chunk ends on a frame boundary.
        if (chunk.size() + f.size() > proto::BUFFER_MAX_SIZE) {
            parser.append(chunk);
            chunk.clear();
        }
        chunk.insert(chunk.end(), f.begin(), f.end());
    }
    parser.append(chunk);

    auto first = receiver.try_recv();
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().kind, runtime::broadcast::RecvError::Kind::Lagged);
    // Capacity + 5 messages were sent, so ids 1 to 5 were overwritten. The loss is reported once
    // as an error, and the next receive goes on with the oldest message kept, id 6.
    EXPECT_EQ(first.error().skipped, 5u);
    auto oldest = receiver.try_recv();
    ASSERT_TRUE(oldest.ok());
    EXPECT_EQ(std::get<MainApp>(oldest->second).msg_id, 6u);
}

TEST_F(ProtoParser, NewParserLogsItsHeader) {
    // Must come before the parser, since the line is written during construction.
    testing::LogCapture capture;
    MessageParser parser("x", MsgType::Plave, {});
    EXPECT_EQ(capture.messages(log::Level::Debug, std::string(kTarget)),
              (std::vector<std::string>{
                  "ParserType: Plave, Project ID: 0x0D, Header version: 2, header_prefix: [56, 4C, "
                  "44, 52, 02, 0D, 01], header_length: 12"}));
    // One byte longer than the 11-byte Orvia header; the prefix to search for is also longer here,
    // seven bytes instead of six.
    EXPECT_EQ(parser.header_length(), 12u);
}

// A flood of one kind of bad input shows a few lines, then, once a second has passed, their
// count; every good frame among them is still decoded.
TEST_F(ProtoParser, RepeatedComplaintsAreLimitedPerKind) {
    struct Logged {
        log::Level level;
        std::string target;
        std::string message;
        // Lets whole vectors of lines be compared, so order, level and target count as well as the
        // text.
        bool operator==(const Logged&) const = default;
    };
    // One kind of bad input, with what a single append of it logs and decodes. Lines and summaries
    // differ in number: a bad checksum logs two lines but is counted as one kind, whereas an
    // undecodable payload logs two lines of separate kinds and gets two summaries.
    struct Case {
        const char* name;
        ByteVec input;            // appended 40 times
        std::size_t lines_each;   // lines that one bad input logs
        std::size_t good_frames;  // good frames in one input
        std::vector<Logged> summaries;
    };
    const std::string parser_target(kTarget);
    const std::string decode_target = "orvia_sdk::proto::enums";
    const auto summary = [](std::string_view kind) {
        // 40 inputs less the 5 that are shown leave 35 held back.
        return fmt::format("Suppressed 35 similar lines within one second: {}", kind);
    };
    const Case cases[] = {
        {"bad CRC", concat({mcu_frame(ByteVec{0x08, 0x05}, true), frame_of(main_app(1))}), 2, 1,
         {{log::Level::Error, parser_target, summary("CRC16 verification failed")}}},
        {"undecodable", concat({mcu_frame(ByteVec{0x08, 0x80}), frame_of(main_app(1))}), 2, 1,
         {{log::Level::Error, decode_target, summary("Decoding error for type")},
          {log::Level::Error, parser_target, summary("Failed to parse message")}}},
        {"garbage before a frame", concat({ByteVec{0x01}, frame_of(main_app(1))}), 1, 1,
         {{log::Level::Warn, parser_target, summary("Found header at index")}}},
        {"no prefix", ByteVec(20, 0x11), 2, 0,
         {{log::Level::Warn, parser_target, summary("Proto header is mismatch")}}},
        {"empty", {}, 1, 0, {{log::Level::Error, parser_target, summary("Data should not be empty")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::chrono::steady_clock::time_point now{};
        // The parser reads time from this lambda, which refers to the local variable, so the test
        // moves the clock by hand. The variable is declared first because it must outlive the
        // parser.
        MessageParser parser("dev-1", MsgType::Orvia, sink(), [&now] { return now; });
        recorder->receiver.emplace(parser.subscribe());
        recorder->published.clear();
        testing::LogCapture capture(log::Level::Warn);
        for (int i = 0; i < 40; ++i)
            parser.append(c.input);
        // The clock stands still during the flood, so five inputs of a kind are logged in full and
        // the rest only counted. For a bad checksum that gives 5 * 2 = 10 records.
        EXPECT_EQ(capture.records().size(), 5 * c.lines_each);
        EXPECT_EQ(published().size(), 40 * c.good_frames);

        capture.clear();
        now += std::chrono::seconds(1);
        // The summary comes with the first append after the second has passed, not from a timer. A
        // good frame is used because it logs nothing of its own at this level.
        parser.append(frame_of(main_app(2)));
        std::vector<Logged> logged;
        for (auto& r : capture.records())
            logged.push_back({r.level, r.target, r.message});
        EXPECT_EQ(logged, c.summaries);
    }
}

// A stream that stops within the second of a flood still tells how many lines it held back: the
// parser writes the count when it is dropped, once, and a copy (a connection's parser) counts
// only the lines it held back itself.
TEST_F(ProtoParser, AParserDroppedAfterAFloodWritesItsCountOnce) {
    const ByteVec bad_crc = mcu_frame(ByteVec{0x08, 0x05}, true);
    const auto summary = [](int count) {
        return fmt::format("Suppressed {} similar lines within one second: CRC16 verification failed",
                           count);
    };
    // Never advanced in this test, so a summary can only come from a parser being destroyed.
    std::chrono::steady_clock::time_point now{};
    testing::LogCapture capture(log::Level::Error);
    auto summaries = [&] {
        std::vector<std::string> out;
        for (const auto& m : capture.messages(log::Level::Error))
            if (m.starts_with("Suppressed")) out.push_back(m);
        return out;
    };
    {
        MessageParser parser("dev-1", MsgType::Orvia, sink(), [&now] { return now; });
        // 5 of the 12 are logged and 7 are held back.
        for (int i = 0; i < 12; ++i)
            parser.append(bad_crc);
        {
            // The copy inherits the used-up allowance, so all 3 of its bad frames are held back.
            // It does not inherit the count of 7, or those lines would be reported twice.
            MessageParser copy(parser);
            for (int i = 0; i < 3; ++i)
                copy.append(bad_crc);
            // The count goes over to the new object. Two objects are destroyed at the end of this
            // block, yet the moved-from one must stay silent for a single summary(3) to appear.
            MessageParser moved(std::move(copy));
            EXPECT_TRUE(summaries().empty());
        }
        EXPECT_EQ(summaries(), std::vector<std::string>{summary(3)});
    }
    EXPECT_EQ(summaries(), (std::vector<std::string>{summary(3), summary(7)}));
}

// A stream of valid frames with garbage between them, cut anywhere, decodes exactly as uncut.
class ProtoParserStream : public ProtoParser {
  protected:
    // Frames of varied sizes (EEG-like payloads of a few hundred bytes included) and garbage
    // runs that may contain partial prefixes but never a whole one.
    void build(std::uint32_t seed, std::uint32_t frames = 40) {
        std::mt19937 rng(seed);
        stream.clear();
        expected.clear();
        const ByteVec prefix = bytes_of("VLDR\x02\x0B");
        for (std::uint32_t i = 1; i <= frames; ++i) {
            ByteVec garbage;
            const int runs = static_cast<int>(rng() % 3);
            for (int r = 0; r < runs; ++r) {
                const std::size_t len = rng() % 12;
                for (std::size_t k = 0; k < len; ++k)
                    garbage.push_back(static_cast<std::uint8_t>(rng()));
                const std::size_t partial = rng() % prefix.size();  // 0..5 bytes of the prefix
                garbage.insert(garbage.end(), prefix.begin(),
                               prefix.begin() + static_cast<std::ptrdiff_t>(partial));
            }
            stream.insert(stream.end(), garbage.begin(), garbage.end());
            MainApp m = main_app(i);
            if (rng() % 2 == 0) {
                auto& sample = m.eeg.emplace().data.emplace().sample_1.emplace();
                sample.timestamp = i;
                // 0 to 299 bytes, so some payloads exceed 255 and need the high byte of the length
                // field.
                ByteVec block(rng() % 300);
                for (auto& b : block)
                    b = static_cast<std::uint8_t>(rng());
                sample.data = block;
            }
            const ByteVec f = frame_of(m);
            stream.insert(stream.end(), f.begin(), f.end());
            // The move has to follow frame_of, which still reads the message.
            expected.push_back(std::move(m));
        }
    }

    // Sends the stream to a new parser in pieces that end at the given offsets, then the
    // remainder, and returns what was decoded. Offsets must not exceed the stream size; an empty
    // list means one append.
    std::vector<MainApp> run(const std::vector<std::size_t>& cuts) {
        published();
        recorder->published.clear();
        auto parser = make();
        std::size_t at = 0;
        for (std::size_t cut : cuts) {
            // Skips an offset that does not advance, such as the 0 that starts each random
            // chunking, because an empty append would log an error.
            if (cut > at) parser.append(std::span(stream).subspan(at, cut - at));
            at = std::max(at, cut);
        }
        if (at < stream.size()) parser.append(std::span(stream).subspan(at));
        std::vector<MainApp> out;
        for (const auto& d : published())
            out.push_back(std::get<MainApp>(d.message));
        return out;
    }

    ByteVec stream;
    std::vector<MainApp> expected;
};

// Under ThreadSanitizer a parse costs some twenty times as much: there the stream is ten frames
// (seed 4: garbage holding every partial prefix, short frames and one whose length takes both
// bytes), so that cutting it at every point stays well within the time-out under load.
// The random chunkings and the false prefixes likewise take fewer seeds and shorter streams there.
#if defined(__SANITIZE_THREAD__)
constexpr std::uint32_t kEveryCutSeed = 4, kEveryCutFrames = 10;
constexpr std::uint32_t kChunkingSeeds = 8, kFalsePrefixFrames = 10;
#else
constexpr std::uint32_t kEveryCutSeed = 1, kEveryCutFrames = 40;
constexpr std::uint32_t kChunkingSeeds = 38, kFalsePrefixFrames = 40;
#endif

TEST_F(ProtoParserStream, EveryCutPointYieldsTheSameMessages) {
    build(kEveryCutSeed, kEveryCutFrames);
    // Establishes that the uncut stream decodes completely; without it a failure below could not
    // be put down to the cut.
    ASSERT_EQ(run({}), expected);
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        ASSERT_EQ(run({cut}), expected) << "cut at " << cut;
    }
}

TEST_F(ProtoParserStream, RandomChunkingYieldsTheSameMessages) {
    for (std::uint32_t seed = 2; seed < 2 + kChunkingSeeds; ++seed) {
        build(seed);
        // A generator separate from the one in build, with another seed, so the cuts do not follow
        // the values the stream was made from.
        std::mt19937 rng(seed * 7919);
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<std::size_t> cuts;
            // Ten trials use pieces of at most 16 bytes or less, which split headers often; the
            // other ten go up to 512 and let a piece span whole frames.
            const std::size_t max_chunk = 1 + rng() % (trial < 10 ? 16 : 512);
            for (std::size_t at = 0; at < stream.size(); at += 1 + rng() % max_chunk) {
                cuts.push_back(at);
            }
            ASSERT_EQ(run(cuts), expected) << "seed " << seed << " trial " << trial;
        }
    }
}

// Garbage that does hold whole prefixes (false frame starts) may swallow frames, but chunking
// never changes what is decoded.
TEST_F(ProtoParserStream, FalsePrefixesDecodeTheSameInAnyChunking) {
    for (std::uint32_t seed = 100; seed < 104; ++seed) {
        build(seed, kFalsePrefixFrames);
        std::mt19937 rng(seed);
        const ByteVec prefix = bytes_of("VLDR\x02\x0B");
        for (int k = 0; k < 4; ++k) {
            const std::size_t at = rng() % stream.size();
            ByteVec fake = prefix;
            // With the zero behind it this forms a length of 0 to 63. For 63 the false frame
            // claims 11 + 63 + 2 = 76 bytes, which can reach into a real frame.
            fake.push_back(static_cast<std::uint8_t>(rng() % 64));
            fake.push_back(0);
            stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(at), fake.begin(),
                          fake.end());
        }
        // The reference is the uncut run and not expected, since a false start may swallow real
        // frames. It must be taken after all four insertions.
        const auto whole = run({});
        // Steps of 1 to 23 bytes sample the cut points instead of trying each one.
        for (std::size_t cut = 1; cut < stream.size(); cut += 1 + rng() % 23) {
            ASSERT_EQ(run({cut}), whole) << "seed " << seed << " cut " << cut;
        }
    }
}

}  // namespace
}  // namespace orvia
