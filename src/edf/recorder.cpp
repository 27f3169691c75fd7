/*
 * Turns successive sample batches into annotations and fixed-length records, keeping its progress
 * in the recorder between calls. Each call checks the batch's shape, compares triggers with the
 * last one seen, filters and limits samples into per-channel queues, then cuts whole records off
 * their fronts. A misshapen batch yields an empty step and leaves sample count, trigger, filters
 * and queues as they were. Batches must come in stream order, since onsets derive from the running
 * count.
 */
#include "edf/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "edf/writer.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvia::edf {
namespace {

constexpr std::string_view kTarget = log::target::edf;

// The kinds of the lines that can come with every batch or trigger change.
constexpr std::string_view kChannelCount = "Expected N channels";
constexpr std::string_view kUnevenChannels = "Dropping EDF batch whose channels differ in length";
constexpr std::string_view kTransition = "EDF stat transition";

}  // namespace

// Second-order Butterworth high-pass by the bilinear transform with prewarping; the operation
// order is fixed so that the coefficients come out the same to the last bit.
HighPassSection HighPassSection::for_rate(double fs) {
    // At 250 Hz k is about 0.00201, which gives a = 0.99716, d1 = 1.99431 and d2 = -0.99433,
    // rounded. Both d values already carry the feedback sign, so step() adds them.
    const double k = std::tan(0.5026548245743669 / fs);  // pi * 0.16 Hz
    const double r = 0.7071067811865476;
    const double h = (k + k) * r;
    const double k2 = k * k;
    const double s = (k2 + h) + 1;
    HighPassSection section;
    section.a = 1 / s;
    section.d1 = ((1 - k2) + (1 - k2)) / s;
    section.d2 = -((k2 - h) + 1) / s;
    return section;
}

EdfRecorder::EdfRecorder(std::uint64_t samples_per_record, log::LineLimiter::Clock clock)
    : samples_per_record_(std::max<std::uint64_t>(samples_per_record, 1)),
      lines_(std::move(clock)) {
    // A record lasts one second, so its length doubles as the filter's rate in Hz.
    filters_.fill(HighPassSection::for_rate(static_cast<double>(samples_per_record_)));
}

RecorderStep EdfRecorder::process(const data::EdfSampleBatch& batch) {
    RecorderStep step;
    lines_.flush();
    if (batch.channels.size() != data::EDF_EEG_CHANNELS) {
        if (lines_.admit(log::Level::Warn, kTarget, kChannelCount)) {
            log::warn(kTarget, "Expected {} channels, got {}", data::EDF_EEG_CHANNELS,
                      batch.channels.size());
        }
        return step;
    }
    const std::size_t n = batch.channels[0].size();
    for (const auto& channel : batch.channels) {
        if (channel.size() != n) {
            if (lines_.admit(log::Level::Warn, kTarget, kUnevenChannels))
                log::warn(kTarget, "Dropping EDF batch whose channels differ in length");
            return step;
        }
    }

    for (std::size_t i = 0; i < n; ++i) {
        // A trigger list shorter than the samples reads as 0, which ends a trigger still on. A
        // change from 5 straight to 7 gives trigger_on:0x7 with no trigger_off between.
        const std::int32_t v = i < batch.triggers.size() ? batch.triggers[i] : 0;
        if (v == last_trigger_) continue;
        // total_samples_ still counts earlier batches only: at 250 per record, 500 earlier samples
        // and i = 125 give sample 625, onset 2.5 s.
        const std::uint64_t m = total_samples_ + i;
        const double onset = static_cast<double>(m) / static_cast<double>(samples_per_record_);
        std::string description = v != 0
                                      ? fmt::format("trigger_on:{:#x}", static_cast<std::uint32_t>(v))
                                      : std::string("trigger_off");
        // The limit covers the log line alone; the annotation is added for every change.
        if (lines_.admit(log::Level::Info, kTarget, kTransition)) {
            log::info(kTarget,
                      "EDF stat transition at sample {}: {:#x} -> {:#x} (onset={:.4f}s), "
                      "annotation: {}",
                      m, static_cast<std::uint32_t>(last_trigger_), static_cast<std::uint32_t>(v),
                      onset, description);
        }
        step.annotations.push_back({onset, std::move(description)});
        last_trigger_ = v;
    }
    total_samples_ += n;

    for (std::size_t c = 0; c < data::EDF_EEG_CHANNELS; ++c) {
        auto& section = filters_[c];
        auto& pending = pending_[c];
        for (double x : batch.channels[c]) {
            // Limiting acts on the output, so the filter state carries on from unlimited values.
            const double y = section.step(x);
            // NaN passes through the limit unchanged.
            pending.push_back(y < -EEG_PHYSICAL_MAX  ? -EEG_PHYSICAL_MAX
                              : y > EEG_PHYSICAL_MAX ? EEG_PHYSICAL_MAX
                                                     : y);
        }
    }

    const auto spr = static_cast<std::size_t>(samples_per_record_);
    // Accepted batches lengthen every queue equally, so the first one's length holds for all: 620
    // pending at 250 per record give two records and leave 120.
    const std::size_t records = pending_[0].size() / spr;
    for (std::size_t r = 0; r < records; ++r) {
        EdfRecord record(data::EDF_EEG_CHANNELS);
        for (std::size_t c = 0; c < data::EDF_EEG_CHANNELS; ++c) {
            const auto first = pending_[c].begin() + static_cast<std::ptrdiff_t>(r * spr);
            record[c].assign(first, first + static_cast<std::ptrdiff_t>(spr));
        }
        step.records.push_back(std::move(record));
    }
    // Erased after the loop, because the offsets r * spr count from the uncut front.
    const auto cut = static_cast<std::ptrdiff_t>(records * spr);
    for (auto& pending : pending_)
        pending.erase(pending.begin(), pending.begin() + cut);
    return step;
}

}  // namespace orvia::edf
