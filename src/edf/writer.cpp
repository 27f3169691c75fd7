/*
 * Writes 16-bit EDF+ recordings, raising the record count in the header once a record's bytes have
 * been written. A writer comes from create, takes signals until write_header fixes the layout,
 * then turns a call of write_data_record into scaled samples, one annotation block and, last, the
 * new count. Annotations wait in a queue and move into records in the order queued. Bytes pass
 * through a buffer in File; the first I/O error is stored, cuts the file back to complete records
 * and stops later writes. finalize consumes the writer and closes the file. Log lines can be held
 * per thread and sent on later.
 */
#include "edf/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvia::edf {
namespace {

constexpr std::string_view kTarget = log::target::edf_writer;
constexpr std::size_t kBufferSize = 8192;
constexpr std::size_t kAnnotationBytes = 120;  // 60 samples of the annotation signal
constexpr std::int32_t kAnnotationSamples = kAnnotationBytes / 2;
// The annotation signal comes after the caller's signals, both in the header columns and in the
// bytes of a record.
constexpr std::size_t kNrAnnotChns = 1;
// Annotation times and record_duration_ share this unit, so a record duration of 10,000,000 is one
// second.
constexpr std::int64_t kTicksPerSecond = 10'000'000;  // 100 ns units
constexpr std::size_t kMaxDescription = 512;
constexpr std::size_t kDescriptionCut = 40;

// Points at the outermost hold living on this thread, without owning it; null means lines go
// straight to the log.
thread_local EdfWriterLogHold* log_hold = nullptr;

// Logs under the writer's target, or keeps the line for this thread's hold.
template <class... Args>
void writer_log(log::Level level, fmt::format_string<Args...> format, Args&&... args) {
    // The level is tested before the text is formatted, so a disabled line costs no formatting and
    // never enters a hold.
    if (!log::enabled(level, kTarget)) return;
    EdfWriterLogHold::write(level, fmt::format(format, std::forward<Args>(args)...));
}

std::string system_error_text(int error) {
    return std::strerror(error);
}

// Appends `text` cut or space-padded to `width` bytes.
void put_field(std::string& out, std::string_view text, std::size_t width) {
    // The width counts bytes, not characters. EDF header fields have fixed positions, so a longer
    // text must lose its end rather than shift what follows.
    text = text.substr(0, std::min(text.size(), width));
    out.append(text);
    out.append(width - text.size(), ' ');
}

// Shortest decimal text that reads back as `value`, without exponent (5000, -1, 0.16).
std::string number_text(double value) {
    return fmt::format("{}", value);
}

// Rounds half away from zero to 100 ns units (`seconds` within 0 and the annotation limit).
std::int64_t round_ticks(double seconds) {
    // The largest accepted time, 1e11 seconds, becomes 1e18 units, which still fits in 64 signed
    // bits (about 9.22e18). add_annotation checks the range first, because the cast of a larger
    // value or of NaN would be undefined.
    return static_cast<std::int64_t>(std::round(seconds * static_cast<double>(kTicksPerSecond)));
}

bool is_utf8_continuation(std::uint8_t byte) {
    // The top two bits of a UTF-8 continuation byte are 10.
    return (byte & 0xC0) == 0x80;
}

// Walks from lead byte to lead byte: the lead gives the length of the character, and the bytes
// after it must be continuations. It judges this byte pattern, not the code point that results. An
// empty text is valid.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t length = 0;
        if (lead < 0x80)
            length = 1;
        else if ((lead >> 5) == 0x6)
            length = 2;
        else if ((lead >> 4) == 0xE)
            length = 3;
        else if ((lead >> 3) == 0x1E)
            length = 4;
        // Length 0 means a byte that cannot start a character, such as a stray continuation. The
        // second test catches a character cut off by the end of the text, before the loop below
        // would read past it.
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if (!is_utf8_continuation(static_cast<std::uint8_t>(text[i + k]))) return false;
        }
        i += length;
    }
    return true;
}

// A control byte that would break the TAL structure (TAB, LF and CR may stay).
bool breaks_tal(std::uint8_t byte) {
    // The range includes 0x00, 0x14 and 0x15, the bytes that end and separate the parts of a TAL;
    // inside a description they would split it.
    return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F;
}

// The description as a TAL carries it: its first 40 bytes at most, cut on a character boundary.
std::string_view tal_description(std::string_view description) {
    // Steps back while the first byte left out is a continuation. With 39 ASCII bytes followed by
    // a two-byte character, byte 40 is a continuation, so the cut moves to 39 and the whole
    // character is dropped. A text of 40 bytes or fewer stays whole.
    std::size_t cut = std::min(kDescriptionCut, description.size());
    while (cut > 0 && cut < description.size() &&
           is_utf8_continuation(static_cast<std::uint8_t>(description[cut])))
        --cut;
    return description.substr(0, cut);
}

// Appends `text` with control bytes replaced by spaces (the same number of bytes).
void append_description(std::string& out, std::string_view text) {
    // The replacement is one byte for one byte because annotation_bytes has already counted the
    // size of this text against the room in the record.
    for (char c : text)
        out.push_back(breaks_tal(static_cast<std::uint8_t>(c)) ? ' ' : c);
}

// Starts at one digit, so 0 counts as 1. It is constexpr because the size limits below are
// computed at compile time.
constexpr std::size_t decimal_digits(std::uint64_t value) {
    std::size_t digits = 1;
    for (; value >= 10; value /= 10)
        ++digits;
    return digits;
}

// The longest texts of a TAL: a record's onset (whole seconds of any record count), and an
// annotation's onset or duration (whole seconds up to the limit, "." and seven decimals).
constexpr std::size_t kMaxRecordOnsetText =
    decimal_digits(std::numeric_limits<std::uint64_t>::max());
// The limit 100000000000 has 12 digits; the point and seven decimals add 8, giving 20 bytes.
constexpr std::size_t kMaxAnnotationTimeText =
    decimal_digits(static_cast<std::uint64_t>(EDF_MAX_ANNOTATION_SECONDS)) + 8;
// The record TAL takes at most 20 + 4 = 24 bytes and an annotation at most 2 * 20 + 5 + 40 = 85.
// Together that is 109 of the 120 bytes, which the assertion below keeps true when one of the
// constants changes.
constexpr std::size_t kLongestRecordTal = kMaxRecordOnsetText + 4;  // "+" onset 0x14 0x14 0x00
// "+" onset 0x15 duration 0x14 text 0x14 0x00
constexpr std::size_t kLongestAnnotationTal = 2 * kMaxAnnotationTimeText + 5 + kDescriptionCut;
// So an annotation never waits forever: it fits whole into a record that holds no other.
static_assert(kLongestRecordTal + kLongestAnnotationTal <= kAnnotationBytes);

// The 16-bit value of a physical sample: round(v / bv - off), saturated, then clamped.
struct DigitalScale {
    // Physical units per digital step. It must stay declared before `off`, since members are
    // initialised in declaration order and `off` is computed from it. For the EEG signals it is
    // 10000 / 65535, about 0.1526 uV, and `off` comes to about 0.5: 5000 uV gives 32767, 100 uV
    // gives 655 and -5000 uV gives -32768.
    double bv;
    double off;
    std::int32_t min;
    std::int32_t max;

    // Needs unequal physical and unequal digital limits, which add_signal ensures; otherwise a
    // division here would be by zero. The digital difference is taken in 64 bits because two
    // 32-bit limits can lie further apart than 32 bits hold.
    explicit DigitalScale(const EdfSignal& s)
        : bv((s.physical_max - s.physical_min) /
             static_cast<double>(std::int64_t{s.digital_max} - s.digital_min)),
          off(s.physical_max / bv - s.digital_max),
          min(s.digital_min),
          max(s.digital_max) {}

    std::int32_t operator()(double v) const {
        const double r = std::round(v / bv - off);
        // Converting a double outside the 32-bit range, or NaN, to an integer is undefined in C++,
        // so these cases are settled before the cast. NaN becomes digital 0, then passes the clamp
        // like any other value.
        std::int32_t d;
        if (std::isnan(r))
            d = 0;
        else if (r >= 2147483647.0)
            d = std::numeric_limits<std::int32_t>::max();
        else if (r <= -2147483648.0)
            d = std::numeric_limits<std::int32_t>::min();
        else
            d = static_cast<std::int32_t>(r);
        return std::clamp(d, min, max);
    }
};

}  // namespace

std::string edf_seconds_text(std::int64_t ticks) {
    std::string text = fmt::format("{}.{:07}", ticks / kTicksPerSecond, ticks % kTicksPerSecond);
    // The point stops this loop, so zeros of the whole seconds survive: 100,000,000 units print as
    // "10.0000000", shrink to "10." and end as "10".
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

// A held message is stored already formatted, together with its level, so it does not depend on
// the arguments still being alive when the hold ends.
void EdfWriterLogHold::write(log::Level level, std::string message) {
    if (log_hold == nullptr) {
        log::write(level, kTarget, message);
        return;
    }
    log_hold->lines_.push_back({level, std::move(message)});
}

// A hold created while another is active on this thread registers nothing and collects nothing;
// its lines go to the outer one and appear when that ends. The pointer is per thread, so a hold
// must end on the thread that created it.
EdfWriterLogHold::EdfWriterLogHold() : outermost_(log_hold == nullptr) {
    if (outermost_) log_hold = this;
}

EdfWriterLogHold::~EdfWriterLogHold() {
    if (!outermost_) return;
    // Unregistered before the loop: a line written through `write` while the held ones are sent
    // then goes straight to the log instead of growing the vector being walked.
    log_hold = nullptr;
    for (auto& line : lines_)
        log::write(line.level, kTarget, line.message);
}

// The file behind a buffer of 8192 bytes; every failure carries errno.
class EdfWriter::File {
  public:
    // Takes ownership of the descriptor. The appends below keep the content within this reserved
    // size, so the buffer does not reallocate.
    explicit File(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
    ~File() {
        // Buffered bytes are not written here; EdfWriter's destructor and finalize flush before
        // they let go of the file.
        if (fd_ >= 0) ::close(fd_);
    }

    // Appends `data`, flushing the buffer whenever it cannot take it. Returns 0 or errno.
    int append(const void* data, std::size_t size) {
        // A block larger than the whole buffer goes directly to the file, after the flush so that
        // the order of bytes is kept. The header of 32 EEG signals takes this path: 8704 bytes
        // against 8192.
        if (buffer_.size() + size > kBufferSize) {
            if (int error = flush()) return error;
            if (size > kBufferSize) return write_all(data, size);
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        buffer_.insert(buffer_.end(), bytes, bytes + size);
        return 0;
    }

    // Appends one little-endian 16-bit value.
    int append_i16(std::int32_t value) {
        // Room for both bytes is made at once, so a sample is not split between two flushes.
        if (buffer_.size() + 2 > kBufferSize) {
            if (int error = flush()) return error;
        }
        // The conversion to unsigned keeps the low 16 bits in two's complement: -2 becomes 0xFFFE
        // and is stored as FE FF.
        const auto bits = static_cast<std::uint16_t>(value);
        buffer_.push_back(static_cast<std::uint8_t>(bits));
        buffer_.push_back(static_cast<std::uint8_t>(bits >> 8));
        return 0;
    }

    // Hands the buffer to the operating system, where other processes that open the file can read
    // it.
    int flush() {
        if (buffer_.empty()) return 0;
        const int error = write_all(buffer_.data(), buffer_.size());
        buffer_.clear();  // on failure what was not written is dropped with the record
        return error;
    }

    // pwrite leaves the file position alone, so the next append still lands at the end after the
    // count in the header is rewritten. The buffer is bypassed: bytes that must be in the file
    // first have to be flushed before this call.
    int write_at(std::uint64_t offset, std::string_view text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done,
                                       static_cast<off_t>(offset + done));
            if (n < 0) {
                // A signal interrupted the call before it wrote anything, so it is repeated. A
                // short write is no error either; the loop goes on with the rest.
                if (errno == EINTR) continue;
                return errno;
            }
            done += static_cast<std::size_t>(n);
        }
        return 0;
    }

    // Buffered bytes are dropped, since they belong to the part being cut. ftruncate does not move
    // the file position, so appending after a cut would leave a gap; the stored io_error_ keeps
    // the writer from doing that.
    int truncate(std::uint64_t size) {
        buffer_.clear();
        return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : errno;
    }

    // ENOENT once the file is in no directory any more: what is written then is lost.
    int check_linked() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return errno;
        return st.st_nlink == 0 ? ENOENT : 0;
    }

    int close() {
        const int fd = fd_;
        // Cleared before the call and whatever its result, so the destructor does not close the
        // same number again when it may already belong to another open file.
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

  private:
    int write_all(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd_, bytes, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        return 0;
    }

    int fd_;
    std::vector<std::uint8_t> buffer_;
};

// The signals differ in their label alone. The digital limits span the full 16-bit range, and the
// prefilter text comes out as "HP:0.16Hz".
std::vector<EdfSignal> build_eeg_signals(std::int32_t samples_per_record) {
    std::vector<EdfSignal> signals;
    signals.reserve(EEG_CHANNEL_LABELS.size());
    for (std::string_view label : EEG_CHANNEL_LABELS) {
        signals.push_back(EdfSignal{
            .label = std::string(label),
            .physical_dimension = "uV",
            .prefilter = fmt::format("HP:{:.2f}Hz", EEG_HIGHPASS_HZ),
            .transducer = "Active dry electrode",
            .physical_max = EEG_PHYSICAL_MAX,
            .physical_min = -EEG_PHYSICAL_MAX,
            .digital_max = 32767,
            .digital_min = -32768,
            .samples_per_record = samples_per_record,
        });
    }
    return signals;
}

std::string edf_patient_subfield(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(utf8[i]);
        if (is_utf8_continuation(byte)) continue;  // one "_" per character
        // The lead byte of a multi-byte character gives the "_" and its continuations were skipped
        // above, so "Zoë M" becomes "Zo__M".
        out.push_back(byte > 0x20 && byte < 0x7F ? static_cast<char>(byte) : '_');
    }
    return out.empty() ? "X" : out;
}

namespace {

bool valid_birthdate(std::string_view date) {
    if (date == "X") return true;
    // The month names lie end to end, so a name's position divided by three is its month counted
    // from 0: "MAR" is found at 6, month 2. A match off a multiple of three, such as "ANF" at 1,
    // spans two names and is refused.
    static constexpr std::string_view kMonths = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A character that is no digit gives -1, which the range tests for year and day below then
    // refuse.
    auto number = [&](std::size_t from, std::size_t count) {
        int value = 0;
        for (char c : date.substr(from, count)) {
            if (c < '0' || c > '9') return -1;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    // The length is tested first, which makes the fixed positions used from here on valid.
    if (date.size() != 11 || date[2] != '-' || date[6] != '-') return false;
    const auto month_at = kMonths.find(date.substr(3, 3));
    if (month_at == std::string_view::npos || month_at % 3 != 0) return false;
    const std::size_t month = month_at / 3;
    const int day = number(0, 2);
    const int year = number(7, 4);
    if (year < 1800 || year > 3000) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Month 1 is February. By the leap rule 29-FEB-2000 passes, while 29-FEB-1900 fails because
    // 1900 divides by 100 but not by 400.
    const int days = month == 1 && !leap ? 28 : kDays[month];
    return day >= 1 && day <= days;
}

}  // namespace

std::optional<std::string> edf_patient_fields_error(std::string_view sex,
                                                    std::string_view birthdate) {
    // With both arguments wrong, the message names `sex`; the birthdate is looked at once `sex` is
    // fine.
    if (sex != "M" && sex != "F" && sex != "X")
        return R"(argument 'sex' must be "M", "F" or "X")";
    if (!valid_birthdate(birthdate)) {
        return R"(argument 'birthdate' must be "X" or a date dd-MMM-yyyy with the month in )"
               R"(capitals and a year from 1800 to 3000, for example "01-JAN-1990")";
    }
    return std::nullopt;
}

std::string EdfError::text() const {
    switch (kind) {
        case Kind::FileNotFound:
            return "File not found: " + detail;
        case Kind::Io:
            return "IO error: " + detail;
        case Kind::InvalidFormat:
            return "Invalid file format: " + detail;
        case Kind::PhysicalMinEqualsMax:
            return "Physical min equals physical max";
        case Kind::DigitalMinEqualsMax:
            return "Digital min equals digital max";
    }
    return detail;
}

EdfResult<EdfWriter> EdfWriter::create(const std::string& path, Create mode) {
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Create::Exclusive ? O_EXCL : O_TRUNC);
    // Each failed open is reported as FileNotFound, whatever the cause; os_error tells them apart,
    // for example EEXIST in Exclusive mode. The descriptor is not inherited by programs this
    // process starts.
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        // Saved at once, because building the message may change errno.
        const int error = errno;
        return EdfError{EdfError::Kind::FileNotFound, path + ": " + system_error_text(error),
                        error};
    }
    return EdfWriter(fd, path);
}

EdfWriter::EdfWriter(int fd, std::string path)
    : file_(std::make_unique<File>(fd)), path_(std::move(path)) {}

// Defined here, where File is a complete type. The source is left with a null file_, which its
// destructor checks for.
EdfWriter::EdfWriter(EdfWriter&& other) noexcept = default;

EdfWriter::~EdfWriter() {
    // file_ is null after a move or after finalize. After an I/O error nothing is flushed, so no
    // bytes land behind the complete records.
    if (file_ && !io_error_) (void)file_->flush();
}

EdfResult<void> EdfWriter::add_signal(EdfSignal signal) {
    // The number of signals sets the size of the header and the layout of the records, so it
    // cannot change once the header is in the file.
    if (header_written_) {
        return EdfError{EdfError::Kind::InvalidFormat, "Cannot add signal after writing header"};
    }
    // Equal limits would make DigitalScale divide by zero.
    if (signal.physical_max == signal.physical_min)
        return EdfError{EdfError::Kind::PhysicalMinEqualsMax, {}};
    if (signal.digital_max == signal.digital_min)
        return EdfError{EdfError::Kind::DigitalMinEqualsMax, {}};
    signals_.push_back(std::move(signal));
    return {};
}

EdfResult<void> EdfWriter::add_annotation(double onset_seconds,
                                          std::optional<double> duration_seconds,
                                          std::string_view description) {
    auto refuse = [](std::string text) -> EdfResult<void> {
        return EdfError{EdfError::Kind::InvalidFormat, std::move(text)};
    };
    // NaN, infinity and values past the limit would be stored as some other time.
    auto storable = [](double seconds) {
        return std::isfinite(seconds) && seconds <= EDF_MAX_ANNOTATION_SECONDS;
    };
    // NaN compares false with 0 and so passes this test; storable refuses it next. Negative
    // infinity is refused here as negative.
    if (onset_seconds < 0) return refuse("Annotation onset cannot be negative");
    if (!storable(onset_seconds))
        return refuse("Annotation onset must be finite and at most 100000000000 seconds");
    if (duration_seconds && *duration_seconds < 0)
        return refuse("Annotation duration cannot be negative");
    if (duration_seconds && !storable(*duration_seconds))
        return refuse("Annotation duration must be finite and at most 100000000000 seconds");
    if (description.empty()) return refuse("Annotation description cannot be empty");
    // The limit counts bytes and applies to what is queued; tal_description later carries 40 of
    // them at most into the file.
    if (description.size() > kMaxDescription)
        return refuse("Annotation description too long (max 512 characters)");
    // -1 marks an absent duration, while a given duration of 0 stays 0 and is written out. Entries
    // stay in this vector after they are written; written_index_ marks where the waiting ones
    // begin.
    annotations_.push_back(EdfAnnotation{
        std::string(description),
        round_ticks(onset_seconds),
        duration_seconds ? round_ticks(*duration_seconds) : -1,
    });
    return {};
}

std::string EdfWriter::patient_field() const {
    std::string field;
    // The subfields hold no spaces after conversion and are never empty, so the four spaces added
    // here are the sole separators and a reader can split the field by position.
    for (const std::string* part :
         {&patient_code, &sex, &birthdate, &patient_name, &patient_additional}) {
        if (!field.empty()) field.push_back(' ');
        field += edf_patient_subfield(*part);
    }
    return field;
}

std::string EdfWriter::recording_field() const {
    std::string field = "Startdate X -MMM-yyyy ";
    std::string rest = "Admin:" + admin_code + " Tech:" + technician + " Device:" + device;
    // The prefix is 22 bytes long, so 58 more make exactly the 80 bytes of the header field and of
    // the positions tested by check_recording_field.
    put_field(field, rest, 58);
    return field;
}

// The EDF+ rules for the recording field ("Startdate " then "X" or a dd-MMM-yyyy date, then
// single-space separated subfields).
EdfResult<void> EdfWriter::check_recording_field(const std::string& f) const {
    // Expects a field of 80 bytes, as recording_field builds it: the tests below index up to
    // position 79 without looking at the length.
    auto refuse = [](std::string text) -> EdfResult<void> {
        return EdfError{EdfError::Kind::InvalidFormat, std::move(text)};
    };
    if (!valid_utf8(f)) {
        writer_log(log::Level::Warn, "Recording field is not valid UTF-8");
        return refuse("Recording field is not valid UTF-8");
    }
    if (!f.starts_with("Startdate ")) {
        writer_log(log::Level::Warn, "Recording field must start with 'Startdate '");
        return refuse("Recording field must start with 'Startdate '");
    }
    // Broken rules are logged one by one while the checks go on, and a single refusal is returned
    // at the end.
    bool failed = false;
    auto fail = [&](std::string_view warning) {
        writer_log(log::Level::Warn, "{}", warning);
        failed = true;
    };
    auto digit = [&](std::size_t i) { return f[i] >= '0' && f[i] <= '9'; };
    // After a date the subfields start at 22; after "X" the scan starts at 12 instead.
    std::size_t scan_from = 22;
    if (f[10] == 'X') {
        if (f[11] != ' ')
            fail("Error: Expected space after 'X' in Startdate field, plus_startdate_offset + 1");
        if (f[12] == ' ')
            fail("Error: Expected space after 'X' in Startdate field, plus_startdate_offset + 2");
        scan_from = 12;
    } else {
        // A date takes positions 10 to 20: day at 10, "-" at 12, month at 13, "-" at 16 and year
        // at 17. Position 21 is then the single space before the next subfield.
        if (f[21] != ' ' || f[22] == ' ') fail("Error: Invalid date format in Startdate field, 21");
        if (f[12] != '-' || f[16] != '-')
            fail("Error: Invalid date format in Startdate field, 2 or 6");
        if (!digit(10) || !digit(11))
            fail("Error: Invalid date format in Startdate field, 0 or 1");
        if (!digit(17) || !digit(18) || !digit(19) || !digit(20))
            fail("Error: Invalid date format in Startdate field, 7 to 10");
        const int day = (f[10] - '0') * 10 + (f[11] - '0');
        if (day < 1 || day > 31) fail("Error: Invalid day in Startdate field");
        static constexpr std::string_view kMonths = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
        const std::string_view month(f.data() + 13, 3);
        const auto at = kMonths.find(month);
        if (at == std::string_view::npos || at % 3 != 0)
            fail("Error: Invalid month in Startdate field");
    }
    // Subfields: a double space fails; the second single space ends the check.
    int spaces = 0;
    bool ended = false;
    // Stops at 78 because position i + 1 is read too. With admin code "X" the first space is at 21
    // and the second at 29, before "Tech:", where the check ends.
    for (std::size_t i = scan_from; i < 79 && !ended; ++i) {
        if (f[i] != ' ') continue;
        if (f[i + 1] == ' ') {
            writer_log(log::Level::Warn, "Error: Invalid space in Startdate field, i: {}, i+1", i);
            failed = true;
            ended = true;
        } else if (++spaces == 2) {
            ended = true;
        }
    }
    // Reached when fewer than two separate spaces were found, for example when a long admin code
    // fills the field up to its end.
    if (!ended) {
        writer_log(log::Level::Warn, "Error: Invalid space in Startdate field, i: {}", 79);
        failed = true;
    }
    if (!failed) return {};
    return refuse(
        "Error, file is marked as EDF+ but recording field does not comply to the EDF+ "
        "standard:\n\"" +
        f + "\"");
}

std::uint64_t EdfWriter::header_bytes() const {
    // 256 bytes for the file and 256 for each signal, the annotation signal included: 32 EEG
    // signals give 256 * 34 = 8704.
    return 256 * (signals_.size() + kNrAnnotChns + 1);
}

std::uint64_t EdfWriter::record_bytes() const {
    // Samples take two bytes each. 32 signals of 500 samples give 32000 bytes, plus 120 for
    // annotations: 32120 per record.
    std::uint64_t samples = 0;
    for (const auto& s : signals_)
        samples += static_cast<std::uint64_t>(s.samples_per_record);
    return 2 * samples + kAnnotationBytes;
}

// The field widths are the file format: the fixed part adds up to 256 bytes and each signal's
// columns to another 256, which header_bytes relies on. The fields before the record count take
// 236 bytes, the offset that write_record_count uses, so changing a width means changing both.
std::string EdfWriter::header() const {
    std::string h;
    h.reserve(header_bytes());
    put_field(h, "0", 8);
    put_field(h, patient_field(), 80);
    put_field(h, recording_field(), 80);
    put_field(h, "01.01.85", 8);  // anonymised start date and time
    put_field(h, "00.00.00", 8);
    put_field(h, std::to_string(header_bytes()), 8);
    put_field(h, "EDF+C", 44);
    put_field(h, std::to_string(records_written_), 8);  // rewritten after every record
    put_field(h, number_text(static_cast<double>(record_duration_) / kTicksPerSecond), 8);
    put_field(h, std::to_string(signals_.size() + kNrAnnotChns), 4);

    // Described like a signal so that the columns below treat it the same way. Its sample count is
    // half its byte count, since EDF measures signals in 16-bit samples.
    const EdfSignal annotations{
        .label = "EDF Annotations ",
        .physical_dimension = {},
        .prefilter = {},
        .transducer = {},
        .physical_max = 1.0,
        .physical_min = -1.0,
        .digital_max = 32767,
        .digital_min = -32768,
        .samples_per_record = kAnnotationSamples,
    };
    // EDF stores signal headers column by column: the labels of all signals, then their
    // transducers, and so on, with the annotation signal last in each column.
    auto each = [&](auto text_of, std::size_t width) {
        for (const auto& s : signals_)
            put_field(h, text_of(s), width);
        put_field(h, text_of(annotations), width);
    };
    each([](const EdfSignal& s) { return s.label; }, 16);
    each([](const EdfSignal& s) { return s.transducer; }, 80);
    each([](const EdfSignal& s) { return s.physical_dimension; }, 8);
    each([](const EdfSignal& s) { return number_text(s.physical_min); }, 8);
    each([](const EdfSignal& s) { return number_text(s.physical_max); }, 8);
    each([](const EdfSignal& s) { return std::to_string(s.digital_min); }, 8);
    each([](const EdfSignal& s) { return std::to_string(s.digital_max); }, 8);
    each([](const EdfSignal& s) { return s.prefilter; }, 80);
    each([](const EdfSignal& s) { return std::to_string(s.samples_per_record); }, 8);
    each([](const EdfSignal&) { return std::string(); }, 32);
    return h;
}

// Builds the annotation block of the next record and moves written_index_ past what it placed, so
// it must run exactly once per record.
std::array<std::uint8_t, 120> EdfWriter::annotation_bytes() {
    const std::uint64_t n = records_written_;
    // Each record opens with a TAL that has no text and gives the record's start in whole seconds.
    // Record 7 yields "+7", two 0x14 and a zero, 5 bytes in all.
    std::string tal = fmt::format("+{}\x14\x14", n * static_cast<std::uint64_t>(record_duration_) /
                                                     kTicksPerSecond);
    tal.push_back('\0');
    const std::size_t queued = annotations_.size();
    if (written_index_ < queued) {
        writer_log(log::Level::Debug,
                   "TAL generation: record={}, channel={}, annotations={}, written_idx={}, "
                   "pending={}",
                   n, 0, queued, written_index_, queued - written_index_);
    }
    std::size_t written = 0;
    for (std::size_t i = written_index_; i < queued; ++i) {
        const EdfAnnotation& a = annotations_[i];
        const std::string onset = edf_seconds_text(a.onset);
        const std::string duration =
            a.duration >= 0 ? edf_seconds_text(a.duration) : std::string();
        const std::string_view text = tal_description(a.description);
        // "+" onset [0x15 duration] 0x14 text 0x14 0x00: it goes in whole or waits for the
        // next record.
        const std::size_t size =
            onset.size() + (a.duration >= 0 ? duration.size() + 5 : 4) + text.size();
        if (tal.size() + size > kAnnotationBytes) {
            writer_log(log::Level::Warn,
                       "TAL capacity exceeded at record {} ch {}: deferring {} annotations (TAL "
                       "used {}/{} bytes)",
                       n, 0, queued - i, tal.size(), kAnnotationBytes);
            // Stops instead of trying a shorter one further on: written_index_ is a single
            // position, so what has been written must be an unbroken run from the front of the
            // queue.
            break;
        }
        tal += '+' + onset;
        if (a.duration >= 0) tal += '\x15' + duration;
        tal.push_back('\x14');
        append_description(tal, text);
        tal.push_back('\x14');
        tal.push_back('\0');
        ++written;
    }
    if (written > 0) {
        // Moves on as soon as the lists are built, before the record reaches the file. The
        // "skipped" number logged next counts the annotations still waiting.
        written_index_ += written;
        writer_log(log::Level::Debug,
                   "TAL written: record={}, contiguous_written={}, skipped={}, "
                   "new_written_index={}",
                   n, written, queued - written_index_, written_index_);
    }
    // Starts out zeroed, so the space after the last TAL is filled with zero bytes, as EDF+ pads
    // its annotation signal.
    std::array<std::uint8_t, kAnnotationBytes> bytes{};
    std::memcpy(bytes.data(), tal.data(), std::min(tal.size(), bytes.size()));
    return bytes;
}

EdfResult<void> EdfWriter::io_failed(int os_error) {
    // Storing the error here is what makes later header and record writes return it without
    // touching the file.
    io_error_ = EdfError{EdfError::Kind::Io, system_error_text(os_error), os_error};
    // Drop the part of a record at once: whoever opens the file before finalize (a stop that
    // reports this failure while another finalises) finds complete records only. If this fails,
    // finalize tries again and reports it.
    (void)file_->truncate(kept_bytes());
    return *io_error_;
}

std::uint64_t EdfWriter::kept_bytes() const {
    // While the header is incomplete nothing is worth keeping, hence 0. With 32 signals of 500
    // samples and 3 records it is 8704 + 3 * 32120 = 105064.
    return header_written_ ? header_bytes() + records_written_ * record_bytes() : 0;
}

// One 8-byte write in place: readers see the new record from here on.
EdfResult<void> EdfWriter::write_record_count(std::uint64_t records) {
    std::string count;
    // Padded to the full field, so the digits of the previous count are overwritten completely.
    put_field(count, std::to_string(records), 8);
    if (int error = file_->write_at(236, count)) return io_failed(error);
    return {};
}

EdfResult<void> EdfWriter::write_header() {
    if (io_error_) return *io_error_;
    if (header_written_) return {};
    writer_log(log::Level::Debug, "Header size: {} bytes, nr_annot_chns: {}, signals.len()={}",
               header_bytes(), kNrAnnotChns, signals_.size());
    // Checked before a byte is written: a refusal leaves the file empty and no error stored, so
    // the texts can be corrected and the call repeated.
    if (auto checked = check_recording_field(recording_field()); !checked) return checked;
    const std::string h = header();
    if (int error = file_->append(h.data(), h.size())) return io_failed(error);
    if (int error = file_->flush()) return io_failed(error);
    // Set after the flush succeeded, so a failure halfway through the header makes kept_bytes cut
    // the file to nothing.
    header_written_ = true;
    return {};
}

EdfResult<void> EdfWriter::write_data_record(const std::vector<std::vector<double>>& samples) {
    writer_log(log::Level::Debug, "Writing samples: {} signals, {} samples per signal",
               signals_.size(), samples.size());
    // The shape of the data is checked before anything is written. A refused call changes neither
    // the file nor the writer, and a correct one may follow.
    if (samples.size() != signals_.size())
        return EdfError{EdfError::Kind::InvalidFormat, "Sample count must match signal count"};
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        const auto expected = static_cast<std::size_t>(signals_[i].samples_per_record);
        if (samples[i].size() != expected) {
            return EdfError{EdfError::Kind::InvalidFormat,
                            fmt::format("Signal {} expected {} samples per record, got {}", i,
                                        expected, samples[i].size())};
        }
    }
    if (io_error_) return *io_error_;
    if (!header_written_) {
        if (auto written = write_header(); !written) return written;
    }
    // The samples of one signal lie together in a record, in the order of add_signal, not
    // interleaved by time.
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        const DigitalScale scale(signals_[i]);
        for (double v : samples[i]) {
            if (int error = file_->append_i16(scale(v))) return io_failed(error);
        }
    }
    const auto tal = annotation_bytes();
    if (int error = file_->append(tal.data(), tal.size())) return io_failed(error);
    // The whole record is in the file before the header counts it.
    if (int error = file_->flush()) return io_failed(error);
    // Writing to a deleted file still succeeds, so this is asked separately, before the record is
    // counted.
    if (int error = file_->check_linked()) return io_failed(error);
    // The member is raised after the count is in the file. If that write fails, kept_bytes still
    // uses the old number and the uncounted record is cut off.
    if (auto counted = write_record_count(records_written_ + 1); !counted) return counted;
    ++records_written_;
    return {};
}

EdfResult<void> EdfWriter::finalize() && {
    // Taking the file out leaves file_ null, so the writer's destructor has nothing to flush, and
    // the descriptor is closed on every path out of here. Annotations still queued are not
    // written; pending_annotations shows them before this call.
    std::unique_ptr<File> file = std::move(file_);
    auto failure = [&](int error) -> EdfResult<void> {
        (void)file->close();
        return EdfError{EdfError::Kind::Io, system_error_text(error), error};
    };
    // Tested before io_error_, so a failed header or first record also ends as an empty file.
    if (records_written_ == 0) {
        // A header without a record is a file that most EDF+ readers refuse: leave none.
        if (int error = file->truncate(0)) return failure(error);
    } else if (io_error_) {
        // Keep the header and the complete records, which it already counts.
        if (int error = file->truncate(kept_bytes())) return failure(error);
    } else if (int error = file->flush()) {
        return failure(error);
    }
    // A failed close is reported too, because some file systems deliver a write error that late.
    if (int error = file->close())
        return EdfError{EdfError::Kind::Io, system_error_text(error), error};
    return {};
}

}  // namespace orvia::edf
