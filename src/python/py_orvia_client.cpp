// The Python class `OrviaClient`: one headset over WiFi. Its 29 methods stand in one table below;
// what each sends and in which order lives in the device client's core (src/device/).
#include "python/py_orvia_client.hpp"

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "data/imu.hpp"
#include "data/leadoff.hpp"
#include "device/commands.hpp"
#include "device/imu_calibration.hpp"
#include "device/sequences.hpp"
#include "net/tcp_client.hpp"
#include "python/awaitable.hpp"
#include "python/bind.hpp"
#include "python/enums.hpp"
#include "python/py_message_parser.hpp"
#include "python/py_tcp_client.hpp"

namespace orvia::python {
namespace {

using device::command::battery_query;
using device::command::device_info_query;
using device::command::eeg_query;
using device::command::imu_query;
using device::command::imu_start;
using device::command::imu_stop;
using device::command::start;
using device::command::stop;
using net::TcpClient;

// The class name handed to the constructor entry and to every method entry below, so one spelling
// serves them all. The dotted name in `class_OrviaClient` repeats it as a literal and has to be
// changed together with this one.
constexpr const char* kClass = "OrviaClient";

// Builds the two things a client consists of: the TCP client and a lead-off epoch of its own. The
// epoch is held by shared pointer because the chip switch callback and the stop sequences must all
// refer to the same object; a fresh one made for a single call would not tie them together.
OrviaClient make_orvia_client(std::string addr, std::uint16_t port) {
    return OrviaClient{new_tcp_client(addr, port), std::make_shared<device::LeadOffEpoch>()};
}

using SampleRate = EnumArg<PyEnum::EegSampleRate>;
using Gain = EnumArg<PyEnum::EegSignalGain>;
using Source = EnumArg<PyEnum::EegSignalSource>;
using LeadOffFreq = EnumArg<PyEnum::LeadOffFreq>;
using LeadOffCurrent = EnumArg<PyEnum::LeadOffCurrent>;

// Strips the enum wrapper but keeps "left out" apart from "given": None stays nullopt, and is not
// turned into 0 or a default here. With fs given and gain and signal left out, the sequence
// receives {fs's value, nullopt, nullopt} and decides itself what to do about the gaps.
template <class E>
std::optional<std::uint8_t> value_of(const std::optional<E>& arg) {
    if (!arg) return std::nullopt;
    return arg->value;
}

using Offset = std::tuple<float, float, float>;

// () for a sequence without a value of its own.
asio::awaitable<Result<Unit>> as_unit(asio::awaitable<Status> work) {
    // A failure is passed on with its error unchanged; success has nothing to report, so an empty
    // Unit stands in for the value.
    Status done = co_await std::move(work);
    if (!done) co_return done.error();
    co_return Unit{};
}

// Turns the device client's Xyz into a tuple that the binding layer can convert. Three outcomes
// stay distinct: a failure, success without an offset, and success with one. For example, an
// offset {0.5, -1, 2} ends as the tuple (0.5, -1, 2).
asio::awaitable<Result<std::optional<Offset>>> as_offset_tuple(
    asio::awaitable<Result<std::optional<device::Xyz>>> work) {
    auto sent = co_await std::move(work);
    if (!sent) co_return sent.error();
    // `sent` has two layers: the test above asks whether the work failed, this one whether there
    // was an offset at all. Testing only the outer layer would let the double dereference below
    // read an empty optional.
    if (!*sent) co_return std::optional<Offset>();
    const device::Xyz& v = **sent;
    co_return std::optional<Offset>(Offset{v[0], v[1], v[2]});
}

// ---- the connection: the same operations as the TCP client class ------------------------------

Ref start_data_stream(const OrviaClient& self, PyMessageParser& py_parser) {
    // Unwraps the parser from its Python object, since the shared TCP function works on the plain
    // `proto::MessageParser`.
    return start_data_stream_awaitable(self.client, py_parser.parser);
}

Ref disconnect_tcp(const OrviaClient& self) {
    return disconnect_awaitable(self.client);
}

// Returns nothing rather than an awaitable: the disconnect is carried out inside the call, so it
// can also be used where no event loop runs.
void disconnect_tcp_blocking(const OrviaClient& self) {
    disconnect_blocking(self.client);
}

// The caller supplies both the message id and the bytes, and they are handed on as they are. The
// commands further down get their id from `encode_command` instead. `data` is taken by value so
// that it can be moved along without another copy.
Ref send_command(const OrviaClient& self, std::uint32_t msg_id, std::vector<std::uint8_t> data) {
    return send_command_frame(self.client, msg_id, std::move(data));
}

// ---- single frames: id taken and frame built at the call --------------------------------------

Ref send_built(const OrviaClient& self, proto::AppMain command) {
    // Encoding happens here, in the call itself, so message ids follow the order in which Python
    // calls the methods, not the order in which it awaits the results.
    auto encoded = device::encode_command(std::move(command));
    // An encoding failure is an internal fault, not a device or network error, so it is thrown
    // from the call before any awaitable exists.
    if (!encoded) fault(encoded.error().message);
    return send_command_frame(self.client, encoded->msg_id, std::move(encoded->frame));
}

// The command is a template argument, so each instance is a separate function that takes only the
// client, the shape the method table needs. `single_frame<&battery_query>`, for example, calls
// `battery_query()` and sends the result through `send_built`.
template <proto::AppMain (*Command)()>
Ref single_frame(const OrviaClient& self) {
    return send_built(self, Command());
}

// The stop command ends lead-off measurement: chip switches triggered before it is written would
// restart it, so they are superseded.
Ref stop_frame(const OrviaClient& self) {
    // Serves two Python names, `stop_leadoff_check` and `stop_eeg_stream`, as both send the same
    // command.
    auto encoded = device::encode_command(stop());
    if (!encoded) fault(encoded.error().message);
    // Goes to `device::send_frame` directly, not through `send_built`, because the epoch has to
    // travel with the frame. It must be the client's own epoch, the one `begin_measurement` gave
    // to the switch callback; without it the pending chip switches would not be superseded.
    return make_awaitable(device::send_frame<TcpClient>(self.client, encoded->msg_id,
                                                        std::move(encoded->frame),
                                                        self.leadoff_epoch));
}

// Calls `send_built` directly because its command depends on an argument, while `single_frame`
// takes only commands without one.
Ref set_imu_config(const OrviaClient& self, EnumArg<PyEnum::ImuSampleRate> fs) {
    return send_built(self, device::command::imu_config(fs.value));
}

// ---- sequences: ids taken inside the client's lock --------------------------------------------

Ref start_stream(const OrviaClient& self, PyMessageParser& py_parser,
                 std::optional<SampleRate> fs, std::optional<Gain> gain,
                 std::optional<Source> signal) {
    // After `value_of` all three settings have the same type, so the compiler cannot notice a
    // swap: keep the order sample rate, gain, signal source.
    return make_awaitable(device::start_stream<TcpClient>(
        self.client, py_parser.parser, {value_of(fs), value_of(gain), value_of(signal)}));
}

// All three settings are required here, so the plain values are passed without `value_of`. The
// order inside the braces is again sample rate, gain, signal source.
Ref set_eeg_config(const OrviaClient& self, SampleRate fs, Gain gain, Source signal) {
    return make_awaitable(
        device::set_eeg_config<TcpClient>(self.client, {fs.value, gain.value, signal.value}));
}

// Takes the same arguments as `set_eeg_config` but runs another sequence, the one that pauses the
// stream around the change.
Ref update_eeg_config(const OrviaClient& self, SampleRate fs, Gain gain, Source signal) {
    return make_awaitable(
        device::update_eeg_config<TcpClient>(self.client, {fs.value, gain.value, signal.value}));
}

Ref enable_eeg_stream_mode(const OrviaClient& self, std::optional<SampleRate> fs,
                           std::optional<Gain> gain, std::optional<Source> signal) {
    // Unlike the other EEG configuration sequences, this one gets the lead-off epoch, because it
    // also ends a running impedance measurement before normal data resumes.
    return make_awaitable(device::enable_eeg_stream_mode<TcpClient>(
        self.client, {value_of(fs), value_of(gain), value_of(signal)}, self.leadoff_epoch));
}

// ---- lead-off and impedance ---------------------------------------------------------------------

// Resets the data module's lead-off state and makes this client the one that polls the chips.
// The lead-off locks are waited for with the interpreter lock released, as any contended lock is;
// the lead-off path releases them all before it logs or calls the impedance callable.
void begin_measurement(const OrviaClient& self, bool loop_check, std::uint8_t freq,
                       std::uint8_t current) {
    // The callback is made while the interpreter lock is still held and then moved into the data
    // module. It carries this client and its epoch, which is how a later stop on the same client
    // can reach the switches it triggers.
    auto callback = device::leadoff_switch_callback<TcpClient>(self.client, self.leadoff_epoch);
    without_gil([&] {
        // The new settings are stored before the callback is installed, so the callback is not in
        // place ahead of the measurement it belongs to. Capturing by reference is fine here:
        // `without_gil` runs the lambda before it returns, while the locals still exist.
        data::begin_leadoff_check(loop_check, freq, current);
        data::set_leadoff_switch_callback(std::move(callback));
    });
}

Ref start_leadoff_check(const OrviaClient& self, bool loop_check, LeadOffFreq freq,
                        LeadOffCurrent current) {
    PendingAwaitable pending;  // without a running loop nothing below happens
    begin_measurement(self, loop_check, freq.value, current.value);
    // Built by its own function rather than `encode_command`; the result likewise holds the
    // message id and the frame that belong together.
    auto pair = proto::build_leadoff_check_frames(1, freq.value, current.value);
    if (!pair) fault(pair.error().message);
    // The local state is set up by now, so the settings and the callback are in place before the
    // frame that starts the measurement can go out.
    return std::move(pending).start(
        device::send_frame<TcpClient>(self.client, pair->msg_id, std::move(pair->frame)));
}

// Differs from `start_leadoff_check` in that all arguments may be left out and a whole sequence
// runs instead of a single frame. Called without arguments, it uses loop_check false, frequency
// value 3 and current value 1; given only a frequency, it keeps that and still uses 1 for the
// current.
Ref enable_impedance_detection_mode(const OrviaClient& self, Default<bool> loop_check,
                                    Default<LeadOffFreq> freq, Default<LeadOffCurrent> current) {
    // Left out: LeadOffFreq.Ac31p2hz and LeadOffCurrent.Cur6nA.
    const std::uint8_t freq_value = std::move(freq).value_or({3}).value;
    // Each argument is moved from when it is read, so the plain value is kept in a local: both
    // `begin_measurement` and the sequence need it, and they must work with the same settings.
    const std::uint8_t current_value = std::move(current).value_or({1}).value;
    PendingAwaitable pending;
    begin_measurement(self, std::move(loop_check).value_or(false), freq_value, current_value);
    return std::move(pending).start(
        device::enable_impedance_detection<TcpClient>(self.client, freq_value, current_value));
}

// Passes the same epoch that the switch callback holds, so that ending the measurement also covers
// chip switches already under way.
Ref disable_impedance_detection_mode(const OrviaClient& self) {
    return make_awaitable(
        device::disable_impedance_detection<TcpClient>(self.client, self.leadoff_epoch));
}

// ---- IMU calibration ----------------------------------------------------------------------------

template <proto::AppMain (*RawOutput)(), void (*StartCollection)()>
Ref start_calibration(const OrviaClient& self) {
    // One body for gyro and magnetometer. The two template arguments must belong to the same
    // sensor: the command that makes the device send raw values, and the function that starts
    // collecting them.
    PendingAwaitable pending;  // without a running loop collection stays as it is
    auto encoded = device::encode_command(RawOutput());
    // Checked before collection starts, so a command that cannot be encoded leaves the collector
    // as it was.
    if (!encoded) fault(encoded.error().message);
    // Collection starts before the command is sent; the other way round, the first raw samples
    // could arrive with nobody collecting them.
    StartCollection();
    return std::move(pending).start(
        device::send_frame<TcpClient>(self.client, encoded->msg_id, std::move(encoded->frame)));
}

Ref stop_imu_gyro_calibration(const OrviaClient& self) {
    PendingAwaitable pending;  // without a running loop the samples stay collected
    // Collection stops and the offset is computed in the call itself; only sending it is left to
    // the awaitable. Samples that arrive between the call and the await therefore do not change
    // the result.
    const auto offset = device::gyro_offset(data::stop_gyro_calibration());
    return std::move(pending).start(as_offset_tuple(device::apply_offset<TcpClient>(
        self.client, offset, &device::command::gyro_correction, device::kGyroCorrection)));
}

Ref stop_imu_mag_calibration(const OrviaClient& self) {
    PendingAwaitable pending;
    // The magnetometer offset comes from the data module in one step, whereas the gyro samples
    // pass through `device::gyro_offset` first. From here on the path is the same, with the
    // magnetometer's own command and correction kind, which must be changed as a pair.
    const auto offset = data::compute_mag_hard_iron();
    return std::move(pending).start(as_offset_tuple(device::apply_offset<TcpClient>(
        self.client, offset, &device::command::mag_correction, device::kMagCorrection)));
}

// The client parameter is unnamed because it only gives the function a method's shape. The
// collector is reached without it, so the count does not depend on which client is asked.
template <data::CalibrationCollector& (*Collector)()>
std::size_t calibration_sample_count(const OrviaClient&) {
    return Collector().count();
}

// Works on collected data alone: nothing is sent, so it returns a plain list instead of an
// awaitable and needs no event loop. With no samples the list is empty.
std::vector<Offset> pop_imu_mag_calibration_raw_samples(const OrviaClient&) {
    std::vector<Offset> out;
    // Copies each sample into a tuple in collection order, so {1, 2, 3} becomes (1, 2, 3).
    for (const auto& s : data::take_raw_mag_samples())
        out.emplace_back(s[0], s[1], s[2]);
    return out;
}

Ref set_imu_mag_calibration_advanced(const OrviaClient& self, float h_x, float h_y, float h_z,
                                     float s_a_x, float s_a_y, float s_a_z, float s_b_x,
                                     float s_b_y, float s_b_z, float s_c_x, float s_c_y,
                                     float s_c_z) {
    // Twelve floats in a row give the compiler nothing to check, so the grouping rests on position
    // alone. Arguments 1 to 12 would become {1, 2, 3}, {4, 5, 6}, {7, 8, 9} and {10, 11, 12}, with
    // the hard-iron part first.
    const device::SoftIronCorrection correction{
        {h_x, h_y, h_z}, {s_a_x, s_a_y, s_a_z}, {s_b_x, s_b_y, s_b_z}, {s_c_x, s_c_y, s_c_z}};
    // No `PendingAwaitable` is needed, as nothing in the module changes before the awaitable is
    // made. `as_unit` is there because the work yields only a status.
    return make_awaitable(as_unit(device::send_correction<TcpClient>(
        self.client, device::command::soft_iron_correction(correction),
        device::kSoftIronCorrection)));
}

// ---- docstrings -----------------------------------------------------------------------------------

constexpr const char* kStartStreamDoc =
    "One-key high-cohesion API to start EEG and IMU data streaming.\n"
    "\n"
    "Automatically starts the background TCP reader, configures the device, and starts "
    "streaming.\n"
    "Supports partial parameters: if any option is provided, missing parameters will "
    "automatically be\n"
    "merged and filled with default values (SR_250Hz, GAIN_6, NORMAL).";
constexpr const char* kDisconnectDoc =
    "Disconnect TCP connection and abort background tasks.\n"
    "\n"
    "Use this during shutdown to ensure there are no background threads still\n"
    "calling into Python while the interpreter is tearing down.";
constexpr const char* kDisconnectBlockingDoc =
    "Blocking disconnect. Does NOT require a running Python asyncio event loop.";
constexpr const char* kEnableEegStreamModeDoc =
    "Enable normal EEG data stream mode in a high-cohesion, one-key manner.\n"
    "\n"
    "Automatically stops the high-precision impedance detection (sending stop_leadoff_check),\n"
    "sleeps for 150ms for channel silence, optionally applies the new EEG configuration options\n"
    "and sleeps for another 150ms, and finally issues the start_eeg_stream command to resume.";
constexpr const char* kEnableImpedanceDoc =
    "Enable high-precision impedance detection mode in a high-cohesion, one-key manner.\n"
    "\n"
    "Automatically stops the normal EEG data stream (sending stop_eeg_stream),\n"
    "sleeps for 150ms for channel silence, then saves the impedance configuration,\n"
    "registers multi-chip polling callbacks, and finally issues the "
    "switch_and_start_leadoff_check command.";
constexpr const char* kDisableImpedanceDoc =
    "Disable impedance detection and gracefully switch back to normal EEG mode.\n"
    "\n"
    "Automatically sends the stop_leadoff_check command, sleeps for 150ms for channel silence,\n"
    "and finally issues the start_eeg_stream command to resume the normal high-frequency EEG "
    "stream.";
// The requirement matches the C++ side: `update_eeg_config` takes its three settings as plain
// arguments, where `start_stream` takes optionals.
constexpr const char* kUpdateEegConfigDoc =
    "One-key transactional Pause-Apply-Resume API to hot-reload EEG configuration.\n"
    "\n"
    "Expects all three parameters to be fully provided, unlike start_stream which allows partial "
    "config merges.";
constexpr const char* kStartGyroDoc =
    "Start IMU gyro zero-bias calibration.\n"
    "\n"
    "The device must already be streaming IMU data.\n"
    "Keep the headset perfectly still for a few seconds, then call\n"
    "`stop_imu_gyro_calibration()` to compute and apply the offset.\n"
    "\n"
    "Returns `True` on success.";
// The limit of 10 is only text here, and so is the 50 in the magnetometer's docstring. Both have
// to be kept in step with the code that computes the offsets.
constexpr const char* kStopGyroDoc =
    "Stop IMU gyro calibration, compute offset, and send it to the device.\n"
    "\n"
    "Returns `[x, y, z]` offset on success, or `None` if fewer than 10 samples\n"
    "were collected.";
constexpr const char* kGyroCountDoc =
    "Return the number of gyro samples collected so far during calibration.";
constexpr const char* kStartMagDoc =
    "Start IMU mag hard-iron calibration.\n"
    "\n"
    "The device must already be streaming IMU data.\n"
    "Rotate the headset in all directions (figure-8 motion) to collect min/max readings.\n"
    "Then call `stop_imu_mag_calibration()` to compute and apply the hard-iron offset.\n"
    "\n"
    "Returns `True` on success.";
constexpr const char* kStopMagDoc =
    "Stop IMU mag calibration, compute hard-iron offset, and send it to the device.\n"
    "\n"
    "Returns `[x, y, z]` offset on success, or `None` if fewer than 50 samples\n"
    "were collected.";
constexpr const char* kMagCountDoc =
    "Return the number of mag samples collected so far during calibration.";
constexpr const char* kPopMagDoc =
    "Stop IMU mag calibration and return all collected raw samples (x, y, z)\n"
    "without automatically calculating or sending any correction to the device.\n"
    "Python can use this to perform advanced ellipsoid fitting (soft/hard iron).";
constexpr const char* kAdvancedMagDoc =
    "Send advanced mag soft-iron and hard-iron calibration matrices to the device.";

// The 29 methods, in the order in which the class offers them.
std::vector<PyMethodDef> orvia_client_methods() {
    // Each entry pairs a C++ function with its Python name and signature text. The names after
    // `$self` must follow the C++ parameters in number and order; `=None` goes with a
    // std::optional parameter and `=...` or a shown default with a `Default` one. Where one
    // function or template serves several names, the name in the entry is what tells them apart in
    // Python.
    return {
        method<&start_data_stream>(kClass, "start_data_stream", "($self, py_parser)"),
        method<&start_stream>(kClass, "start_stream",
                              "($self, py_parser, fs=None, gain=None, signal=None)",
                              kStartStreamDoc),
        method<&disconnect_tcp>(kClass, "disconnect_tcp", "($self)", kDisconnectDoc),
        method<&disconnect_tcp_blocking>(kClass, "disconnect_tcp_blocking", "($self)",
                                         kDisconnectBlockingDoc),
        method<&send_command>(kClass, "send_command", "($self, msg_id, data)"),
        method<&single_frame<&battery_query>>(kClass, "get_battery_level", "($self)"),
        method<&single_frame<&device_info_query>>(kClass, "get_device_info", "($self)"),
        method<&enable_eeg_stream_mode>(kClass, "enable_eeg_stream_mode",
                                        "($self, fs=None, gain=None, signal=None)",
                                        kEnableEegStreamModeDoc),
        method<&enable_impedance_detection_mode>(kClass, "enable_impedance_detection_mode",
                                                 "($self, loop_check=False, freq=..., current=...)",
                                                 kEnableImpedanceDoc),
        method<&disable_impedance_detection_mode>(kClass, "disable_impedance_detection_mode",
                                                  "($self)", kDisableImpedanceDoc),
        method<&start_leadoff_check>(kClass, "start_leadoff_check",
                                     "($self, loop_check, freq, current)"),
        method<&stop_frame>(kClass, "stop_leadoff_check", "($self)"),
        method<&single_frame<&start>>(kClass, "start_eeg_stream", "($self)"),
        method<&stop_frame>(kClass, "stop_eeg_stream", "($self)"),
        method<&single_frame<&imu_start>>(kClass, "start_imu_stream", "($self)"),
        method<&single_frame<&imu_stop>>(kClass, "stop_imu_stream", "($self)"),
        method<&single_frame<&eeg_query>>(kClass, "get_eeg_config", "($self)"),
        method<&single_frame<&imu_query>>(kClass, "get_imu_config", "($self)"),
        method<&set_eeg_config>(kClass, "set_eeg_config", "($self, fs, gain, signal)"),
        method<&update_eeg_config>(kClass, "update_eeg_config", "($self, fs, gain, signal)",
                                   kUpdateEegConfigDoc),
        method<&set_imu_config>(kClass, "set_imu_config", "($self, fs)"),
        method<&start_calibration<&device::command::gyro_raw_output,
                                  &data::start_gyro_calibration>>(
            kClass, "start_imu_gyro_calibration", "($self)", kStartGyroDoc),
        method<&stop_imu_gyro_calibration>(kClass, "stop_imu_gyro_calibration", "($self)",
                                           kStopGyroDoc),
        method<&calibration_sample_count<&data::GYRO_CALIBRATION>>(
            kClass, "get_imu_calibration_sample_count", "($self)", kGyroCountDoc),
        method<&start_calibration<&device::command::mag_raw_output,
                                  &data::start_mag_calibration>>(
            kClass, "start_imu_mag_calibration", "($self)", kStartMagDoc),
        method<&stop_imu_mag_calibration>(kClass, "stop_imu_mag_calibration", "($self)",
                                          kStopMagDoc),
        method<&calibration_sample_count<&data::MAG_CALIBRATION>>(
            kClass, "get_imu_mag_calibration_sample_count", "($self)", kMagCountDoc),
        method<&pop_imu_mag_calibration_raw_samples>(
            kClass, "pop_imu_mag_calibration_raw_samples", "($self)", kPopMagDoc),
        method<&set_imu_mag_calibration_advanced>(
            kClass, "set_imu_mag_calibration_advanced",
            "($self, h_x, h_y, h_z, s_a_x, s_a_y, s_a_z, s_b_x, s_b_y, s_b_z, s_c_x, s_c_y, "
            "s_c_z)",
            kAdvancedMagDoc),
    };
}

}  // namespace

// Hands `define_class` a function that builds the description, not the finished description.
// `addr` and `port` from Python go to `make_orvia_client`, whose result becomes the state that
// each method above receives as `self`.
PyTypeObject* class_OrviaClient() {
    return define_class<OrviaClient>([] {
        return ClassSpec<OrviaClient>{
            .name = "orvia_sdk._orvia_sdk.OrviaClient",
            .constructor = constructor<&make_orvia_client>(kClass, "(addr, port)"),
            .methods = orvia_client_methods(),
        };
    });
}

}  // namespace orvia::python
