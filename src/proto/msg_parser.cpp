#include "proto/msg_parser.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "log/bytes.hpp"
#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "proto/crc16.hpp"

namespace orvia::proto {
namespace {

constexpr std::string_view kTarget = log::target::msg_parser;

bool trace_enabled() {
    return log::enabled(log::Level::Trace, kTarget);
}

// The kinds of the parser's complaints, each limited on its own (`log::LineLimiter`). Lines
// logged together (a CRC failure's two lines) are one kind.
constexpr std::string_view kEmptyData = "Data should not be empty";
constexpr std::string_view kOutOfSpace = "Buffer is out of space";
constexpr std::string_view kMismatch = "Proto header is mismatch";
constexpr std::string_view kFoundHeader = "Found header at index";
constexpr std::string_view kCrc32 = "CRC32 verification is not implemented for Grell protocol";
constexpr std::string_view kCrc16 = "CRC16 verification failed";
constexpr std::string_view kParseFailed = "Failed to parse message";

}  // namespace

MessageParser::MessageParser(std::string device_id, MsgType type, MessageSink sink,
                             log::LineLimiter::Clock clock)
    // The channel's first receiver is not kept: nobody could read it, and holding it would
    // retain the last 65536 messages; a send without receivers drops the pair.
    : device_id_(std::move(device_id)),
      sink_(std::move(sink)),
      sender_(runtime::broadcast::channel<ParsedPair>(PARSED_CHANNEL_CAPACITY).first),
      limiter_(std::move(clock)),
      msg_type_(type) {
    const MsgTypeInfo& info = msg_type_info(type);
    header_version_ = info.header_version;
    header_length_ = info.header_length;
    header_prefix_.assign(info.prefix.begin(), info.prefix.end());
    log::debug(kTarget,
               "ParserType: {}, Project ID: 0x{:02X}, Header version: {}, header_prefix: {}, "
               "header_length: {}",
               info.name, static_cast<unsigned>(type), header_version_,
               log::hex_list_upper(header_prefix_), header_length_);
}

MessageParser::MessageParser(const MessageParser& other)
    : device_id_(other.device_id_),
      header_prefix_(other.header_prefix_),
      buffer_(other.buffer_),
      sink_(other.sink_),
      sender_(other.sender_),
      limiter_(other.limiter_),
      header_length_(other.header_length_),
      expected_length_(other.expected_length_),
      msg_type_(other.msg_type_),
      header_version_(other.header_version_) {}

MessageParser& MessageParser::operator=(const MessageParser& other) {
    if (this != &other) *this = MessageParser(other);
    return *this;
}

void MessageParser::append(std::span<const std::uint8_t> data) {
    limiter_.flush();
    if (data.empty()) {
        if (limiter_.admit(log::Level::Error, kTarget, kEmptyData)) {
            log::error(kTarget, "Data should not be empty");
        }
        return;
    }
    const std::size_t held = buffer_.size();
    if (held + data.size() > BUFFER_MAX_SIZE) {
        if (limiter_.admit(log::Level::Error, kTarget, kOutOfSpace)) {
            log::error(
                kTarget,
                "Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
                BUFFER_MAX_SIZE, held, data.size());
        }
        clear();
        return;
    }
    if (held == 0) {
        view_ = data;
        view_in_buffer_ = false;
    } else {
        view_ = buffer_;
        rest_ = data;
        view_in_buffer_ = true;
    }
    while (parse_one() == Step::Continue) {
    }
    // Every step that stops has brought the whole chunk into view: keep what is left of it.
    assert(rest_.empty());
    if (view_in_buffer_) {
        buffer_.erase(buffer_.begin(), buffer_.end() - static_cast<std::ptrdiff_t>(view_.size()));
    } else {
        buffer_.assign(view_.begin(), view_.end());
    }
    view_ = {};
}

// Brings bytes of the chunk into view until it holds `count` or the chunk is used up: an empty
// view becomes the rest of the chunk itself; a view in `buffer_` grows by a copy of just the
// bytes asked for.
void MessageParser::bring_in(std::size_t count) {
    if (view_.size() >= count || rest_.empty()) return;
    if (view_.empty()) {
        view_ = rest_;
        rest_ = {};
        buffer_.clear();
        view_in_buffer_ = false;
        return;
    }
    const std::size_t take = std::min(count - view_.size(), rest_.size());
    const std::size_t kept = view_.size();
    buffer_.insert(buffer_.end(), rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(take));
    view_ = std::span<const std::uint8_t>(buffer_).last(kept + take);
    rest_ = rest_.subspan(take);
}

MessageParser::Step MessageParser::parse_one() {
    const std::size_t prefix_len = header_prefix_.size();

    // Wait for a header.
    bring_in(std::max(header_length_ + 1, prefix_len + 2));
    if (view_.size() <= header_length_ || view_.size() < prefix_len + 2) {
        log::trace(kTarget, "Buffer length: {}", view_.size());
        return Step::Stop;
    }

    if (expected_length_ == 0) {
        const std::size_t start = find_prefix();
        if (start == view_.size()) {
            // Bytes outside a frame may be any part of a payload: only their count is shown.
            if (limiter_.admit(log::Level::Warn, kTarget, kMismatch)) {
                log::warn(kTarget, "Proto header is mismatch, drop the message, buffer: {}",
                          log::hex_list_upper(view_, 0));
                log::warn(kTarget, "header_prefix: {}", log::hex_list_upper(header_prefix_));
            }
            // A prefix split across reads begins in the tail: keep it for the next append.
            keep_partial_prefix_tail();
            return Step::Stop;
        }
        if (start > 0) {
            if (limiter_.admit(log::Level::Warn, kTarget, kFoundHeader)) {
                log::warn(kTarget, "Found header at index: {}, unexpected_data: {}", start,
                          log::hex_list_upper(view_.first(start), 0));
            }
            consume(start);
            // The frame's header may still be arriving: go back and wait for it.
            return Step::Continue;
        }
        const std::uint8_t* at = view_.data() + prefix_len;
        expected_length_ = header_length_ + (at[0] | (std::size_t{at[1]} << 8)) + 2;
    }

    // Wait for the whole frame.
    bring_in(expected_length_);
    if (expected_length_ > view_.size()) {
        log::trace(kTarget, "Expected length: {}, buffer length: {}", expected_length_,
                   view_.size());
        return Step::Stop;
    }
    const auto frame = view_.first(expected_length_);

    if (header_version_ == 0) {
        if (limiter_.admit(log::Level::Error, kTarget, kCrc32)) {
            log::warn(kTarget, "CRC32 verification is not implemented for Grell protocol");
            log::error(kTarget, "CRC verification failed");
        }
        return resynchronise();
    }

    const std::size_t body_len = frame.size() - 2;
    const std::uint16_t received =
        static_cast<std::uint16_t>(frame[body_len] | (frame[body_len + 1] << 8));
    const std::uint16_t calculated = crc16_modbus(frame.first(body_len));
    // A frame is shown by its header and its length: its payload may hold a secret (a WiFi
    // password echoed by the device).
    if (received != calculated) {
        if (limiter_.admit(log::Level::Error, kTarget, kCrc16)) {
            log::error(kTarget,
                       "CRC16 verification failed, expected: {:04X}, calculated: {:04X}, "
                       "expected_length: {}, buffer: {}",
                       received, calculated, expected_length_,
                       log::hex_list_lower(frame, header_length_));
            log::error(kTarget, "CRC verification failed");
        }
        return resynchronise();
    }
    if (trace_enabled()) {
        log::trace(kTarget, "CRC verification passed, buffer: {}",
                   log::hex_list_lower(frame, header_length_));
    }

    const auto payload = frame.subspan(header_length_, body_len - header_length_);
    std::optional<ProtoParseError> failure;
    if (header_version_ != 2) {
        failure =
            ProtoParseError{ProtoParseError::UnsupportedHeaderVersion{msg_type_, header_version_}};
    } else {
        const std::uint8_t source = frame[header_length_ - 3];
        const std::uint8_t destination = frame[header_length_ - 2];
        if (trace_enabled()) {
            log::trace(kTarget, "Source module: {}, Destination module: {}, payload: {}", source,
                       destination, log::decimal_list(payload, 0));
        }
        if (msg_type_ != MsgType::Orvia) {
            failure = ProtoParseError{ProtoParseError::UnknownProtoType{msg_type_}};
        } else {
            auto parsed = parse_message(source, destination, payload, &limiter_);
            if (auto* message = std::get_if<ParsedMessage>(&parsed)) {
                deliver(std::move(*message));
                consume(expected_length_);
                expected_length_ = 0;
                if (find_prefix() == view_.size()) return Step::Stop;
                log::trace(kTarget, "parsing next message");
                return Step::Continue;
            }
            failure = std::get<ProtoParseError>(std::move(parsed));
        }
    }
    if (limiter_.admit(log::Level::Error, kTarget, kParseFailed)) {
        log::error(kTarget, "Failed to parse message, error: {}", failure->to_string());
    }
    return resynchronise();
}

MessageParser::Step MessageParser::resynchronise() {
    // Skip the failed frame's own prefix; a frame starting inside its bytes is still found.
    consume(std::min(header_prefix_.size(), view_.size()));
    expected_length_ = 0;
    const std::size_t start = find_prefix();
    if (start == view_.size()) {
        keep_partial_prefix_tail();
        return Step::Stop;
    }
    consume(start);
    log::trace(kTarget, "parsing next message");
    return Step::Continue;
}

void MessageParser::deliver(ParsedMessage&& message) {
    if (sink_) {
        log::LimitHere limited(limiter_);  // the sink's repeated lines count as this stream's
        sink_(device_id_, message);
    }
    // Most of the time nobody listens (a firmware update does): the pair is not even built.
    if (sender_.receiver_count() != 0) sender_.send(ParsedPair(device_id_, std::move(message)));
}

// Offset of the first prefix in the bytes not consumed, or their count when there is none. Unless
// the view starts with a prefix, the whole chunk is brought into view first.
std::size_t MessageParser::find_prefix() {
    const std::size_t prefix_len = header_prefix_.size();
    if (!std::ranges::equal(view_.first(std::min(prefix_len, view_.size())), header_prefix_)) {
        bring_in(SIZE_MAX);
    }
    const auto held = view_;
    if (held.size() < prefix_len) return held.size();
    const std::uint8_t* begin = held.data();
    const std::uint8_t* last = begin + (held.size() - prefix_len);
    const std::uint8_t first = header_prefix_[0];
    for (const std::uint8_t* p = begin; p <= last; ++p) {
        p = static_cast<const std::uint8_t*>(
            std::memchr(p, first, static_cast<std::size_t>(last - p) + 1));
        if (p == nullptr) break;
        if (std::memcmp(p + 1, header_prefix_.data() + 1, prefix_len - 1) == 0) {
            return static_cast<std::size_t>(p - begin);
        }
    }
    return held.size();
}

void MessageParser::consume(std::size_t count) {
    view_ = view_.subspan(count);
}

// Drops everything but the longest tail that is a proper beginning of the prefix.
void MessageParser::keep_partial_prefix_tail() {
    const auto held = view_;
    std::size_t keep = std::min(held.size(), header_prefix_.size() - 1);
    for (; keep > 0; --keep) {
        if (std::equal(held.end() - static_cast<std::ptrdiff_t>(keep), held.end(),
                       header_prefix_.begin())) {
            break;
        }
    }
    consume(held.size() - keep);
    expected_length_ = 0;
}

void MessageParser::clear() {
    buffer_.clear();
    expected_length_ = 0;
}

}  // namespace orvia::proto
