// The process-wide LSL outlet that the EEG stream feeds while one is held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "lsl/liblsl.hpp"

namespace orvia::lsl {

// Stream settings of an outlet (the fields of the Python `LslConfig`, which holds the defaults).
struct LslSettings {
    std::string stream_name;
    std::string stream_type;
    std::int32_t channel_count = 0;
    double sample_rate = 0;
    std::string source_id;
};

// One liblsl outlet; destroyed with `lsl_destroy_outlet` when the last holder drops it.
class OutletHandle {
  public:
    OutletHandle(const LibLsl& lib, lsl_outlet outlet, std::int32_t channel_count)
        : lib_(lib), outlet_(outlet), channel_count_(channel_count) {}
    ~OutletHandle() { lib_.destroy_outlet(outlet_); }
    OutletHandle(const OutletHandle&) = delete;
    OutletHandle& operator=(const OutletHandle&) = delete;

    std::int32_t channel_count() const { return channel_count_; }
    // One sample of `channel_count` floats; negative on failure.
    std::int32_t push(const float* values, double timestamp, bool pushthrough) const {
        return lib_.push_sample_ftp(outlet_, values, timestamp, pushthrough ? 1 : 0);
    }

  private:
    const LibLsl& lib_;
    lsl_outlet outlet_;
    std::int32_t channel_count_;
};

struct LslOutlet {
    LslSettings settings;
    std::shared_ptr<OutletHandle> outlet;
    bool running = false;

    LslOutlet() = default;
    LslOutlet(const LslOutlet&) = delete;
    LslOutlet& operator=(const LslOutlet&) = delete;
    // Releases the outlet and logs "LSL outlet stopped" when it was running.
    ~LslOutlet();
};

// A running outlet of 32-bit float channels made from `settings`, or why it cannot be made.
Result<std::unique_ptr<LslOutlet>> create_lsl_outlet(const LslSettings& settings);

struct LslOutletCell {
    std::mutex mutex;
    std::unique_ptr<LslOutlet> outlet;
};
LslOutletCell& LSL_OUTLET();

// Whether an outlet is held, running or not.
bool lsl_outlet_held();

// Makes an outlet from `settings` and stores it, replacing (and stopping) the one held before.
Status start_lsl_outlet(const LslSettings& settings);

// Drops the held outlet, if any.
void stop_lsl_outlet();

}  // namespace orvia::lsl
