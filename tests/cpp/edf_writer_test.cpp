/*
 * Drives EdfWriter through whole recordings in a temporary directory, then reads the files back
 * and compares raw bytes at computed offsets. The usual path is: create, add signals, queue
 * annotations with add_annotation, write data records, finalize. The header goes out with the
 * first accepted record unless write_header sent it earlier, and queued annotations travel in the
 * 120 bytes that end a record. Helpers at the top build writers and cut fields or annotation bytes
 * out of a file, so they carry the layout the tests assume. The tests share no files, but the
 * file-size test changes process-wide settings and must put them back.
 */
#include "edf/writer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orvia::edf {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;

// The fixed part of the header takes 256 bytes and each signal adds 256 more. A writer given one
// signal also writes an annotation signal, so its data starts at 3 * 256 = 768; with 32 signals it
// starts at 34 * 256 = 8704.
constexpr std::size_t kMainHeader = 256;

// Takes int so that values such as 0xFF can be listed without a narrowing error where char is
// signed. Zero bytes are kept too, which a plain string literal converted to std::string would
// lose.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// The fixed-width field at `offset`, trailing spaces removed.
std::string field(const std::string& file, std::size_t offset, std::size_t width) {
    // An all-space field comes back as an empty string, and the amount of padding is lost. Tests
    // that care about the padding compare the raw substr instead.
    std::string text = file.substr(offset, width);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Adds the signals in the given order, which is also their order in the header and in the records.
// The annotation signal is not passed in: the writer appends it after these.
EdfWriter make_writer(const std::string& path, std::vector<EdfSignal> signals) {
    auto created = EdfWriter::create(path);
    // EXPECT and not ASSERT, here and in the loop, because a fatal assertion returns without a
    // value and so compiles only in functions returning void.
    EXPECT_TRUE(created.ok());
    EdfWriter writer = std::move(created).value();
    for (auto& s : signals)
        EXPECT_TRUE(writer.add_signal(std::move(s)).ok());
    return writer;
}

// A writer of one EEG signal with `spr` samples per record.
EdfWriter one_signal_writer(const std::string& path, std::int32_t spr) {
    return make_writer(path, {build_eeg_signals(spr)[0]});
}

// The outer vector has one entry per signal and the inner one that signal's samples. The
// annotation signal is not counted, so a file of 33 signals takes 32 entries.
std::vector<std::vector<double>> constant_record(std::size_t signals, std::size_t spr, double v) {
    return std::vector<std::vector<double>>(signals, std::vector<double>(spr, v));
}

// The 120 annotation bytes of record `r` in a file of one signal of `spr` samples.
std::string tal_of(const std::string& file, std::size_t r, std::size_t spr) {
    // Two bytes per sample come first in a record, then the annotation bytes. For r = 1 and spr =
    // 2 the record is 124 bytes long, so the slice starts at 768 + 124 + 4 = 896.
    const std::size_t header = 3 * kMainHeader;
    const std::size_t record = 2 * spr + 120;
    return file.substr(header + r * record + 2 * spr, 120);
}

std::string padded_tal(std::string tal) {
    // Unused annotation bytes must be zero, so a comparison with the padded string also proves
    // that nothing follows the last TAL. Expected text longer than 120 bytes would be cut here.
    tal.resize(120, '\0');
    return tal;
}

// The texts of the annotation TALs (after the time-keeping one) in the 120 annotation bytes of
// a record, checking that each TAL ends with 0x14 0x00 and only 0x00 follows the last.
std::vector<std::string> annotation_texts(const std::string& tal) {
    std::vector<std::string> texts;
    // The time-keeping TAL ends at the first zero byte, so the search starts just after it. With
    // "+0" 0x14 0x14 0x00 in front, `at` becomes 5.
    std::size_t at = tal.find('\0') + 1;
    while (at < tal.size() && tal[at] == '+') {
        // The first 0x14 closes the onset and, when present, the 0x15 and duration, so both forms
        // parse alike. For "+1.5" 0x14 "x" 0x14 0x00 starting at 5, text is 10, end is 11 and the
        // next TAL starts at 13.
        const std::size_t text = tal.find('\x14', at) + 1;
        const std::size_t end = tal.find('\x14', text);
        EXPECT_LT(end + 1, tal.size());
        // The expectation above records a failure but does not stop the function, so the loop has
        // to leave before it looks for a terminator outside the slice.
        if (end + 1 >= tal.size()) break;
        EXPECT_EQ(tal[end + 1], '\0');
        texts.push_back(tal.substr(text, end - text));
        at = end + 2;
    }
    // Runs from the end of the last parsed TAL. A TAL that does not start with '+' ends the loop
    // above and is then reported here as non-zero bytes.
    for (std::size_t i = at; i < tal.size(); ++i)
        EXPECT_EQ(tal[i], '\0') << "byte " << i;
    return texts;
}

TEST(EdfWriter, SamplesBecomeTwoLittleEndianBytes) {
    TempDir dir;
    const std::string path = dir.file("samples.edf");
    // The signal spans -5000 to 5000 over -32768 to 32767, or 6.5535 steps per unit. 1.0 gives
    // about 6.05 and is stored as 6; 0.0 gives -0.5 and is stored as 0; -0.1 gives about -1.16 and
    // is stored as -1, FF FF. 6000 and -7000 are held at the digital limits, and NaN becomes 0.
    const std::vector<double> values = {0.0, 1.0, 5000.0, -5000.0, 6000.0,
                                        std::nan(""), -0.1, -7000.0};
    const std::string expected = bytes({0x00, 0x00, 0x06, 0x00, 0xFF, 0x7F, 0x00, 0x80,
                                        0xFF, 0x7F, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x80});
    {
        // One record holds all the values, so samples per record equals their number and the
        // expected bytes lie in one run straight after the header.
        EdfWriter writer = one_signal_writer(path, static_cast<std::int32_t>(values.size()));
        ASSERT_TRUE(writer.write_data_record({values}).ok());
        // finalize is called on an rvalue, so it uses up the writer: nothing may be written
        // through it afterwards.
        ASSERT_TRUE(std::move(writer).finalize().ok());
    }
    const std::string file = read_file(path);
    ASSERT_EQ(file.size(), 3 * kMainHeader + expected.size() + 120);
    EXPECT_EQ(file.substr(3 * kMainHeader, expected.size()), expected);
}

TEST(EdfWriter, HeaderOfThirtyTwoEegSignalsFieldByField) {
    TempDir dir;
    const std::string path = dir.file("header.edf");
    {
        EdfWriter writer = make_writer(path, build_eeg_signals(250));
        // The patient fields are plain members, set before the first record because that record
        // sends the header out.
        writer.patient_code = "P001";
        writer.sex = "M";
        writer.birthdate = "01-JAN-1990";
        writer.patient_name = "TestPatient";
        ASSERT_TRUE(writer.write_data_record(constant_record(32, 250, 0.0)).ok());
        ASSERT_TRUE(std::move(writer).finalize().ok());
    }
    const std::string f = read_file(path);
    // The data part is 32 signals of 250 two-byte samples, 500 bytes each, plus the 120 annotation
    // bytes of the single record.
    ASSERT_EQ(f.size(), 8704u + 32 * 500 + 120);
    EXPECT_EQ(f.substr(0, 8), "0       ");
    EXPECT_EQ(field(f, 8, 80), "P001 M 01-JAN-1990 TestPatient X");
    // Compared with its padding: the text is 45 characters, and 35 spaces fill the 80-byte field.
    EXPECT_EQ(f.substr(88, 80),
              "Startdate X -MMM-yyyy Admin:X Tech:X Device:X" + std::string(35, ' '));
    EXPECT_EQ(f.substr(168, 8), "01.01.85");
    EXPECT_EQ(f.substr(176, 8), "00.00.00");
    EXPECT_EQ(f.substr(184, 8), "8704    ");
    EXPECT_EQ(f.substr(192, 44), "EDF+C" + std::string(39, ' '));
    EXPECT_EQ(f.substr(236, 8), "1       ");
    EXPECT_EQ(f.substr(244, 8), "1       ");
    // 33 and not 32, as the annotation signal counts as a signal of its own.
    EXPECT_EQ(f.substr(252, 4), "33  ");

    // Each field for all 33 signals, then the next field.
    const std::size_t n = 33;
    struct Field {
        std::size_t width;
        std::string eeg;         // for signal 0 (labels: see below)
        std::string annotation;  // for the annotation signal
    };
    // The widths add up to 256, the header share of one signal. The annotation signal has 60
    // samples per record, which at two bytes each are the 120 bytes used throughout these tests.
    const std::vector<Field> fields = {
        {16, "EEG P8", "EDF Annotations"},  {80, "Active dry electrode", ""},
        {8, "uV", ""},                      {8, "-5000", "-1"},
        {8, "5000", "1"},                   {8, "-32768", "-32768"},
        {8, "32767", "32767"},              {80, "HP:0.16Hz", ""},
        {8, "250", "60"},                   {32, "", ""},
    };
    // `at` points to the current field of signal 0, and the annotation signal's copy lies 32
    // widths further on. The labels start at 256, so its label is at 256 + 32 * 16 = 768, and the
    // next field starts at 256 + 33 * 16 = 784.
    std::size_t at = kMainHeader;
    for (const auto& fd : fields) {
        EXPECT_EQ(field(f, at, fd.width), fd.eeg) << "field at " << at;
        EXPECT_EQ(field(f, at + 32 * fd.width, fd.width), fd.annotation) << "field at " << at;
        at += n * fd.width;
    }
    EXPECT_EQ(at, 8704u);
    // Checked again without trimming, because field() would hide a missing or wrong padding byte
    // after the 15 characters.
    EXPECT_EQ(f.substr(kMainHeader + 32 * 16, 16), "EDF Annotations ");
    for (std::size_t i = 0; i < 32; ++i)
        EXPECT_EQ(field(f, kMainHeader + 16 * i, 16), EEG_CHANNEL_LABELS[i]);
    // The loop above compares the file with the label table itself, so a change in the table would
    // pass unnoticed there. This pins one entry to a literal.
    EXPECT_EQ(EEG_CHANNEL_LABELS[28], "EOG IO");
}

TEST(EdfWriter, PatientSubfieldsStayFourSubfieldsOfPrintableAscii) {
    // Spaces separate the subfields, so a space inside a value would shift those after it. The
    // replacement is per character and not per byte: "ë" takes two bytes in UTF-8 but gives one
    // underscore. An empty value becomes "X" so that its position stays filled.
    const std::pair<std::string, std::string> cases[] = {
        {"John Smith", "John_Smith"},
        {"Zoë", "Zo_"},
        {"李雷", "__"},
        {"", "X"},
        {"a\tb\x01", "a_b_"},
        {"ok", "ok"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(edf_patient_subfield(in), out) << in;

    TempDir dir;
    const std::string path = dir.file("patient.edf");
    {
        EdfWriter writer = one_signal_writer(path, 1);
        writer.patient_code = "";
        writer.sex = "F";
        writer.birthdate = "02-FEB-2000";
        writer.patient_name = std::string(100, 'n');
        ASSERT_TRUE(writer.write_data_record({{0.0}}).ok());
        ASSERT_TRUE(std::move(writer).finalize().ok());
    }
    // The first three subfields and their spaces take 16 of the 80 bytes, so only 64 of the 100
    // name characters remain. The cut also drops the final "X" that follows a short name.
    EXPECT_EQ(read_file(path).substr(8, 80), "X F 02-FEB-2000 " + std::string(64, 'n'));
}

TEST(EdfWriter, AnnotationBytesPerRecord) {
    TempDir dir;
    const std::string path = dir.file("tal.edf");
    {
        EdfWriter writer = one_signal_writer(path, 2);
        ASSERT_TRUE(writer.write_data_record({{0.0, 0.0}}).ok());  // record 0
        // An annotation goes into the next record written, whatever its onset. This one lands in
        // record 1, while the two added after that go into record 2, although one of them starts
        // at 1.5.
        ASSERT_TRUE(writer.add_annotation(1.5, std::nullopt, "trigger_off").ok());
        ASSERT_TRUE(writer.write_data_record({{0.0, 0.0}}).ok());  // record 1
        ASSERT_TRUE(writer.add_annotation(1.5, 2.0, "trigger_off").ok());
        ASSERT_TRUE(writer.add_annotation(3.0, 0.0000001, "dt").ok());
        ASSERT_TRUE(writer.write_data_record({{0.0, 0.0}}).ok());  // record 2
        // Covers two limits at once: the smallest onset used here must be written in plain
        // decimals and not with an exponent, and the 100-byte text must be cut to 40.
        ASSERT_TRUE(writer.add_annotation(0.0000001, std::nullopt, std::string(100, 'd')).ok());
        for (int r = 3; r <= 12; ++r)
            ASSERT_TRUE(writer.write_data_record({{0.0, 0.0}}).ok());
        ASSERT_TRUE(std::move(writer).finalize().ok());
    }
    const std::string f = read_file(path);
    EXPECT_EQ(tal_of(f, 0, 2), padded_tal(bytes({'+', '0', 0x14, 0x14, 0})));
    // The zero bytes are appended as separate characters, because a string literal converted
    // without a length stops at the first one.
    EXPECT_EQ(tal_of(f, 1, 2), padded_tal(std::string("+1\x14\x14", 4) + '\0' +
                                          "+1.5\x14trigger_off\x14" + '\0'));
    // The literals are split after the hex escapes because an escape takes in as many hex digits
    // as follow: "\x15" directly before "2", or "\x14" before "dt", would be read as another
    // character.
    EXPECT_EQ(tal_of(f, 2, 2), padded_tal(std::string("+2\x14\x14", 4) + '\0' +
                                          "+1.5\x15" "2\x14trigger_off\x14" + '\0' +
                                          "+3\x15" "0.0000001\x14" "dt\x14" + '\0'));
    EXPECT_EQ(tal_of(f, 3, 2), padded_tal(std::string("+3\x14\x14", 4) + '\0' +
                                          "+0.0000001\x14" + std::string(40, 'd') + "\x14" +
                                          '\0'));
    // The time-keeping onset grows with the record number. From record 10 it takes three
    // characters, which leaves one byte less for annotations.
    EXPECT_EQ(tal_of(f, 12, 2), padded_tal(std::string("+12\x14\x14", 5) + '\0'));
    EXPECT_EQ(f.substr(236, 8), "13      ");
}

TEST(EdfWriter, DescriptionsCannotBreakTheTalStructure) {
    TempDir dir;
    const std::string path = dir.file("clean.edf");
    // The explicit length of 16 keeps the zero byte inside the string. 0x00, 0x14 and 0x15 have a
    // meaning in a TAL, so they must not reach the file as text; they and the other control bytes
    // become spaces, while tab, line feed and carriage return stay.
    const std::string with_controls = std::string("a\0b\x14" "c\x15" "d\x7f" "e\tf\ng\rh\x01", 16);
    // 39 ASCII bytes and a two-byte character: the 40-byte cut falls before it.
    const std::string accented = std::string(39, 'x') + "é";
    {
        EdfWriter writer = one_signal_writer(path, 1);
        ASSERT_TRUE(writer.add_annotation(0, std::nullopt, with_controls).ok());
        ASSERT_TRUE(writer.add_annotation(0, std::nullopt, accented).ok());
        ASSERT_TRUE(writer.write_data_record({{0.0}}).ok());
        ASSERT_TRUE(writer.write_data_record({{0.0}}).ok());
        ASSERT_TRUE(std::move(writer).finalize().ok());
    }
    const std::string f = read_file(path);
    const std::size_t record = 2 + 120;
    EXPECT_EQ(f.substr(3 * kMainHeader + 2, 120),
              padded_tal(std::string("+0\x14\x14", 4) + '\0' + "+0\x14" +
                         "a b c d e\tf\ng\rh \x14" + '\0' + "+0\x14" + std::string(39, 'x') +
                         "\x14" + '\0'));
    // The sixth byte is where another TAL's '+' would stand. A zero there shows that both
    // annotations were used up by record 0 and are not repeated.
    EXPECT_EQ(f.substr(3 * kMainHeader + record + 2, 6), std::string("+1\x14\x14\0\0", 6));
}

TEST(EdfWriter, AnnotationsThatDoNotFitAreDeferredToLaterRecords) {
    TempDir dir;
    const std::string path = dir.file("defer.edf");
    // Set up before the writer exists, so that warnings from the first record on are captured.
    LogCapture capture(log::Level::Warn);
    const int count = 12;
    {
        EdfWriter writer = one_signal_writer(path, 1);
        // Each of the first ten TALs takes 24 bytes: "+0.25", 0x15, "1.5", 0x14, 12 text bytes,
        // 0x14 and 0x00. After the 5-byte time-keeping TAL there is room for 115, so record 0
        // takes four (96 bytes) and a fifth would need 120.
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(
                writer.add_annotation(i + 0.25, 1.5, "annotation_" + std::to_string(i)).ok());
        }
        // Three records are enough for the twelve annotations, four in each. The other three must
        // carry none, which the count of texts found confirms.
        for (int r = 0; r < 6; ++r)
            ASSERT_TRUE(writer.write_data_record({{0.0}}).ok());
        ASSERT_TRUE(std::move(writer).finalize().ok());
    }
    const std::string f = read_file(path);
    // Every annotation appears once, in order and whole, and each record's TALs end within 120
    // bytes.
    std::vector<std::string> found;
    for (int r = 0; r < 6; ++r) {
        for (auto& text : annotation_texts(f.substr(3 * kMainHeader + r * 122 + 2, 120)))
            found.push_back(std::move(text));
    }
    ASSERT_EQ(found.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(found[i], "annotation_" + std::to_string(i));
    const auto warnings = capture.messages(log::Level::Warn, "orvia_sdk::edf::writer");
    // Records 0 and 1 both leave annotations behind, eight and then four, so at least two warnings
    // are due. Record 2 takes the rest.
    ASSERT_GE(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("TAL capacity exceeded at record 0 ch 0: deferring "))
        << warnings[0];
}

// An annotation goes into a record whole, its text (cut to 40 bytes) included, or waits for the
// next record. Two annotations at onset 0 come first, of 40 and `second_filler` text bytes: after
// them and the time-keeping TAL, record 0 has 25 bytes left (40) or 44 (21) for the one under test.
TEST(EdfWriter, AnnotationTextThatDoesNotFitWaitsWholeForTheNextRecord) {
    struct Case {
        const char* name;
        std::size_t second_filler;  // text bytes of the second annotation
        std::optional<double> duration;
        std::string description;
        std::string carried;  // the text as written
        std::size_t record;   // the record it is written into
    };
    const std::string accented = std::string(39, 'x') + "é";  // the 40-byte cut leaves 39
    // An annotation at onset 0 costs 5 bytes besides its text: "+0", 0x14, then 0x14 0x00. A
    // duration of 1.0 adds 0x15 and "1", making 7, so the longest text for 25 bytes of room drops
    // from 20 to 18. The cut to 40 bytes comes before the size check: the accented text becomes 39
    // bytes and its TAL fills the 44 exactly.
    const Case cases[] = {
        // room 25: "+0" 0x14, 20 bytes, 0x14 0x00 end at the record's last byte
        {"fits exactly", 40, std::nullopt, std::string(20, 'c'), std::string(20, 'c'), 0},
        {"one byte too long", 40, std::nullopt, std::string(21, 'c'), std::string(21, 'c'), 1},
        {"with a duration, fits exactly", 40, 1.0, std::string(18, 'd'), std::string(18, 'd'), 0},
        {"with a duration, one byte too long", 40, 1.0, std::string(19, 'd'),
         std::string(19, 'd'), 1},
        // room 44: a TAL of 39 text bytes
        {"cut before a character, fits", 21, std::nullopt, accented, std::string(39, 'x'), 0},
        {"40 bytes, one too many", 21, std::nullopt, std::string(40, 'e'), std::string(40, 'e'),
         1},
        {"longer than 40, waits and is cut to 40", 21, std::nullopt, std::string(60, 'f'),
         std::string(40, 'f'), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("edge.edf");
        {
            // The writer keeps the order in which annotations are added, so the two fillers are
            // placed first and the one under test gets what room they leave.
            EdfWriter writer = one_signal_writer(path, 1);
            ASSERT_TRUE(writer.add_annotation(0, std::nullopt, std::string(40, 'a')).ok());
            ASSERT_TRUE(
                writer.add_annotation(0, std::nullopt, std::string(c.second_filler, 'b')).ok());
            ASSERT_TRUE(writer.add_annotation(0, c.duration, c.description).ok());
            ASSERT_TRUE(writer.write_data_record({{0.0}}).ok());
            // What a stop now would report as never written.
            EXPECT_EQ(writer.pending_annotations().size(), c.record);
            ASSERT_TRUE(writer.write_data_record({{0.0}}).ok());
            EXPECT_TRUE(writer.pending_annotations().empty());
            ASSERT_TRUE(std::move(writer).finalize().ok());
        }
        const std::string f = read_file(path);
        std::vector<std::string> texts[2];
        for (std::size_t r = 0; r < 2; ++r)
            texts[r] = annotation_texts(tal_of(f, r, 1));
        std::vector<std::string> first = {std::string(40, 'a'), std::string(c.second_filler, 'b')};
        std::vector<std::string> second;
        (c.record == 0 ? first : second).push_back(c.carried);
        EXPECT_EQ(texts[0], first);
        EXPECT_EQ(texts[1], second);
        if (c.record == 0) {  // the last TAL ends at the record's last byte
            // Bytes 118 and 119 are the last of the 120. Finding the closing pair there proves
            // that the room was used up completely and not merely enough.
            EXPECT_EQ(tal_of(f, 0, 1).substr(118), std::string("\x14\0", 2));
        }
    }
}

TEST(EdfWriter, AnnotationRefusals) {
    TempDir dir;
    EdfWriter writer = one_signal_writer(dir.file("refuse.edf"), 1);
    struct Case {
        double onset;
        std::optional<double> duration;
        std::string description;
        std::string text;
    };
    // The values are just outside what is accepted where a limit exists: 513 bytes is one more
    // than the maximum. Each case breaks a single rule, so the message shows which check answered.
    const Case cases[] = {
        {-1.0, std::nullopt, "x", "Invalid file format: Annotation onset cannot be negative"},
        {1.0, -0.5, "x", "Invalid file format: Annotation duration cannot be negative"},
        {1.0, std::nullopt, "", "Invalid file format: Annotation description cannot be empty"},
        {1.0, std::nullopt, std::string(513, 'a'),
         "Invalid file format: Annotation description too long (max 512 characters)"},
    };
    for (const auto& c : cases) {
        auto refused = writer.add_annotation(c.onset, c.duration, c.description);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().text(), c.text);
    }
    // The maximum itself is accepted, although a record carries only the first 40 bytes of the
    // text. The two limits are separate: one refuses the call, the other shortens what is written.
    EXPECT_TRUE(writer.add_annotation(0, std::nullopt, std::string(512, 'a')).ok());
}

// Onsets and durations that would be stored as another time (NaN as 0, huge values saturated)
// are refused; up to the limit they are written exactly.
TEST(EdfWriter, AnnotationTimesBeyondWhatAFileHoldsAreRefused) {
    TempDir dir;
    const std::string path = dir.file("times.edf");
    EdfWriter writer = one_signal_writer(path, 1);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The next double above the limit, about 0.000015 seconds more, so a comparison that is off by
    // the smallest step is caught.
    const double past_limit = std::nextafter(EDF_MAX_ANNOTATION_SECONDS, inf);
    const std::string onset_text =
        "Invalid file format: Annotation onset must be finite and at most 100000000000 seconds";
    const std::string duration_text =
        "Invalid file format: Annotation duration must be finite and at most 100000000000 "
        "seconds";
    const std::string negative_onset = "Invalid file format: Annotation onset cannot be negative";
    struct Case {
        double onset;
        std::optional<double> duration;
        std::string text;
    };
    // Negative infinity is refused as negative, while NaN compares false with everything, passes a
    // test for less than zero and has to be caught by the finiteness check.
    const Case cases[] = {
        {nan, std::nullopt, onset_text},
        {inf, std::nullopt, onset_text},
        {-inf, std::nullopt, negative_onset},
        {1e300, std::nullopt, onset_text},
        {past_limit, std::nullopt, onset_text},
        {1.0, nan, duration_text},
        {1.0, inf, duration_text},
        {1.0, 1e300, duration_text},
        {1.0, past_limit, duration_text},
        {nan, nan, onset_text},  // the onset is checked first
    };
    for (const auto& c : cases) {
        auto refused = writer.add_annotation(c.onset, c.duration, "x");
        ASSERT_FALSE(refused.ok()) << c.onset;
        EXPECT_EQ(refused.error().text(), c.text) << c.onset;
    }
    // A refused call must leave nothing queued; otherwise a later record would carry the bad time.
    EXPECT_TRUE(writer.pending_annotations().empty());
    ASSERT_TRUE(
        writer.add_annotation(EDF_MAX_ANNOTATION_SECONDS, EDF_MAX_ANNOTATION_SECONDS, "far").ok());
    // Negative zero is not less than zero, so it is accepted, and it must come out as "+0" with no
    // minus sign.
    ASSERT_TRUE(writer.add_annotation(-0.0, std::nullopt, "zero").ok());
    ASSERT_TRUE(writer.write_data_record({{1.0}}).ok());
    ASSERT_TRUE(std::move(writer).finalize().ok());
    // The 46 bytes are the 5 of the time-keeping TAL, 32 for "far" with its two 12-digit times,
    // and 9 for "zero". The length is given because the literal contains zero bytes.
    EXPECT_EQ(tal_of(read_file(path), 0, 1).substr(0, 46),
              std::string("+0\x14\x14\0+100000000000\x15" "100000000000\x14" "far\x14\0"
                          "+0\x14" "zero\x14\0", 46));
}

TEST(EdfWriter, PatientFieldsThatReadersRefuse) {
    const std::string sex_text = R"(argument 'sex' must be "M", "F" or "X")";
    const std::string date_text =
        R"(argument 'birthdate' must be "X" or a date dd-MMM-yyyy with the month in capitals )"
        R"(and a year from 1800 to 3000, for example "01-JAN-1990")";
    struct Case {
        std::string sex;
        std::string birthdate;
        std::optional<std::string> error;
    };
    // An empty optional means that the pair is accepted. "+1-JAN-1990" and "01-JAN-199 " have the
    // right length and dashes, so only a strict check for digits rejects them; a lenient number
    // parser could take the sign or stop at the space.
    const Case cases[] = {
        {"M", "01-JAN-1990", std::nullopt},
        {"F", "X", std::nullopt},
        {"X", "29-FEB-2000", std::nullopt},  // leap year (divisible by 400)
        {"M", "29-FEB-2024", std::nullopt},
        {"M", "31-DEC-3000", std::nullopt},
        {"M", "01-JAN-1800", std::nullopt},
        {"M", "30-APR-1990", std::nullopt},
        {"m", "01-JAN-1990", sex_text},
        {"male", "01-JAN-1990", sex_text},
        {"", "01-JAN-1990", sex_text},
        {"M ", "01-JAN-1990", sex_text},
        {"M", "", date_text},
        {"M", "x", date_text},
        {"M", "01-jan-1990", date_text},
        {"M", "1-JAN-1990", date_text},
        {"M", "01-JAN-90", date_text},
        {"M", "1990-01-01", date_text},
        {"M", "01/JAN/1990", date_text},
        {"M", "00-JAN-1990", date_text},
        {"M", "32-JAN-1990", date_text},
        {"M", "31-APR-1990", date_text},
        {"M", "29-FEB-1900", date_text},  // not a leap year (divisible by 100)
        {"M", "29-FEB-2023", date_text},
        {"M", "01-JAN-1799", date_text},
        {"M", "01-JAN-3001", date_text},
        {"M", "01-JAN-0000", date_text},
        {"M", "+1-JAN-1990", date_text},
        {"M", "01-JAN-199 ", date_text},
        {"M", "01-XYZ-1990", date_text},
        {"M", "01-ANF-1990", date_text},  // letters of two months run together
        {"M", "01-JAN-1990 ", date_text},
        {"x", "bad", sex_text},  // sex is named first
    };
    for (const auto& c : cases)
        EXPECT_EQ(edf_patient_fields_error(c.sex, c.birthdate), c.error) << c.sex << c.birthdate;
}

TEST(EdfWriter, RecordCountAtByte236AndEmptyFileWithoutRecords) {
    TempDir dir;
    // Zero records is the special case, and 3600 gives a count of more than one digit, which would
    // show a wrong width or leftover characters in the field.
    for (const int records : {0, 1, 3, 3600}) {
        const std::string path = dir.file("count" + std::to_string(records) + ".edf");
        {
            EdfWriter writer = one_signal_writer(path, 1);
            // The header goes out first (a readable file from the start); without a record
            // finalize still leaves no file content.
            ASSERT_TRUE(writer.write_header().ok());
            for (int r = 0; r < records; ++r)
                ASSERT_TRUE(writer.write_data_record({{1.0}}).ok());
            ASSERT_TRUE(std::move(writer).finalize().ok());
        }
        const std::string f = read_file(path);
        // Has to come before the offset checks, since substr throws when its start lies beyond the
        // end of an empty string.
        if (records == 0) {
            EXPECT_TRUE(f.empty());
            continue;
        }
        ASSERT_EQ(f.size(), 3 * kMainHeader + static_cast<std::size_t>(records) * 122);
        std::string count = std::to_string(records);
        count.resize(8, ' ');
        EXPECT_EQ(f.substr(236, 8), count);
    }
}

TEST(EdfWriter, RefusedRecordsAndSignalsLeaveTheFileUnchanged) {
    TempDir dir;
    const std::string path = dir.file("refused.edf");
    EdfWriter writer = make_writer(path, build_eeg_signals(4));
    auto short_record = constant_record(32, 4, 0.0);
    // Signal 5, counted from zero, now has three samples instead of four. The message must name
    // that index and both counts.
    short_record[5].pop_back();
    const std::pair<std::vector<std::vector<double>>, std::string> cases[] = {
        {constant_record(31, 4, 0.0), "Invalid file format: Sample count must match signal count"},
        {short_record, "Invalid file format: Signal 5 expected 4 samples per record, got 3"},
    };
    for (const auto& [record, text] : cases) {
        auto refused = writer.write_data_record(record);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().text(), text);
    }
    EdfSignal flat = build_eeg_signals(4)[0];
    flat.physical_min = flat.physical_max;
    EXPECT_EQ(writer.add_signal(flat).error().text(), "Physical min equals physical max");
    // Starts again from a fresh copy, because the earlier one still has equal physical limits and
    // would fail for that reason.
    flat = build_eeg_signals(4)[0];
    flat.digital_min = flat.digital_max;
    EXPECT_EQ(writer.add_signal(flat).error().text(), "Digital min equals digital max");
    // The first accepted record sends the header, which fixes the number of signals; after that
    // even a valid signal is refused.
    ASSERT_TRUE(writer.write_data_record(constant_record(32, 4, 0.0)).ok());
    EXPECT_EQ(writer.add_signal(build_eeg_signals(4)[0]).error().text(),
              "Invalid file format: Cannot add signal after writing header");
    EXPECT_EQ(writer.records_written(), 1u);
    ASSERT_TRUE(std::move(writer).finalize().ok());
    // The exact size shows that neither the refused records nor the refused signals left anything:
    // a header for 33 signals, then one record of 32 times 8 sample bytes and 120 annotation
    // bytes.
    EXPECT_EQ(read_file(path).size(), 8704u + 32 * 8 + 120);
}

TEST(EdfWriter, RecordingFieldThatBreaksTheRulesIsRefusedAndNothingWritten) {
    TempDir dir;
    const std::string path = dir.file("field.edf");
    LogCapture capture(log::Level::Warn);
    EdfWriter writer = one_signal_writer(path, 1);
    writer.admin_code = "two  spaces";
    auto refused = writer.write_data_record({{0.0}});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().text().starts_with(
        "Invalid file format: Error, file is marked as EDF+ but recording field does not comply "
        "to the EDF+ standard:\n\"Startdate X -MMM-yyyy Admin:two  spaces"))
        << refused.error().text();
    // The index counts from the start of the recording field: "Startdate X -MMM-yyyy " takes 22
    // characters and "Admin:two" nine more, so the first of the two spaces is at 31.
    EXPECT_EQ(capture.messages(log::Level::Warn, "orvia_sdk::edf::writer"),
              std::vector<std::string>{"Error: Invalid space in Startdate field, i: 31, i+1"});
    // The refusal comes before any byte is written, header included, so finalize has nothing to
    // complete and leaves an empty file.
    ASSERT_TRUE(std::move(writer).finalize().ok());
    EXPECT_TRUE(read_file(path).empty());
}

TEST(EdfWriter, OpenFailureNamesThePath) {
    auto created = EdfWriter::create("/nonexistent-dir/x.edf");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().text(),
              "File not found: /nonexistent-dir/x.edf: No such file or directory");
    TempDir dir;
    const std::string path = dir.file("taken.edf");
    // The temporary writer is dropped at once, but create has already made the file, and that is
    // what the exclusive call runs into.
    ASSERT_TRUE(EdfWriter::create(path).ok());
    auto again = EdfWriter::create(path, EdfWriter::Create::Exclusive);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().os_error, EEXIST);
}

// Whenever the process ends, the file is the header and whole records, and the header counts
// them: it goes out at once, and each record reaches the file before the count is raised.
TEST(EdfWriter, FileOnDiskCountsExactlyTheRecordsWritten) {
    TempDir dir;
    const std::string path = dir.file("open.edf");
    const std::size_t spr = 5000;  // records larger than the write buffer
    const std::size_t record = 2 * spr + 120;
    // Reads the file through its path while the writer is still open, so bytes held back in a
    // buffer would show up as a short file. A fatal assertion in here leaves only the lambda, not
    // the test.
    auto on_disk = [&](std::size_t records) {
        const std::string f = read_file(path);
        ASSERT_EQ(f.size(), 3 * kMainHeader + records * record);
        std::string count = std::to_string(records);
        count.resize(8, ' ');
        EXPECT_EQ(f.substr(236, 8), count);
    };
    {
        EdfWriter writer = one_signal_writer(path, static_cast<std::int32_t>(spr));
        ASSERT_TRUE(writer.write_header().ok());
        on_disk(0);
        for (std::size_t r = 1; r <= 3; ++r) {
            ASSERT_TRUE(writer.write_data_record({std::vector<double>(spr, 1.0)}).ok());
            on_disk(r);
        }
    }  // dropped without finalize, as at a crash
    on_disk(3);
}

// A file that is no longer in any directory takes writes that nobody will read: a failure.
TEST(EdfWriter, FileRemovedFromItsDirectoryFailsTheNextRecord) {
    TempDir dir;
    const std::string path = dir.file("removed.edf");
    EdfWriter writer = one_signal_writer(path, 4);
    ASSERT_TRUE(writer.write_data_record({{1.0, 2.0, 3.0, 4.0}}).ok());
    // On POSIX an open file stays writable after its last name is removed, so the write itself
    // would succeed. The writer has to notice the missing name to report ENOENT.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    auto failed = writer.write_data_record({{1.0, 2.0, 3.0, 4.0}});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().os_error, ENOENT);
    EXPECT_EQ(failed.error().text(), "IO error: No such file or directory");
    // The failed record is not counted, and finalize still succeeds afterwards.
    EXPECT_EQ(writer.records_written(), 1u);
    EXPECT_TRUE(std::move(writer).finalize().ok());
}

// A file-size limit makes the third record fail half-way: the writer stops, and finalising
// keeps the two complete records, which the header counts.
TEST(EdfWriter, IoErrorStopsWritingAndFinalizeKeepsCompleteRecords) {
    TempDir dir;
    const std::string path = dir.file("full.edf");
    const std::size_t spr = 5000;  // records larger than the write buffer
    const std::size_t header = 3 * kMainHeader;
    const std::size_t record = 2 * spr + 120;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit raises SIGXFSZ, which by default ends the process. When it is ignored,
    // the write fails with EFBIG instead, and that is the error the writer has to pass on.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // 768 + 2 * 10120 + 5060 = 26068 bytes, so two records fit and the third can be written only
    // in part. Just the soft limit is lowered, which lets the process raise it again later.
    limited.rlim_cur = header + 2 * record + record / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    {
        EdfWriter writer = one_signal_writer(path, static_cast<std::int32_t>(spr));
        for (int r = 0; r < 2; ++r)
            ASSERT_TRUE(writer.write_data_record({std::vector<double>(spr, 1.0)}).ok());
        std::size_t failures = 0;
        for (int r = 0; r < 4; ++r) {
            auto written = writer.write_data_record({std::vector<double>(spr, 1.0)});
            if (!written.ok()) {
                ++failures;
                EXPECT_EQ(written.error().os_error, EFBIG);
                EXPECT_EQ(written.error().text(), "IO error: File too large");
            }
        }
        // All four attempts fail with the same error, and none of them may add to the record count
        // or the file.
        EXPECT_EQ(failures, 4u);
        EXPECT_EQ(writer.records_written(), 2u);
        // Before finalize too: no part of a record is left in the file.
        EXPECT_EQ(read_file(path).size(), header + 2 * record);
        EXPECT_EQ(read_file(path).substr(236, 8), "2       ");
        EXPECT_TRUE(std::move(writer).finalize().ok());
    }
    // The limit applies to the whole process, so it is restored for the tests that follow. It goes
    // back before the signal handler, so that the low limit is never in force with the old
    // handling of the signal.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previous);
    const std::string f = read_file(path);
    EXPECT_EQ(f.size(), header + 2 * record);
    EXPECT_EQ(f.substr(236, 8), "2       ");
}

}  // namespace
}  // namespace orvia::edf
