// The recorder's work on each batch, free of threads and files: trigger changes become
// annotations, every channel runs through a 0.16 Hz second-order high-pass whose state carries
// over batches, samples are limited to the signals' physical range, and complete one-second
// records are cut.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "data/edf_offer.hpp"
#include "log/line_limiter.hpp"

namespace orvia::edf {

// One recorder filter section: coefficients A, d1, d2 and states w0, w1, w2.
struct HighPassSection {
    double a = 0, d1 = 0, d2 = 0;
    double w0 = 0, w1 = 0, w2 = 0;

    // The section for a sample rate of `fs` Hz, from rest.
    static HighPassSection for_rate(double fs);

    double step(double x) {
        w0 = (d2 * w2 + d1 * w1) + x;
        const double y = ((w0 - 2 * w1) + w2) * a;
        w2 = w1;
        w1 = w0;
        return y;
    }
};

struct TriggerAnnotation {
    double onset_seconds;
    std::string description;
};

// One record: `samples_per_record` samples for each of the 32 channels.
using EdfRecord = std::vector<std::vector<double>>;

// What one batch yields, in the order it must reach the writer: annotations first.
struct RecorderStep {
    std::vector<TriggerAnnotation> annotations;
    std::vector<EdfRecord> records;
    bool empty() const { return annotations.empty() && records.empty(); }
};

class EdfRecorder {
  public:
    // `samples_per_record` (the sample rate, records last one second) is at least 1. The lines
    // that can come with every batch or trigger change are limited per kind to a few a second,
    // timed by `clock` (steady_clock's when none is given); the count of the rest is written at
    // the latest when the recorder goes away (its recording has ended).
    explicit EdfRecorder(std::uint64_t samples_per_record, log::LineLimiter::Clock clock = {});

    RecorderStep process(const data::EdfSampleBatch& batch);

    // Samples per channel not yet part of a record.
    std::size_t pending_samples() const { return pending_[0].size(); }

  private:
    std::uint64_t samples_per_record_;
    std::array<std::vector<double>, data::EDF_EEG_CHANNELS> pending_;
    std::array<HighPassSection, data::EDF_EEG_CHANNELS> filters_;
    std::uint64_t total_samples_ = 0;
    std::int32_t last_trigger_ = 0;
    log::LineLimiter lines_;
};

}  // namespace orvia::edf
