/*
 * Builds liblsl outlets and keeps at most one of them in a process-wide cell guarded by its own
 * mutex. `create_lsl_outlet` only builds; `start_lsl_outlet` swaps the result into the cell and
 * `stop_lsl_outlet` empties it. In both, the displaced outlet is destroyed after the lock is
 * released.
 */
#include "lsl/outlet.hpp"

#include "common/leaked.hpp"
#include "common/quiet_thread.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvia::lsl {

LslOutlet::~LslOutlet() {
    if (!running) return;
    // Drops this object's share only: another holder of the shared handle keeps the liblsl outlet
    // alive until it lets go.
    outlet.reset();
    running = false;
    log::info(log::target::lsl, "LSL outlet stopped");
}

Result<std::unique_ptr<LslOutlet>> create_lsl_outlet(const LslSettings& settings) {
    const auto& lib = liblsl();
    if (!lib) return Error{lib.error().message};
    if (settings.channel_count <= 0) {
        return Error{fmt::format("invalid channel count {}", settings.channel_count)};
    }
    // liblsl starts threads behind the outlet: they are this process's, and quiet.
    fork::note_threads_started();
    // Must be in place before `create_outlet`: a new thread inherits the signal mask of the thread
    // that starts it.
    AsyncSignalsBlocked blocked;
    lsl_streaminfo info = lib->create_streaminfo(
        settings.stream_name.c_str(), settings.stream_type.c_str(), settings.channel_count,
        settings.sample_rate, cft_float32, settings.source_id.c_str());
    if (info == nullptr) return Error{"lsl_create_streaminfo failed"};
    lsl_outlet raw = lib->create_outlet(info, 0, 360);
    lib->destroy_streaminfo(info);  // the outlet keeps its own copy
    if (raw == nullptr) return Error{"lsl_create_outlet failed"};
    auto outlet = std::make_unique<LslOutlet>();
    outlet->settings = settings;
    outlet->outlet = std::make_shared<OutletHandle>(*lib, raw, settings.channel_count);
    outlet->running = true;
    return outlet;
}

LslOutletCell& LSL_OUTLET() {
    static auto& cell = leaked<LslOutletCell>();
    return cell;
}

bool lsl_outlet_held() {
    auto& cell = LSL_OUTLET();
    std::lock_guard lock(cell.mutex);
    return cell.outlet != nullptr;
}

Status start_lsl_outlet(const LslSettings& settings) {
    // Made before the cell is touched, so a failure leaves the outlet held so far running.
    auto made = create_lsl_outlet(settings);
    if (!made) return Error{made.error().message};
    std::unique_ptr<LslOutlet> previous;
    {
        auto& cell = LSL_OUTLET();
        std::lock_guard lock(cell.mutex);
        previous = std::exchange(cell.outlet, std::move(*made));
    }
    return {};  // `previous` is stopped here, outside the lock
}

void stop_lsl_outlet() {
    std::unique_ptr<LslOutlet> previous;
    {
        auto& cell = LSL_OUTLET();
        std::lock_guard lock(cell.mutex);
        // The move leaves the cell null, so a second stop finds nothing to do.
        previous = std::move(cell.outlet);
    }
}

}  // namespace orvia::lsl
