/*
 * Turns multicast DNS packets into Message values and back. Reading moves one Reader cursor over
 * the packet, through the header, the questions and then the three record sections, and the first
 * piece that does not parse ends the read with an error, so a caller gets a whole message or none.
 * Writing follows the same field order through one Writer, which remembers where it put name
 * suffixes. Offsets in compressed names count from the first header byte, so a Reader must be
 * given the whole packet and a Writer must serve a single message.
 */
#include "net/mdns/dns_message.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace orvia::net::mdns {
namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxNameWire = 255;  // encoded length, final zero byte included
constexpr std::size_t kHeaderSize = 12;
constexpr std::uint16_t kTopBit = 0x8000;

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return lower(x) == lower(y); });
}

// A cursor over the packet; every read checks the bytes left.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}

    std::size_t position() const { return at_; }
    std::size_t left() const { return packet_.size() - at_; }

    std::optional<std::uint8_t> u8() {
        if (left() < 1) return std::nullopt;
        return packet_[at_++];
    }
    std::optional<std::uint16_t> u16() {
        if (left() < 2) return std::nullopt;
        const auto value = static_cast<std::uint16_t>(packet_[at_] << 8 | packet_[at_ + 1]);
        at_ += 2;
        return value;
    }
    std::optional<std::uint32_t> u32() {
        auto high = u16();
        auto low = high ? u16() : std::nullopt;
        if (!low) return std::nullopt;
        return static_cast<std::uint32_t>(*high) << 16 | *low;
    }
    std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
        if (left() < n) return std::nullopt;
        auto out = packet_.subspan(at_, n);
        at_ += n;
        return out;
    }

    // A possibly compressed name. Each pointer must lead strictly before the place the previous
    // jump led to (or before the name's start), so that no chain of pointers can loop.
    std::optional<DnsName> name() {
        DnsName name;
        // Counts the final zero byte from the start: labels of 1 and 5 bytes make 1 + 2 + 6 = 9.
        std::size_t wire = 1;
        // Walks ahead of at_, since after a jump the walk goes on elsewhere in the packet while
        // the cursor must stay behind the name's own bytes.
        std::size_t at = at_;
        std::size_t limit = at_;  // pointers must lead below this
        bool jumped = false;
        for (;;) {
            if (at >= packet_.size()) return std::nullopt;
            const std::uint8_t length = packet_[at];
            if ((length & 0xC0) == 0xC0) {
                if (at + 1 >= packet_.size()) return std::nullopt;
                // The low 14 bits are an offset from the packet's start: 0xC0 0x0C leads to 12,
                // the first byte after the header.
                const std::size_t target = (length & 0x3F) << 8 | packet_[at + 1];
                // With a name starting at 40, a pointer to 12 passes and lowers the limit to 12,
                // so a pointer met after that must lead to 11 or less.
                if (target >= limit) return std::nullopt;
                // The first pointer ends the name where it stands in the packet; later ones belong
                // to the text jumped to and leave the cursor alone.
                if (!jumped) at_ = at + 2;
                jumped = true;
                limit = target;
                at = target;
                continue;
            }
            if ((length & 0xC0) != 0) return std::nullopt;  // reserved label kinds
            if (length == 0) {
                if (!jumped) at_ = at + 1;
                return name;
            }
            // Labels reached through pointers count as well, so a short packet cannot unfold into
            // a name above 255 bytes.
            wire += 1 + length;
            if (length > kMaxLabel || wire > kMaxNameWire) return std::nullopt;
            if (at + 1 + length > packet_.size()) return std::nullopt;
            const auto* first = reinterpret_cast<const char*>(packet_.data() + at + 1);
            name.labels.emplace_back(first, length);
            at += 1 + length;
        }
    }

  private:
    std::span<const std::uint8_t> packet_;
    std::size_t at_ = 0;
};

// Decodes the data part of a record, with the cursor at its first byte. The caller has checked
// that `length` bytes are left, which is why the bytes() calls below are used without a test.
std::optional<RecordData> read_data(Reader& reader, std::uint16_t type, std::size_t length) {
    const std::size_t start = reader.position();
    // A name can end before or after the stated length; accepting that would start the next record
    // at the wrong byte.
    auto consumed_exactly = [&] { return reader.position() - start == length; };
    switch (type) {
        case rtype::PTR: {
            auto name = reader.name();
            if (!name || !consumed_exactly()) return std::nullopt;
            return RecordData(std::move(*name));
        }
        case rtype::SRV: {
            SrvData srv;
            auto priority = reader.u16();
            auto weight = reader.u16();
            auto port = reader.u16();
            // A target exists only if the port was read, so the test below covers the port too.
            auto target = port ? reader.name() : std::nullopt;
            if (!priority || !weight || !target || !consumed_exactly()) return std::nullopt;
            srv.priority = *priority;
            srv.weight = *weight;
            srv.port = *port;
            srv.target = std::move(*target);
            return RecordData(std::move(srv));
        }
        case rtype::TXT: {
            TxtData txt;
            // Each string follows its own length byte: data of 6 bytes, holding 5 and then
            // `sn=42`, gives one string, as 1 + 5 is not above 6. Empty data gives no strings.
            while (reader.position() - start < length) {
                auto size = reader.u8();
                if (!size || reader.position() - start + *size > length) return std::nullopt;
                auto text = reader.bytes(*size);
                txt.strings.emplace_back(text->begin(), text->end());
            }
            return RecordData(std::move(txt));
        }
        case rtype::A:
        case rtype::AAAA: {
            const std::size_t size = type == rtype::A ? 4 : 16;
            if (length != size) return std::nullopt;
            auto bytes = reader.bytes(size);
            if (type == rtype::A) {
                std::array<std::uint8_t, 4> out{};
                std::copy(bytes->begin(), bytes->end(), out.begin());
                return RecordData(out);
            }
            std::array<std::uint8_t, 16> out{};
            std::copy(bytes->begin(), bytes->end(), out.begin());
            return RecordData(out);
        }
        default: {
            auto bytes = reader.bytes(length);
            return RecordData(RawData{Bytes(bytes->begin(), bytes->end())});
        }
    }
}

std::optional<ResourceRecord> read_record(Reader& reader) {
    auto name = reader.name();
    if (!name) return std::nullopt;
    auto type = reader.u16();
    auto klass = type ? reader.u16() : std::nullopt;
    auto ttl = klass ? reader.u32() : std::nullopt;
    auto length = ttl ? reader.u16() : std::nullopt;
    if (!length || reader.left() < *length) return std::nullopt;
    auto data = read_data(reader, *type, *length);
    if (!data) return std::nullopt;
    return ResourceRecord{std::move(*name), *type, static_cast<std::uint16_t>(*klass & ~kTopBit),
                          (*klass & kTopBit) != 0, *ttl, std::move(*data)};
}

// Writes names with compression: a suffix written before is replaced by a pointer to it.
class Writer {
  public:
    void u8(std::uint8_t value) { out_.push_back(value); }
    void u16(std::uint16_t value) {
        out_.push_back(static_cast<std::uint8_t>(value >> 8));
        out_.push_back(static_cast<std::uint8_t>(value));
    }
    void u32(std::uint32_t value) {
        u16(static_cast<std::uint16_t>(value >> 16));
        u16(static_cast<std::uint16_t>(value));
    }
    void bytes(std::span<const std::uint8_t> data) { out_.insert(out_.end(), data.begin(), data.end()); }
    std::size_t size() const { return out_.size(); }
    void patch_u16(std::size_t at, std::uint16_t value) {
        out_[at] = static_cast<std::uint8_t>(value >> 8);
        out_[at + 1] = static_cast<std::uint8_t>(value);
    }

    // Tries the longest suffix first. With `_tcp.local` written at offset 25, `local` stands at
    // 30, so `x.local` becomes the label `x` and the pointer 0xC01E: 4 bytes in place of 9.
    void name(const DnsName& name) {
        for (std::size_t i = 0; i < name.labels.size(); ++i) {
            const std::string suffix = suffix_key(name, i);
            if (auto found = suffixes_.find(suffix); found != suffixes_.end()) {
                u16(static_cast<std::uint16_t>(0xC000 | found->second));
                return;
            }
            // Noted before the label's bytes are added, so the offset is that of its length byte.
            // A pointer has 14 bits for the offset; suffixes from 0x3FFF on are written out but
            // not offered for reuse.
            if (out_.size() < 0x3FFF) suffixes_.emplace(suffix, out_.size());
            const std::string& label = name.labels[i];
            // A longer label is cut, since a length above 63 would run into the bits that mark a
            // pointer.
            const std::size_t length = std::min(label.size(), kMaxLabel);
            u8(static_cast<std::uint8_t>(length));
            out_.insert(out_.end(), label.begin(), label.begin() + static_cast<std::ptrdiff_t>(length));
        }
        u8(0);
    }

    Bytes take() { return std::move(out_); }

  private:
    // The length before each label keeps a single label `a.b` apart from the labels `a` and `b`.
    // Lower case lets names that differ in case share bytes, and the later one then reads back in
    // the case of the first.
    static std::string suffix_key(const DnsName& name, std::size_t from) {
        std::string key;
        for (std::size_t i = from; i < name.labels.size(); ++i) {
            key += static_cast<char>(name.labels[i].size());
            for (char c : name.labels[i])
                key += lower(c);
        }
        return key;
    }

    Bytes out_;
    std::map<std::string, std::size_t> suffixes_;
};

// Goes by the alternative the data holds, not by the record's type field, so whoever fills a
// ResourceRecord must keep the two in step.
void write_data(Writer& writer, const RecordData& data) {
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, RawData>) {
                writer.bytes(value.bytes);
            } else if constexpr (std::is_same_v<T, DnsName>) {
                writer.name(value);
            } else if constexpr (std::is_same_v<T, SrvData>) {
                writer.u16(value.priority);
                writer.u16(value.weight);
                writer.u16(value.port);
                writer.name(value.target);
            } else if constexpr (std::is_same_v<T, TxtData>) {
                for (const Bytes& text : value.strings) {
                    const std::size_t length = std::min<std::size_t>(text.size(), 255);
                    writer.u8(static_cast<std::uint8_t>(length));
                    writer.bytes(std::span(text).first(length));
                }
            } else {
                writer.bytes(value);
            }
        },
        data);
}

void write_record(Writer& writer, const ResourceRecord& record) {
    writer.name(record.name);
    writer.u16(record.type);
    writer.u16(static_cast<std::uint16_t>(record.klass | (record.cache_flush ? kTopBit : 0)));
    writer.u32(record.ttl);
    // The data's length is known only after its names are compressed, so a zero holds the place.
    // With the field at 40 and an IPv4 address written, the size is 46, and 46 - 40 - 2 gives 4.
    const std::size_t length_at = writer.size();
    writer.u16(0);
    write_data(writer, record.data);
    writer.patch_u16(length_at, static_cast<std::uint16_t>(writer.size() - length_at - 2));
}

}  // namespace

std::string DnsName::text() const {
    if (labels.empty()) return ".";
    std::string out;
    for (const std::string& label : labels) {
        out += label;
        out += '.';
    }
    return out;
}

// `a.b.` gives `a`, then `b`, and stops as nothing is left; `a.b` stops at the missing dot with
// the same two labels. Empty text gives the root, which has no labels.
DnsName DnsName::parse(std::string_view text) {
    DnsName name;
    while (!text.empty()) {
        const std::size_t dot = text.find('.');
        name.labels.emplace_back(text.substr(0, dot));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return name;
}

// Equal names have equal keys, but a label with a dot in it can share its key with a different
// name.
std::string DnsName::key() const {
    std::string out = text();
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool DnsName::operator==(const DnsName& other) const {
    return std::equal(labels.begin(), labels.end(), other.labels.begin(), other.labels.end(),
                      equal_ignoring_case);
}

Result<Message> read_message(std::span<const std::uint8_t> packet) {
    if (packet.size() > kMaxPacketSize) return Error{"packet too large"};
    // The six header reads below are dereferenced unchecked and rely on this.
    if (packet.size() < kHeaderSize) return Error{"packet shorter than a header"};
    Reader reader(packet);
    Message message;
    message.id = *reader.u16();
    message.flags = *reader.u16();
    const std::uint16_t counts[4] = {*reader.u16(), *reader.u16(), *reader.u16(), *reader.u16()};
    // A question takes at least 5 bytes and a record 11: counts beyond that cannot be honest.
    if (counts[0] * std::size_t{5} + (counts[1] + counts[2] + counts[3]) * std::size_t{11} >
        reader.left()) {
        return Error{"record counts exceed the packet"};
    }
    // The count test above bounds this: the 8988 bytes after the header of the largest packet
    // allow at most 1797 questions.
    message.questions.reserve(counts[0]);
    for (std::uint16_t i = 0; i < counts[0]; ++i) {
        auto name = reader.name();
        auto type = name ? reader.u16() : std::nullopt;
        auto klass = type ? reader.u16() : std::nullopt;
        if (!klass) return Error{"malformed question"};
        message.questions.push_back({std::move(*name), *type,
                                     static_cast<std::uint16_t>(*klass & ~kTopBit),
                                     (*klass & kTopBit) != 0});
    }
    std::vector<ResourceRecord>* sections[3] = {&message.answers, &message.authorities,
                                                &message.additionals};
    for (int s = 0; s < 3; ++s) {
        sections[s]->reserve(counts[s + 1]);
        for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
            auto record = read_record(reader);
            if (!record) return Error{"malformed resource record"};
            sections[s]->push_back(std::move(*record));
        }
    }
    return message;
}

Bytes write_message(const Message& message) {
    Writer writer;
    writer.u16(message.id);
    writer.u16(message.flags);
    writer.u16(static_cast<std::uint16_t>(message.questions.size()));
    writer.u16(static_cast<std::uint16_t>(message.answers.size()));
    writer.u16(static_cast<std::uint16_t>(message.authorities.size()));
    writer.u16(static_cast<std::uint16_t>(message.additionals.size()));
    for (const Question& question : message.questions) {
        writer.name(question.name);
        writer.u16(question.type);
        writer.u16(static_cast<std::uint16_t>(question.klass |
                                              (question.unicast_response ? kTopBit : 0)));
    }
    // The sections must come in the order of the counts above, since nothing else in the packet
    // marks where one ends.
    for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
        for (const ResourceRecord& record : *section)
            write_record(writer, record);
    }
    return writer.take();
}

}  // namespace orvia::net::mdns
