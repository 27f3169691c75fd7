// The firmware-update driver: what one update knows about itself (mode, image size and digests,
// how far the device has read, what was last sent and when, state and progress), published to
// the registered callables, to watch channels and, for the main controller, to the process-wide
// count of running updates that keeps TCP read loops waiting through silences.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/slot.hpp"
#include "dfu/update_claims.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

namespace orvia::dfu {

// The state of one update. No state has the value 2.
enum class DfuState : std::int8_t {
    Success = -2,
    Error = -1,
    Idle = 0,
    Starting = 1,
    Transferring = 3,
    TransferFinished = 4,
    Rebooting = 5,
};
// The state's name, its display text.
std::string_view dfu_state_name(DfuState state);

// Which module is updated: the BLE module over BLE, or the main controller over WiFi.
enum class DfuMode : std::uint8_t { Ble = 0, Mcu = 1 };

struct DfuProgress {
    std::uint64_t total = 0;     // image size in bytes
    std::uint64_t uploaded = 0;  // offset of the device's latest data request
    float pct = 0.0F;
    bool operator==(const DfuProgress&) const = default;
};

// Takes the bytes of one complete frame and returns at once; the transport sends them in a task
// of its own and keeps its failures to itself.
using DfuSink = std::function<void(std::vector<std::uint8_t>)>;

// Lower-case hexadecimal digests of `bytes`.
std::string md5_hex_of(std::span<const std::uint8_t> bytes);
std::string sha256_hex_of(std::span<const std::uint8_t> bytes);

// The process-wide slots of the state and progress callables, empty until set.
using DfuStateCallback = std::function<void(DfuState)>;
using DfuProgressCallback = std::function<void(const DfuProgress&)>;
Slot<DfuStateCallback>& DFU_STATE_CALLBACK();
Slot<DfuProgressCallback>& DFU_PROGRESS_CALLBACK();

// One main-controller update's share of `net::McuDfuInProgress`, the count of running updates
// that keeps TCP read loops waiting through silences: counted at most once (from `Starting` to
// `Rebooting`, `Success` or `Error`), given back on destruction whatever way the update ended.
class McuDfuShare {
  public:
    McuDfuShare() = default;
    McuDfuShare(const McuDfuShare&) = delete;
    McuDfuShare& operator=(const McuDfuShare&) = delete;
    ~McuDfuShare() { hold(false); }
    void hold(bool running);
    bool held() const { return held_; }

  private:
    bool held_ = false;
};

// The termination signal of an update's exchange.
struct DfuStop {};

class DfuManager {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // State `Idle`, progress zeros, nothing prepared or sent. `clock` times the retransmit guard.
    explicit DfuManager(DfuMode mode, Clock clock = &std::chrono::steady_clock::now);
    DfuManager(const DfuManager&) = delete;
    DfuManager& operator=(const DfuManager&) = delete;

    // Records size and digests (in `Ble` mode), resets the transfer fields, reports progress and
    // sets `Starting`.
    void prepare_image(std::span<const std::uint8_t> image);
    // No-op when unchanged; else the running count (`Mcu` mode), the claim on the device (given
    // back at `Success` and `Error`), the state callable, the state channel and a log line, in
    // that order.
    void set_state(DfuState state);
    // Log line, progress callable, progress channel.
    void emit_progress();
    DfuState state() const { return state_rx.borrow(); }
    // Keeps the update's claim on its device until the update ends: `Success`, `Error`,
    // `release_holds()` or the manager's end.
    void hold_claim(UpdateClaim claim) { claim_ = std::move(claim); }
    // Gives back what the update holds while it runs, whatever its state: its share of
    // `McuDfuInProgress` and its claim on its device.
    void release_holds() {
        mcu_share_.hold(false);
        claim_.reset();
    }

    const DfuMode mode;
    std::string md5_hex;     // of the image in `Ble` mode; empty in `Mcu` mode
    std::string sha256_hex;  // of the image in `Ble` mode; empty in `Mcu` mode
    std::uint64_t total = 0;
    std::uint64_t uploaded = 0;
    std::optional<std::uint64_t> last_sent_offset;
    std::optional<std::chrono::steady_clock::time_point> last_sent_at;
    runtime::watch::Sender<DfuState> state_tx;
    runtime::watch::Receiver<DfuState> state_rx;
    runtime::watch::Sender<DfuProgress> progress_tx;
    runtime::watch::Receiver<DfuProgress> progress_rx;
    std::optional<runtime::oneshot::Sender<DfuStop>> stop_tx;
    Clock clock;

  private:
    using StateChannel =
        std::pair<runtime::watch::Sender<DfuState>, runtime::watch::Receiver<DfuState>>;
    using ProgressChannel =
        std::pair<runtime::watch::Sender<DfuProgress>, runtime::watch::Receiver<DfuProgress>>;
    DfuManager(DfuMode mode, Clock clock, StateChannel state, ProgressChannel progress);

    McuDfuShare mcu_share_;
    UpdateClaim claim_;
};

// One update's manager, shared by its flow and its tasks.
using SharedDfuManager = std::shared_ptr<runtime::AsyncMutex<DfuManager>>;

}  // namespace orvia::dfu
