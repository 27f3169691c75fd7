/*
 * Hands waiting samples to a polling caller as rows of floats. Both functions copy records while
 * holding the buffer's mutex and build the rows after releasing it, so a writer waits for the copy
 * but not for the conversion.
 */
#include "data/polled_buffers.hpp"

#include <mutex>

#include "data/afe.hpp"
#include "data/config.hpp"
#include "data/eeg_stream.hpp"
#include "data/imu.hpp"

namespace orvia::data {

FloatRows get_eeg_buffer(std::size_t take, bool clean) {
    const std::uint32_t gain = current_eeg_gain();
    std::vector<RawEegRecord> copied;
    {
        auto& buffer = EEG_RAW_BUFFER();
        std::lock_guard lock(buffer.mutex);
        const std::size_t n = buffer.records.size();
        const std::size_t k = (take >= 1 && take <= n) ? take : n;
        copied.reserve(k);
        buffer.records.for_first(k, [&](const RawEegRecord& record) { copied.push_back(record); });
        // Removing under the same lock as the copy keeps a record that arrives in between from
        // being dropped uncopied.
        if (clean) {
            std::vector<RawEegRun> dropped;
            buffer.records.take(k, dropped);
        }
    }
    FloatRows rows;
    rows.reserve(copied.size());
    for (const auto& record : copied) {
        std::vector<float> row{static_cast<float>(record.seq)};
        std::array<float, AFE_CHANNELS> values;
        if (record.convert(gain, values)) row.insert(row.end(), values.begin(), values.end());
        rows.push_back(std::move(row));
    }
    return rows;
}

FloatRows get_imu_buffer(std::size_t take, bool clean) {
    std::vector<ImuRecord> copied;
    {
        auto& buffer = IMU_BUFFER();
        std::lock_guard lock(buffer.mutex);
        const std::size_t n = buffer.records.size();
        // With 100 waiting and `take` 30, `first` is at index 70; `take` 0 copies nothing, yet
        // `clean` still empties the buffer.
        const std::size_t k = std::min(take, n);
        const auto first = buffer.records.begin() + static_cast<std::ptrdiff_t>(n - k);
        copied.assign(first, buffer.records.end());
        if (clean) {
            buffer.records.clear();
        } else {
            // The older n - k records stay, so the next poll can return samples older than these.
            buffer.records.erase(first, buffer.records.end());
        }
    }
    FloatRows rows;
    rows.reserve(copied.size());
    for (const auto& record : copied)
        rows.push_back(imu_row(record));
    return rows;
}

}  // namespace orvia::data
