/*
 * Filters sample channels with process-wide tables that hold one filter per channel, in two
 * families. The streaming band sections keep their delay lines between calls, so a channel's
 * samples must arrive in order, and they run under an exclusive lock. The zero-phase section lists
 * are only read: a call copies its channel's list under a shared lock and filters unlocked. The
 * noise type, behind a lock of its own, chooses which mains filters run. `set_env_noise_cfg`
 * redesigns the mains, EEG and impedance tables together. Code that takes several locks takes the
 * noise type's first, then the tables in one fixed order.
 */
#include "dsp/channel_filters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <utility>

#include "common/fork_state.hpp"
#include "common/leaked.hpp"

namespace orvia::dsp {
namespace {

// A process-wide value behind its own lock.
template <class T, class Mutex>
struct Locked {
    // Declared first, so the `{{}, value}` initialisers below give it the empty braces. A mutex
    // can be neither copied nor moved, so a table has to be built in place and passed by
    // reference.
    Mutex mutex;
    T value;
};

// For the streaming tables: filtering itself writes the delay lines, so two calls cannot share
// one.
template <class T>
using Exclusive = Locked<T, std::mutex>;
// For values that filtering only reads: calls on several threads read at once, and a redesign
// locks exclusively.
template <class T>
using Shared = Locked<T, std::shared_mutex>;

// Every channel gets its own copy, which keeps the delay lines of the channels apart.
template <class T>
PerChannel<T> filled(const T& value) {
    PerChannel<T> table;
    table.fill(value);
    return table;
}

// A streaming band with its 250 Hz coefficients as constants: the first use of a table computes
// nothing, and redesigning for 250 Hz restores exactly these values.
template <class Section>
struct StreamingBand {
    // Edges in Hz, also used by `set_env_noise_cfg` for the zero-phase design of the same band.
    double fl, fu;
    Section at_250_hz;
};

// The values stand in the section's member order, `a` and then `d1` to `d4`; the delay line is
// left at its zero defaults.
constexpr StreamingBand<BandPassSection> kEegBand{
    2,
    45,
    {0.16297324553611073, 2.4987127797454463, -2.279096658060669, 1.010219938883916,
     -0.23162256770830622}};
// `d4` equals that of the two mains bands because it depends on the width only, which is 2 Hz in
// all three.
constexpr StreamingBand<BandPassSection> kImpedanceBand{
    30,
    32,
    {0.0006098547187172994, 2.796465747851274, -3.8845937646265196, 2.698786137029781,
     -0.9313816821269025}};
constexpr StreamingBand<BandStopSection> kMains50Band{49,
                                                      51,
                                                      {.a = 0.965080986344734,
                                                       .d1 = 1.214493479318978,
                                                       .d2 = -2.2978033419137995,
                                                       .d3 = 1.1720716293477162,
                                                       .d4 = -0.9313816821269025,
                                                       .r = 1.2364584643335808,
                                                       .s = 2.382207383505539}};
constexpr StreamingBand<BandStopSection> kMains60Band{59,
                                                      61,
                                                      {.a = 0.965080986344734,
                                                       .d1 = 0.2467782611297855,
                                                       .d2 = -1.9441717846913507,
                                                       .d3 = 0.2381583792217435,
                                                       .d4 = -0.9313816821269025,
                                                       .r = 0.25124142285106943,
                                                       .s = 2.0157805631390575}};

// Compared exactly in `design`, so a rate of 250.5 goes through the formulas.
constexpr double kDefaultRate = 250.0;
constexpr std::uint32_t kOrder = 4;
constexpr double kNotchQuality = 30.0;

// Either way the returned section has a zero delay line, so storing it in a table also resets the
// filter.
BandPassSection design(const StreamingBand<BandPassSection>& band, double fs) {
    return fs == kDefaultRate ? band.at_250_hz : design_bandpass_section(fs, band.fl, band.fu);
}

BandStopSection design(const StreamingBand<BandStopSection>& band, double fs) {
    return fs == kDefaultRate ? band.at_250_hz : design_bandstop_section(fs, band.fl, band.fu);
}

// The fixed 250 Hz designs of the section tables are valid by construction.
SosFilterDesign fixed_design(Result<SosFilterDesign> design) {
    // The arguments are constants, so a refusal would be a mistake in this file and not bad input;
    // it stops the process.
    if (!design) std::abort();
    return std::move(*design);
}

// --- The tables. --------------------------------------------------------------------------

Shared<NoiseTypes>& NOISE_TYPE() {
    // Both mains bands are filtered until `set_env_noise_cfg` chooses otherwise.
    static auto& cell = leaked([] { return Shared<NoiseTypes>{{}, NoiseTypes::FIFTY_AND_SIXTY}; });
    return cell;
}

// One mutex covers all channels, so streaming calls on different channels of this table take
// turns.
Exclusive<PerChannel<BandPassSection>>& EEG_BANDPASS_FILTERS() {
    static auto& table = leaked([] {
        return Exclusive<PerChannel<BandPassSection>>{{}, filled(kEegBand.at_250_hz)};
    });
    return table;
}

Exclusive<PerChannel<BandPassSection>>& IMPEDANCE_BANDPASS_FILTERS() {
    static auto& table = leaked([] {
        return Exclusive<PerChannel<BandPassSection>>{{}, filled(kImpedanceBand.at_250_hz)};
    });
    return table;
}

// Kept apart from the 60 Hz table because `FIFTY_AND_SIXTY` runs a channel through both, each with
// its own delay line.
Exclusive<PerChannel<BandStopSection>>& MAINS50_BANDSTOP_FILTERS() {
    static auto& table = leaked([] {
        return Exclusive<PerChannel<BandStopSection>>{{}, filled(kMains50Band.at_250_hz)};
    });
    return table;
}

Exclusive<PerChannel<BandStopSection>>& MAINS60_BANDSTOP_FILTERS() {
    static auto& table = leaked([] {
        return Exclusive<PerChannel<BandStopSection>>{{}, filled(kMains60Band.at_250_hz)};
    });
    return table;
}

using SosBank = Shared<PerChannel<SosFilterDesign>>;

// The section tables run zero-phase.
enum class Bank {
    NOTCH50_FILTERS,
    NOTCH60_FILTERS,
    SOS_MAINS50_BANDSTOP,
    SOS_MAINS60_BANDSTOP,
    SOS_EEG_BANDPASS,
    SOS_IMPEDANCE_BANDPASS,
    SOS_LOWPASS,
    SOS_HIGHPASS,
    SOS_ALPHA_BANDPASS,
    SOS_BANDSTOP,  // never redesigned
};

// What each section table holds for every channel until it is redesigned.
SosFilterDesign design_at_250_hz(Bank bank) {
    switch (bank) {
        case Bank::NOTCH50_FILTERS:
            return notch_coefficients(50, kDefaultRate, kNotchQuality);
        case Bank::NOTCH60_FILTERS:
            return notch_coefficients(60, kDefaultRate, kNotchQuality);
        case Bank::SOS_MAINS50_BANDSTOP:
        // Starts with the same 49 to 51 design as the mains table, but in a table of its own that
        // `set_env_noise_cfg` does not touch.
        case Bank::SOS_BANDSTOP:
            return fixed_design(design_bandstop_sos(kOrder, kDefaultRate, 49, 51));
        case Bank::SOS_MAINS60_BANDSTOP:
            return fixed_design(design_bandstop_sos(kOrder, kDefaultRate, 59, 61));
        case Bank::SOS_EEG_BANDPASS:
            return fixed_design(design_bandpass_sos(kOrder, kDefaultRate, 2, 45));
        case Bank::SOS_IMPEDANCE_BANDPASS:
            return fixed_design(design_bandpass_sos(kOrder, kDefaultRate, 30, 32));
        case Bank::SOS_LOWPASS:
            return fixed_design(design_lowpass_sos(kOrder, kDefaultRate, 30));
        case Bank::SOS_HIGHPASS:
            return fixed_design(design_highpass_sos(kOrder, kDefaultRate, 1));
        case Bank::SOS_ALPHA_BANDPASS:
            return fixed_design(design_bandpass_sos(kOrder, kDefaultRate, 8, 13));
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn about a bank without a design.
    std::abort();
}

// Each section table, created on its first use.
template <Bank bank>
SosBank& sos_bank() {
    // Each bank is an instantiation with its own static, so its design is computed once and then
    // copied to all channels.
    static auto& table = leaked([] { return SosBank{{}, filled(design_at_250_hz(bank))}; });
    return table;
}

SosBank& sos_table(SosTable table) {
    // In the order of `SosTable`.
    constexpr SosBank& (*kTables[])() = {
        sos_bank<Bank::SOS_LOWPASS>,        sos_bank<Bank::SOS_HIGHPASS>,
        sos_bank<Bank::SOS_ALPHA_BANDPASS>, sos_bank<Bank::SOS_BANDSTOP>,
        sos_bank<Bank::SOS_EEG_BANDPASS>,   sos_bank<Bank::SOS_IMPEDANCE_BANDPASS>};
    // The value is used as an index without a check, so a new `SosTable` value needs its entry
    // above at the same position.
    return kTables[static_cast<std::size_t>(table)]();
}

// Every table's lock, in the lock order (that of `set_env_noise_cfg`, then the tables it leaves
// alone), held across every fork: a forked child filters with tables that a thread of its parent
// (the lead-off path, a filtering call without the interpreter lock) may have been using.
struct EveryTable {
    // Calling the accessors also creates the tables, which the initialiser below relies on. A new
    // table needs a line here, at the place where callers holding several locks take it.
    template <class F>
    static void each(F f) {
        // First, as in every function that holds it together with a table's lock: a thread that
        // took a table before it could deadlock with `set_env_noise_cfg`.
        f(NOISE_TYPE().mutex);
        f(sos_bank<Bank::NOTCH50_FILTERS>().mutex);
        f(sos_bank<Bank::NOTCH60_FILTERS>().mutex);
        f(MAINS50_BANDSTOP_FILTERS().mutex);
        f(MAINS60_BANDSTOP_FILTERS().mutex);
        f(sos_bank<Bank::SOS_MAINS50_BANDSTOP>().mutex);
        f(sos_bank<Bank::SOS_MAINS60_BANDSTOP>().mutex);
        f(EEG_BANDPASS_FILTERS().mutex);
        f(IMPEDANCE_BANDPASS_FILTERS().mutex);
        f(sos_bank<Bank::SOS_EEG_BANDPASS>().mutex);
        f(sos_bank<Bank::SOS_IMPEDANCE_BANDPASS>().mutex);
        f(sos_bank<Bank::SOS_LOWPASS>().mutex);
        f(sos_bank<Bank::SOS_HIGHPASS>().mutex);
        f(sos_bank<Bank::SOS_ALPHA_BANDPASS>().mutex);
        f(sos_bank<Bank::SOS_BANDSTOP>().mutex);
    }
    void lock() { each([](auto& mutex) { mutex.lock(); }); }
    // The order does not matter here, since unlocking never waits.
    void unlock() { each([](auto& mutex) { mutex.unlock(); }); }
    void release_in_child() { each([](auto& mutex) { fork::release_in_child(mutex); }); }
};

// The object is empty: the locks live in the tables, so any instance stands for the same set.
EveryTable every_table() {
    return {};
}

// Every table is made now, with its 250 Hz design, so that none is half made at a fork.
[[maybe_unused]] const bool tables_held_across_forks =
    (EveryTable::each([](auto&) {}),
     fork::hold_across_forks<&every_table>(fork::Guard::filter_tables));

// --- Helpers. -----------------------------------------------------------------------------

Status check_channel(std::size_t channel) {
    // `kChannelCount` itself is already refused; the last valid index is one less, as the message
    // says.
    if (channel < kChannelCount) return {};
    return Error{
        fmt::format("channel index {} is out of range (0 to {})", channel, kChannelCount - 1)};
}

// Locks a table at once, or (`wait` false) not at all when another thread holds it.
template <class Mutex>
std::unique_lock<Mutex> lock_table(Mutex& mutex, bool wait) {
    // After a try the caller must test `owns_lock`. The standard lets a try fail even when the
    // mutex is free, so a failure means no more than "not now".
    return wait ? std::unique_lock(mutex) : std::unique_lock(mutex, std::try_to_lock);
}

// Runs the channel's sections of the tables in cascade, each output handed to `out`; nothing
// when `wait` is false and a table is held elsewhere.
template <class Out, class... Section>
std::optional<Status> run_streaming(bool wait, std::span<const double> samples, std::size_t channel,
                                    Out&& out, Exclusive<PerChannel<Section>>&... tables) {
    // Braces evaluate their elements from left to right, so the 50 Hz table is locked before the
    // 60 Hz one, in the common lock order; parentheses would leave that order open.
    std::tuple locks{lock_table(tables.mutex, wait)...};
    const bool locked = std::apply([](const auto&... l) { return (l.owns_lock() && ...); }, locks);
    // Locks already obtained are released as `locks` is destroyed, so one table of a pair is not
    // kept while the other is busy.
    if (!locked) return std::nullopt;
    // Checked after locking: with `wait` false, a busy table gives the empty optional even for a
    // bad channel.
    if (Status status = check_channel(channel); !status) return status;
    // The sections are written back after the last sample, so the next call on this channel
    // continues where this one stopped. An exception from `out` leaves them as they were before
    // the call.
    run_each(samples, out, tables.value[channel]...);
    return Status{};
}

// The mains band-stops chosen by the noise type (50 Hz before 60 Hz), under the noise type's
// read lock.
template <class Out>
std::optional<Status> run_mains_bandstops(bool wait, std::span<const double> samples,
                                          std::size_t channel, Out&& out) {
    auto& noise = NOISE_TYPE();
    // Built unlocked so that both branches below can lock the same object, which then releases the
    // lock on every return.
    std::shared_lock noise_lock(noise.mutex, std::defer_lock);
    if (wait) {
        noise_lock.lock();
    } else if (!noise_lock.try_lock()) {
        return std::nullopt;
    }
    switch (noise.value) {
        case NoiseTypes::FIFTY:
            return run_streaming(wait, samples, channel, out, MAINS50_BANDSTOP_FILTERS());
        case NoiseTypes::SIXTY:
            return run_streaming(wait, samples, channel, out, MAINS60_BANDSTOP_FILTERS());
        case NoiseTypes::FIFTY_AND_SIXTY:
            // Each sample passes the 50 Hz section and then the 60 Hz one before the next sample
            // is read.
            return run_streaming(wait, samples, channel, out, MAINS50_BANDSTOP_FILTERS(),
                                 MAINS60_BANDSTOP_FILTERS());
    }
    std::abort();
}

// The channel's section lists of the tables chosen by the noise type (50 Hz first), copied under
// their read locks so that filtering runs unlocked on one consistent set of designs.
Result<std::vector<SosFilterDesign>> mains_designs(SosBank& table50, SosBank& table60,
                                                   std::size_t channel) {
    auto& noise = NOISE_TYPE();
    std::shared_lock noise_lock(noise.mutex);
    std::vector<SosBank*> tables;
    // `FIFTY_AND_SIXTY` passes both tests and takes both tables; `FIFTY` passes only the first and
    // `SIXTY` only the second.
    if (noise.value != NoiseTypes::SIXTY) tables.push_back(&table50);
    if (noise.value != NoiseTypes::FIFTY) tables.push_back(&table60);
    std::vector<SosFilterDesign> designs;
    // All chosen tables are locked before the first copy is made, 50 Hz first to keep the lock
    // order.
    std::vector<std::shared_lock<std::shared_mutex>> locks;
    for (SosBank* table : tables)
        locks.emplace_back(table->mutex);
    if (Status status = check_channel(channel); !status) return status.error();
    for (SosBank* table : tables)
        designs.push_back(table->value[channel]);
    return designs;
}

// Each design filters the whole output of the one before. The first failure returns its error and
// drops the partial result; with no designs the samples come back unchanged.
Result<std::vector<double>> run_zero_phase_chain(const std::vector<SosFilterDesign>& designs,
                                                 std::span<const double> samples) {
    std::vector<double> data(samples.begin(), samples.end());
    for (const SosFilterDesign& design : designs) {
        auto filtered = zero_phase_filter(design, data);
        if (!filtered) return filtered.error();
        data = std::move(*filtered);
    }
    return data;
}

}  // namespace

Status apply_eeg_filter(std::span<double> samples, std::size_t channel) {
    // The dereference needs no test: with `wait` true the lock blocks until it is held, so the
    // optional is always filled. Writing in place works because `run_each` reads sample i before
    // it hands over output i. A bad channel leaves the samples untouched.
    return *run_streaming(true, samples, channel, in_place(samples), EEG_BANDPASS_FILTERS());
}

Status apply_impendance_filter(std::span<double> samples, std::size_t channel) {
    return *run_streaming(true, samples, channel, in_place(samples), IMPEDANCE_BANDPASS_FILTERS());
}

Status remove_env_noise(std::span<double> samples, std::size_t channel) {
    // Always filled as well, since both the noise lock and the table locks are waited for.
    return *run_mains_bandstops(true, samples, channel, in_place(samples));
}

// For callers that must not block on a table. After an empty result the channel's state has not
// moved, so the same samples can be handed in again.
std::optional<Status> try_apply_eeg_filter(std::span<const double> samples, std::size_t channel,
                                           SampleSink out) {
    return run_streaming(false, samples, channel, out, EEG_BANDPASS_FILTERS());
}

std::optional<Status> try_apply_impendance_filter(std::span<const double> samples,
                                                  std::size_t channel, SampleSink out) {
    return run_streaming(false, samples, channel, out, IMPEDANCE_BANDPASS_FILTERS());
}

// Also empty while the noise type is being changed, or when just one of two needed tables is busy;
// neither band has run in that case.
std::optional<Status> try_remove_env_noise(std::span<const double> samples, std::size_t channel,
                                           SampleSink out) {
    return run_mains_bandstops(false, samples, channel, out);
}

// The section belongs to the caller, so no table or lock is involved, and its delay line carries
// over to the next call with the same section.
std::vector<double> apply_channel_filter(BandStopSection& section, std::span<const float> samples) {
    std::vector<double> values(samples.begin(), samples.end());
    run_in_place(section, values);
    return values;
}

Result<std::vector<double>> filter_impedance_channel(std::span<const float> samples,
                                                     std::size_t channel) {
    std::vector<double> values(samples.begin(), samples.end());
    // Mains noise is removed first, then the band-pass runs on the result. Each stage takes its
    // own locks, so other calls can run between the two, and each advances its own state for the
    // channel: every block must be passed once and in order.
    if (Status status = remove_env_noise(values, channel); !status) return status.error();
    if (Status status = apply_impendance_filter(values, channel); !status) return status.error();
    return values;
}

// No table is changed, so unlike `remove_env_noise` the result does not depend on the samples of
// earlier calls. The noise type picks one notch design or both.
Result<std::vector<double>> remove_env_noise_notch(std::span<const double> samples,
                                                   std::size_t channel) {
    auto designs = mains_designs(sos_bank<Bank::NOTCH50_FILTERS>(),
                                 sos_bank<Bank::NOTCH60_FILTERS>(), channel);
    if (!designs) return designs.error();
    return run_zero_phase_chain(*designs, samples);
}

// Takes the same path as the notch variant, with the band-stop section lists in place of the
// notches.
Result<std::vector<double>> remove_env_noise_sosfiltfilt(std::span<const double> samples,
                                                         std::size_t channel) {
    auto designs = mains_designs(sos_bank<Bank::SOS_MAINS50_BANDSTOP>(),
                                 sos_bank<Bank::SOS_MAINS60_BANDSTOP>(), channel);
    if (!designs) return designs.error();
    return run_zero_phase_chain(*designs, samples);
}

Result<std::vector<double>> apply_sos_table(SosTable which, std::span<const double> samples,
                                            std::size_t channel) {
    SosBank& table = sos_table(which);
    // Declared outside the block so that the copy outlives the lock: filtering a long signal does
    // not hold up a redesign.
    SosFilterDesign design;
    {
        std::shared_lock lock(table.mutex);
        if (Status status = check_channel(channel); !status) return status.error();
        design = table.value[channel];
    }
    return zero_phase_filter(design, samples);
}

// The low-pass, high-pass, alpha and `SOS_BANDSTOP` tables are left out and keep their 250 Hz
// designs whatever `fs` is.
Status set_env_noise_cfg(NoiseTypes noise_type, double fs) {
    // Every design first, so that a refused rate changes nothing.
    auto sos_mains50 = design_bandstop_sos(kOrder, fs, kMains50Band.fl, kMains50Band.fu);
    if (!sos_mains50) return sos_mains50.error();
    auto sos_mains60 = design_bandstop_sos(kOrder, fs, kMains60Band.fl, kMains60Band.fu);
    if (!sos_mains60) return sos_mains60.error();
    auto sos_eeg = design_bandpass_sos(kOrder, fs, kEegBand.fl, kEegBand.fu);
    if (!sos_eeg) return sos_eeg.error();
    auto sos_impedance = design_bandpass_sos(kOrder, fs, kImpedanceBand.fl, kImpedanceBand.fu);
    if (!sos_impedance) return sos_impedance.error();
    // The notch designs return no error, so there is nothing to check; made here, they add nothing
    // to the time the locks are held.
    const SosFilterDesign notch50 = notch_coefficients(50, fs, kNotchQuality);
    const SosFilterDesign notch60 = notch_coefficients(60, fs, kNotchQuality);

    auto& noise = NOISE_TYPE();
    auto& notch50_table = sos_bank<Bank::NOTCH50_FILTERS>();
    auto& notch60_table = sos_bank<Bank::NOTCH60_FILTERS>();
    auto& mains50 = MAINS50_BANDSTOP_FILTERS();
    auto& mains60 = MAINS60_BANDSTOP_FILTERS();
    auto& sos_mains50_table = sos_bank<Bank::SOS_MAINS50_BANDSTOP>();
    auto& sos_mains60_table = sos_bank<Bank::SOS_MAINS60_BANDSTOP>();
    auto& eeg = EEG_BANDPASS_FILTERS();
    auto& impedance = IMPEDANCE_BANDPASS_FILTERS();
    auto& sos_eeg_table = sos_bank<Bank::SOS_EEG_BANDPASS>();
    auto& sos_impedance_table = sos_bank<Bank::SOS_IMPEDANCE_BANDPASS>();
    // Taken in this order and held until every table is redesigned, so that a filtering call
    // sees all old or all new designs.
    std::unique_lock l1(noise.mutex);
    // Each of these locks waits for the calls using that table to finish. While they are held, the
    // `try_` filters return an empty optional.
    std::unique_lock l2(notch50_table.mutex);
    std::unique_lock l3(notch60_table.mutex);
    std::unique_lock l4(mains50.mutex);
    std::unique_lock l5(mains60.mutex);
    std::unique_lock l6(sos_mains50_table.mutex);
    std::unique_lock l7(sos_mains60_table.mutex);
    std::unique_lock l8(eeg.mutex);
    std::unique_lock l9(impedance.mutex);
    std::unique_lock l10(sos_eeg_table.mutex);
    std::unique_lock l11(sos_impedance_table.mutex);

    // No refusal can return from here on, so a rate is applied to all of these tables or to none.
    noise.value = noise_type;
    notch50_table.value.fill(notch50);
    notch60_table.value.fill(notch60);
    // `fill` replaces whole sections, delay lines included: every channel's streaming filter
    // starts again from zero state, even when `fs` has not changed.
    mains50.value.fill(design(kMains50Band, fs));
    mains60.value.fill(design(kMains60Band, fs));
    sos_mains50_table.value.fill(*sos_mains50);
    sos_mains60_table.value.fill(*sos_mains60);
    eeg.value.fill(design(kEegBand, fs));
    sos_eeg_table.value.fill(*sos_eeg);
    impedance.value.fill(design(kImpedanceBand, fs));
    sos_impedance_table.value.fill(*sos_impedance);
    return {};
}

// Copies every table whole, so the streaming sections come with their current delay lines.
ChannelFilterSnapshot snapshot_channel_filters() {
    ChannelFilterSnapshot copy;
    auto& noise = NOISE_TYPE();
    // Held to the end: a redesign needs this lock exclusively, so all tables in the copy belong to
    // one configuration. Filtering calls are not kept out, so the delay lines of different tables
    // may come from different moments.
    std::shared_lock l1(noise.mutex);
    copy.noise_type = noise.value;
    // Locks one table at a time and only for its copy; the shared lock lets zero-phase calls read
    // the same table meanwhile.
    auto read_shared = [](SosBank& table, PerChannel<SosFilterDesign>& out) {
        std::shared_lock lock(table.mutex);
        out = table.value;
    };
    // The streaming tables have a plain mutex, so a filter using this table waits while it is
    // copied.
    auto read_exclusive = [](auto& table, auto& out) {
        std::lock_guard lock(table.mutex);
        out = table.value;
    };
    read_shared(sos_bank<Bank::NOTCH50_FILTERS>(), copy.notch50);
    read_shared(sos_bank<Bank::NOTCH60_FILTERS>(), copy.notch60);
    read_exclusive(MAINS50_BANDSTOP_FILTERS(), copy.mains50_bandstop);
    read_exclusive(MAINS60_BANDSTOP_FILTERS(), copy.mains60_bandstop);
    read_shared(sos_bank<Bank::SOS_MAINS50_BANDSTOP>(), copy.sos_mains50_bandstop);
    read_shared(sos_bank<Bank::SOS_MAINS60_BANDSTOP>(), copy.sos_mains60_bandstop);
    read_exclusive(EEG_BANDPASS_FILTERS(), copy.eeg_bandpass);
    read_exclusive(IMPEDANCE_BANDPASS_FILTERS(), copy.impedance_bandpass);
    read_shared(sos_bank<Bank::SOS_EEG_BANDPASS>(), copy.sos_eeg_bandpass);
    read_shared(sos_bank<Bank::SOS_IMPEDANCE_BANDPASS>(), copy.sos_impedance_bandpass);
    read_shared(sos_bank<Bank::SOS_LOWPASS>(), copy.sos_lowpass);
    read_shared(sos_bank<Bank::SOS_HIGHPASS>(), copy.sos_highpass);
    read_shared(sos_bank<Bank::SOS_ALPHA_BANDPASS>(), copy.sos_alpha_bandpass);
    read_shared(sos_bank<Bank::SOS_BANDSTOP>(), copy.sos_bandstop);
    return copy;
}

}  // namespace orvia::dsp
