/*
 * Measures electrode impedance chip by chip from the samples received during a lead-off check.
 * `begin_leadoff_check` resets the shared state to chip 1; `process_leadoff_data` then gathers the
 * current chip's samples in its window. A full window is converted, filtered and reduced to one
 * kilo-ohm figure per channel, which goes into the 32-value table and on to the impedance
 * callable. In loop mode the check then moves to the next chip and calls the switch callback. The
 * state lives in process-wide cells with a lock each; where a window's lock and a cell's are held
 * together, the window's is taken first.
 */
#include "data/leadoff.hpp"

#include <cmath>

#include "common/leaked.hpp"
#include "common/slot.hpp"
#include "data/afe.hpp"
#include "data/callbacks.hpp"
#include "data/config.hpp"
#include "data/eeg_samples.hpp"
#include "dsp/channel_filters.hpp"
#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvia::data {
namespace {

constexpr std::string_view kTarget = log::target::data;
constexpr std::uint32_t kLeadOffGainIndex = 1;  // lead-off blocks convert at gain 1
constexpr std::size_t kProgressStep = 50;

// The kinds of the lines that come with every few messages (a window filling) or every window:
// limited with the feeding stream's lines (`log::admit_here`).
constexpr std::string_view kProgress = "ChipN, len: N";
constexpr std::string_view kWindowTaken = "ChipN, offset:N, len: N, seqNum from N to N";
constexpr std::string_view kImpedance = "run_impedance_callback";
constexpr std::string_view kNextChip = "run_next_leadoff_check";

ORVIA_DEFINE_SLOT(LeadOffSwitchCallback, LEADOFF_SWITCH_SLOT)

std::uint8_t message_chip(const proto::EegData& data) {
    // Just the low byte counts, and values above 4 become 0: 0x103 gives 3, 7 gives 0. The current
    // chip runs from 1 to 4, so a message mapped to 0 matches no chip and is dropped by
    // `process_leadoff_data`.
    const auto low =
        static_cast<std::uint8_t>(static_cast<std::uint32_t>(data.lead_off_chip) & 0xFF);
    return low < 5 ? low : 0;
}

LeadOffWindow& window_of(std::uint8_t chip) {
    // Needs a chip from 1 to 4: chip 0 has no window and would index outside the array.
    return LEADOFF_CHIP_BUFFERS()[chip - 1];
}

std::size_t chip_offset(std::uint8_t chip) {
    // Chip 3 gives (3 - 1) * 8 = 16, so its channels are 16 to 23 of the 32.
    return chip == 0 ? 0 : (chip - 1) * LEADOFF_CHANNELS_PER_CHIP;
}

// Per-channel samples of the chip's eight channels; records whose block does not convert are
// left out.
std::array<std::vector<float>, LEADOFF_CHANNELS_PER_CHIP> chip_channels(
    const std::vector<LeadOffRecord>& records, std::size_t base) {
    // A refused record is missing from all eight lists alike, so they stay equally long but can be
    // shorter than the window.
    std::array<std::vector<float>, LEADOFF_CHANNELS_PER_CHIP> channels;
    for (auto& c : channels)
        c.reserve(records.size());
    std::array<float, AFE_CHANNELS> values;
    for (const auto& record : records) {
        if (!convert_afe_block_into(record.data, kLeadOffGainIndex, values)) {
            (void)convert_afe_block(record.data, kLeadOffGainIndex);  // logs the refusal
            continue;
        }
        for (std::size_t k = 0; k < LEADOFF_CHANNELS_PER_CHIP; ++k) {
            channels[k].push_back(values[base + k]);
        }
    }
    return channels;
}

// Impedance in kilo-ohms of one channel's window: mains removal and the 30-32 Hz band with the
// channel's streaming filters, then the RMS at the injected current, less 10 kilo-ohms.
float channel_impedance(std::size_t channel, const std::vector<float>& samples,
                        std::uint8_t current) {
    // The filters go by the channel number across all chips, so the first channel of chip 2 is
    // passed as 8, not 0.
    auto filtered = dsp::filter_impedance_channel(samples, channel);
    if (!filtered) return 0.0f;  // channel is always 0..31 here
    const std::vector<double>& values = *filtered;
    double sum = 0;
    for (double v : values)
        sum += v * v;
    // An empty list, as when no block converted, counts as an RMS of 0 instead of dividing by
    // zero.
    const double rms = values.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(values.size()));
    return impedance_kohm(rms, current);
}

std::string first_eight_values(const std::array<float, 32>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i) out += ", ";
        out += fmt::format("\"{:.2f}\"", values[i]);
    }
    return out + "]";
}

}  // namespace

RwCell<bool>& LEADOFF_LOOP_CHECK() {
    static auto& cell = leaked([] { return RwCell<bool>{{}, false}; });
    return cell;
}
// How many more times `process_leadoff_data` may discard samples held from before a restart of the
// sample counter; at 0 that check is off.
RwCell<std::size_t>& LEADOFF_SETTLE_COUNTER() {
    static auto& cell = leaked([] { return RwCell<std::size_t>{{}, 1}; });
    return cell;
}
RwCell<std::uint8_t>& LEADOFF_CURRENT_CHIP() {
    static auto& cell = leaked([] { return RwCell<std::uint8_t>{{}, 1}; });
    return cell;
}
RwCell<std::uint8_t>& LEADOFF_FREQ() {
    static auto& cell = leaked([] { return RwCell<std::uint8_t>{{}, 3}; });
    return cell;
}
RwCell<std::uint8_t>& LEADOFF_CURRENT() {
    static auto& cell = leaked([] { return RwCell<std::uint8_t>{{}, 1}; });
    return cell;
}

ImpedanceValues& IMPEDANCE_VALUES() {
    static auto& cell = leaked<ImpedanceValues>();
    return cell;
}

std::array<LeadOffWindow, LEADOFF_CHIPS>& LEADOFF_CHIP_BUFFERS() {
    static auto& windows = leaked<std::array<LeadOffWindow, LEADOFF_CHIPS>>();
    return windows;
}

// Codes 0, 1 and those above 4 share the default, so the divisor in `impedance_kohm` is never
// zero.
double leadoff_current_microamps(std::uint8_t current) {
    switch (current) {
        case 2:
            return 0.024;
        case 3:
            return 6.0;
        case 4:
            return 24.0;
        default:
            return 0.006;
    }
}

float impedance_kohm(double rms, std::uint8_t current) {
    // The square root of 2 turns the RMS of a sine into its peak; microvolts over microamps give
    // ohms, and the division by 1000 gives kilo-ohms. An RMS of 100 at 0.006 gives 23.57 - 10 =
    // 13.57. The result is not clamped: an RMS of 0 gives -10.
    return static_cast<float>(rms * 1.4142135623730951 / leadoff_current_microamps(current) / 1000 -
                              10);
}

std::string_view leadoff_chip_name(std::uint8_t chip) {
    static constexpr std::string_view kNames[] = {"None", "Chip1", "Chip2", "Chip3", "Chip4"};
    return chip < 5 ? kNames[chip] : kNames[0];
}

namespace {

// The four windows held together, always taken in chip order (and released in reverse).
class AllWindowsLocked {
  public:
    explicit AllWindowsLocked(std::array<LeadOffWindow, LEADOFF_CHIPS>& windows)
        : chip1_(windows[0].mutex), chip2_(windows[1].mutex), chip3_(windows[2].mutex),
          chip4_(windows[3].mutex) {}

  private:
    // Members are constructed in the order declared here, whatever the initializer list says, so
    // this declaration fixes the lock order.
    std::lock_guard<std::mutex> chip1_, chip2_, chip3_, chip4_;
};

}  // namespace

void begin_leadoff_check(bool loop_check, std::uint8_t freq, std::uint8_t current) {
    // The windows are locked first: the feeding thread reads and writes the settle counter while
    // it holds a window, so taking a window after the counter could deadlock.
    auto& windows = LEADOFF_CHIP_BUFFERS();
    AllWindowsLocked windows_lock(windows);
    std::lock_guard loop_lock(LEADOFF_LOOP_CHECK().mutex);
    std::lock_guard settle_lock(LEADOFF_SETTLE_COUNTER().mutex);
    std::lock_guard chip_lock(LEADOFF_CURRENT_CHIP().mutex);
    std::lock_guard freq_lock(LEADOFF_FREQ().mutex);
    std::lock_guard current_lock(LEADOFF_CURRENT().mutex);
    LEADOFF_LOOP_CHECK().value = loop_check;
    LEADOFF_SETTLE_COUNTER().value = 1;
    LEADOFF_CURRENT_CHIP().value = 1;
    LEADOFF_FREQ().value = freq;
    LEADOFF_CURRENT().value = current;
    // Zeroed so that chips not yet measured in this check show 0 in the table, not figures of an
    // earlier check.
    std::lock_guard values_lock(IMPEDANCE_VALUES().mutex);
    IMPEDANCE_VALUES().values.fill(0.0f);
    for (auto& window : windows)
        window.records.clear();
}

void clear_leadoff_windows() {
    auto& windows = LEADOFF_CHIP_BUFFERS();
    // Just the waiting samples go; the current chip, the settle counter and the measured values
    // stay as they are.
    AllWindowsLocked windows_lock(windows);
    for (auto& window : windows)
        window.records.clear();
}

void set_leadoff_switch_callback(LeadOffSwitchCallback callback) {
    LEADOFF_SWITCH_SLOT().set(std::move(callback));
}

// The window is measured without any lead-off lock held while Python runs: records are taken
// out under the window's lock, values are computed and copied under their own lock, and the
// impedance callable and the switch callback are called after every lead-off lock is released.
void process_leadoff_data(const proto::EegData& data) {
    const std::uint8_t chip = message_chip(data);
    // Ignores samples of a chip other than the one being measured, such as those still arriving
    // after the check has moved on.
    if (chip != LEADOFF_CURRENT_CHIP().get()) return;

    const std::size_t n = IMP_WIN_LEN().get();
    std::vector<LeadOffRecord> records;
    std::size_t waiting = 0;
    {
        auto& window = window_of(chip);
        std::lock_guard lock(window.mutex);
        const std::size_t settle = LEADOFF_SETTLE_COUNTER().get();
        // A held sample numbered above the new one means that the counter restarted, so what is
        // held predates the restart. With 900 and 901 waiting and 3 arriving, both are dropped and
        // the settle counter goes from 1 to 0, so this happens once per chip. It is tested before
        // the new samples are appended, which therefore stay.
        if (data.sample_1 && settle != 0 && window.records.size() == 2 &&
            window.records.front().seq > data.sample_1->timestamp) {
            LEADOFF_SETTLE_COUNTER().set(settle - 1);
            window.records.clear();
        }
        for_each_eeg_sample(data, [&](const proto::EegSample& sample) {
            window.records.push_back({sample.data, sample.timestamp, sample.stat});
        });
        if (window.records.size() < n) {
            waiting = window.records.size();
        } else {
            // A message can overshoot the window, and then the newest `n` samples are used: with
            // 252 held and `n` at 250, the first 2 are dropped. The window is emptied afterwards,
            // so successive measurements share no samples.
            const std::size_t drop = window.records.size() - n;
            records.assign(
                std::make_move_iterator(window.records.begin() + static_cast<std::ptrdiff_t>(drop)),
                std::make_move_iterator(window.records.end()));
            window.records.clear();
        }
    }
    if (records.empty()) {
        // The count is taken after a whole message was added, so the line appears when it lands
        // exactly on a multiple of 50: at three samples a message, first at 150.
        if (waiting % kProgressStep == 0 && log::admit_here(log::Level::Info, kTarget, kProgress)) {
            log::info(kTarget, "{}, len: {}", leadoff_chip_name(chip), waiting);
        }
        return;
    }

    const std::uint8_t freq = LEADOFF_FREQ().get();
    const std::uint8_t current = LEADOFF_CURRENT().get();
    const std::size_t base = chip_offset(chip);
    if (log::admit_here(log::Level::Debug, kTarget, kWindowTaken)) {
        log::debug(kTarget, "{}, offset:{}, len: {}, seqNum from {} to {}",
                   leadoff_chip_name(chip), base, n, records.front().seq, records.back().seq);
    }

    const auto channels = chip_channels(records, base);
    std::array<float, 32> measured;
    // Fills the first eight entries of `measured`; the rest stay unset and are not read.
    for (std::size_t k = 0; k < LEADOFF_CHANNELS_PER_CHIP; ++k) {
        measured[k] = channel_impedance(base + k, channels[k], current);
    }
    std::array<float, 32> values;
    {
        auto& cell = IMPEDANCE_VALUES();
        std::lock_guard lock(cell.mutex);
        // Replaces this chip's eight figures and keeps those of the other chips. The whole table
        // is then copied, so that logging and the callable work on a snapshot without the lock.
        std::copy(measured.begin(), measured.begin() + LEADOFF_CHANNELS_PER_CHIP,
                  cell.values.begin() + static_cast<std::ptrdiff_t>(base));
        values = cell.values;
    }

    // Steps through the chips in a ring: 1 to 2, 2 to 3, 3 to 4, and 4 gives (4 & 3) + 1 = 1.
    const std::uint8_t next = static_cast<std::uint8_t>((chip & 3) + 1);
    const bool polling = LEADOFF_LOOP_CHECK().get();
    if (polling) {
        // The state moves on before the switch callback runs, so that samples arriving during the
        // callback are already judged against the next chip. Its window is emptied because it may
        // hold samples from an earlier round. Without loop mode the chip stays, and its next full
        // window is measured again.
        LEADOFF_CURRENT_CHIP().set(next);
        LEADOFF_SETTLE_COUNTER().set(1);
        auto& window = window_of(next);
        std::lock_guard lock(window.mutex);
        window.records.clear();
    }

    if (log::admit_here(log::Level::Info, kTarget, kImpedance))
        log::info(kTarget, "run_impedance_callback, {}", first_eight_values(values));
    if (has_imp_data_callback()) {
        call_imp_data_callback(chip, std::vector<double>(values.begin(), values.end()));
    }

    if (polling) {
        if (log::admit_here(log::Level::Info, kTarget, kNextChip)) {
            log::info(kTarget, "run_next_leadoff_check, lead_off_chip: {}",
                      leadoff_chip_name(next));
        }
        // Called last, after the results were delivered, with the frequency and current read at
        // the start of this measurement.
        LEADOFF_SWITCH_SLOT()(next, freq, current);
    }
}

}  // namespace orvia::data
