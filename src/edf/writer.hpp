// The EDF+ writer: one continuous ("EDF+C") file of one-second data records, each holding the
// 16-bit samples of every signal followed by one annotation signal of time-stamped annotation
// lists (TALs). It is the only code that touches the file's bytes; it has no lock of its own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "log/log.hpp"

namespace orvia::edf {

struct EdfSignal {
    std::string label;
    std::string physical_dimension;
    std::string prefilter;
    std::string transducer;
    double physical_max = 0;
    double physical_min = 0;
    std::int32_t digital_max = 0;
    std::int32_t digital_min = 0;
    std::int32_t samples_per_record = 0;
};

// The 32 EEG signals in file order.
inline constexpr std::array<std::string_view, 32> EEG_CHANNEL_LABELS = {
    "EEG P8",   "EEG P7",  "EEG T8",   "EEG T7",  "EEG F8",   "EEG F7",  "EEG O2",  "EEG O1",
    "EEG P4",   "EEG P3",  "EEG C4",   "EEG C3",  "EEG F4",   "EEG F3",  "EEG Fp2", "EEG Fp1",
    "EEG TP10", "EEG TP9", "EEG FT10", "EEG FT9", "EEG CP6",  "EEG CP5", "EEG FC6", "EEG FC5",
    "EEG CP2",  "EEG CP1", "EEG FC2",  "EEG FC1", "EOG IO",   "EEG Pz",  "EEG Cz",  "EEG Fz",
};

// Corner of the recorder's high-pass, announced as every EEG signal's prefilter.
inline constexpr double EEG_HIGHPASS_HZ = 0.16;
// Physical range of every EEG signal; the recorder limits its output to it.
inline constexpr double EEG_PHYSICAL_MAX = 5000.0;

// The 32 EEG signals, each with `samples_per_record` samples per one-second record.
std::vector<EdfSignal> build_eeg_signals(std::int32_t samples_per_record);

// One subfield of the patient field: characters outside printable ASCII become "_" (one per
// character), spaces become "_" so that the text stays one subfield, and an empty text is "X".
std::string edf_patient_subfield(std::string_view utf8);

// The largest onset or duration of an annotation, in seconds (about 3169 years): EDF+ readers
// that date annotations (MNE) read every onset plus duration up to twice this.
inline constexpr double EDF_MAX_ANNOTATION_SECONDS = 1e11;

// Seconds of a non-negative count of 100 ns with up to seven decimals, trailing zeros and a
// trailing "." removed, as annotations write them (5.5, 2, 0.0000001).
std::string edf_seconds_text(std::int64_t ticks);

// Why `sex` or `birthdate` would make a patient field that EDF+ readers refuse, naming the
// argument and the forms accepted: `sex` "M", "F" or "X"; `birthdate` "X" or a real date
// dd-MMM-yyyy, month in capitals, year 1800 to 3000 ("01-JAN-1990"). Empty when both are fine.
std::optional<std::string> edf_patient_fields_error(std::string_view sex,
                                                    std::string_view birthdate);

struct EdfAnnotation {
    std::string description;  // 1 to 512 bytes of UTF-8
    std::int64_t onset = 0;     // seconds from the start of the recording, in units of 100 ns
    std::int64_t duration = -1;  // in units of 100 ns; -1 without a duration
};

struct EdfError {
    enum class Kind { FileNotFound, Io, InvalidFormat, PhysicalMinEqualsMax, DigitalMinEqualsMax };
    Kind kind;
    std::string detail;  // the payload of FileNotFound, Io and InvalidFormat
    int os_error = 0;    // errno behind FileNotFound and Io

    // "File not found: ...", "IO error: ...", "Invalid file format: ...", ...
    std::string text() const;
};

template <class T>
using EdfResult = Expected<T, EdfError>;

class EdfWriter {
  public:
    enum class Create {
        Truncate,   // create the file or truncate an existing one
        Exclusive,  // create the file; an existing one is refused (os_error EEXIST)
    };

    // Opens `path` for writing; failure: FileNotFound "<path>: <system error>".
    static EdfResult<EdfWriter> create(const std::string& path, Create mode = Create::Truncate);

    EdfWriter(EdfWriter&& other) noexcept;
    EdfWriter& operator=(EdfWriter&&) = delete;
    EdfWriter(const EdfWriter&) = delete;
    // Without `finalize`: flushes (errors ignored) and closes; the record count stays as written.
    ~EdfWriter();

    // The patient field's five subfields and the recording field's three texts.
    std::string patient_code = "X";
    std::string sex = "X";
    std::string birthdate = "X";
    std::string patient_name = "X";
    std::string patient_additional = "X";
    std::string admin_code = "X";
    std::string technician = "X";
    std::string device = "X";

    EdfResult<void> add_signal(EdfSignal signal);
    // Writes the header (no signal can be added after it). From then on the file is a valid
    // EDF+ file whose header counts exactly the records in it, whenever the process ends.
    EdfResult<void> write_header();
    // Validates and queues one annotation; it goes into the next record with room for it.
    EdfResult<void> add_annotation(double onset_seconds, std::optional<double> duration_seconds,
                                   std::string_view description);
    // One record: one array per signal, each exactly that signal's `samples_per_record` long.
    // Writes the header first if `write_header` was not called. The record reaches the file
    // before the header counts it. A failed write (the file no longer in any directory counts
    // as one, ENOENT) is an Io error, after which nothing more is written.
    EdfResult<void> write_data_record(const std::vector<std::vector<double>>& samples);
    // Closes the file; after an I/O error it first cuts off the bytes of an incomplete record,
    // and a file without a record is left empty (0 bytes).
    EdfResult<void> finalize() &&;

    const std::string& path() const { return path_; }
    const std::vector<EdfSignal>& signals() const { return signals_; }
    std::uint64_t records_written() const { return records_written_; }
    // The annotations queued but not yet written into a record, in the order queued.
    std::span<const EdfAnnotation> pending_annotations() const {
        return std::span(annotations_).subspan(written_index_);
    }

  private:
    class File;
    EdfWriter(int fd, std::string path);

    std::string patient_field() const;
    std::string recording_field() const;
    EdfResult<void> check_recording_field(const std::string& field) const;
    std::string header() const;
    std::array<std::uint8_t, 120> annotation_bytes();
    EdfResult<void> io_failed(int os_error);
    EdfResult<void> write_record_count(std::uint64_t records);
    std::uint64_t header_bytes() const;
    std::uint64_t record_bytes() const;
    std::uint64_t kept_bytes() const;  // the header and the complete records

    std::unique_ptr<File> file_;
    std::string path_;
    std::vector<EdfSignal> signals_;
    std::vector<EdfAnnotation> annotations_;
    std::size_t written_index_ = 0;
    std::int64_t record_duration_ = 10'000'000;
    std::uint64_t records_written_ = 0;
    bool header_written_ = false;
    std::optional<EdfError> io_error_;  // the first I/O error; the writer writes no more after it
};

}  // namespace orvia::edf
