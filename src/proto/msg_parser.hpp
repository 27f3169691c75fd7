// Per-stream frame parser: reassembles frames from byte chunks of any size, checks them, decodes
// their payloads and hands every decoded message to the parser's sink and then to its broadcast
// channel. Bad frames are logged and skipped; the parser resynchronises on the next prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "log/line_limiter.hpp"
#include "proto/enums.hpp"
#include "proto/orvia/parsed_message.hpp"
#include "runtime/broadcast.hpp"

namespace orvia::proto {

// The most bytes a receive buffer ever holds.
inline constexpr std::size_t BUFFER_MAX_SIZE = 163840;

// A parser's sink (the data path for a user's parser). The parser calls it synchronously, on the
// thread that feeds the parser, once per decoded message and before the message is sent on the
// parser's channel, with the parser's device id and read access to the message. It must not
// throw; what may hold the thread for long (a user's callable, a lock) it does in a
// `runtime::BlockingRegion`. The lines it admits through `log::admit_here` are limited with the
// parser's own complaints, per kind. An empty sink: decoded messages only go to the channel.
using MessageSink = std::function<void(const std::string& device_id, const ParsedMessage& message)>;

// The parser's channel: every decoded message with the parser's device id, after the sink has
// seen it. A receiver gets every pair sent after it subscribed; one that falls more than
// `PARSED_CHANNEL_CAPACITY` pairs behind loses the oldest and is told how many.
using ParsedPair = std::pair<std::string, ParsedMessage>;
using ParsedSender = runtime::broadcast::Sender<ParsedPair>;
using ParsedReceiver = runtime::broadcast::Receiver<ParsedPair>;
inline constexpr std::size_t PARSED_CHANNEL_CAPACITY = 65536;

class MessageParser {
  public:
    // An empty parser for the variant `type` that feeds `sink`, with a new channel. Its complaints
    // about bad input are limited per kind to a few lines per second, timed by `clock`
    // (steady_clock's when none is given); the count of lines held back is written at the latest
    // at `flush_log` or when the parser is dropped (its stream has stopped).
    MessageParser(std::string device_id, MsgType type, MessageSink sink,
                  log::LineLimiter::Clock clock = {});

    // A copy duplicates the buffered bytes, keeps the sink and shares the channel; the lines held
    // back so far stay the original's to count.
    MessageParser(const MessageParser& other);
    MessageParser& operator=(const MessageParser& other);
    MessageParser(MessageParser&&) noexcept = default;
    MessageParser& operator=(MessageParser&&) noexcept = default;

    // Appends `data` and processes every complete frame; outcomes go to the log, the sink and the
    // channel.
    void append(std::span<const std::uint8_t> data);

    // Writes every count of lines held back so far, now (its stream has stopped).
    void flush_log() noexcept { limiter_.flush_all(); }

    const std::string& device_id() const { return device_id_; }
    MsgType msg_type() const { return msg_type_; }
    std::uint8_t header_version() const { return header_version_; }
    std::size_t header_length() const { return header_length_; }
    std::span<const std::uint8_t> header_prefix() const { return header_prefix_; }
    // Bytes received but not consumed yet.
    std::span<const std::uint8_t> buffered() const { return buffer_; }
    // Total length of the frame at the front once its length field has been read, else 0.
    std::size_t expected_length() const { return expected_length_; }
    // A new receiver of the channel (shared with every copy of this parser).
    ParsedReceiver subscribe() const { return sender_.subscribe(); }

  private:
    enum class Step { Continue, Stop };

    Step parse_one();
    Step resynchronise();
    void deliver(ParsedMessage&& message);
    std::size_t find_prefix();
    void bring_in(std::size_t count);
    void consume(std::size_t count);
    void keep_partial_prefix_tail();
    void clear();

    std::string device_id_;
    std::vector<std::uint8_t> header_prefix_;
    // The bytes kept between appends: a frame still arriving, or bytes before a prefix.
    std::vector<std::uint8_t> buffer_;
    // During `append`: the bytes not consumed yet, which lie either in `buffer_` or in the
    // appended chunk, and the rest of the chunk, not yet in view (only while the view lies in
    // `buffer_`). A chunk is parsed where it lies; only a frame begun in an earlier chunk is
    // completed in `buffer_`, and only the unfinished tail of a chunk is copied.
    std::span<const std::uint8_t> view_;
    std::span<const std::uint8_t> rest_;
    bool view_in_buffer_ = false;
    MessageSink sink_;
    ParsedSender sender_;
    log::LineLimiter limiter_;
    std::size_t header_length_ = 0;
    std::size_t expected_length_ = 0;
    MsgType msg_type_;
    std::uint8_t header_version_ = 0;
};

}  // namespace orvia::proto
