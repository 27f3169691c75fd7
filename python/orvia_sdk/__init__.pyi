# Types of orvia_sdk for type checkers; docs/api.md tells what each name does.
import asyncio
from collections.abc import Callable, Sequence
from typing import Any, ClassVar, Protocol, TypedDict, final, type_check_only

from typing_extensions import Buffer, Self

__version__: str

# A float64 or float32 array (numpy and friends): read as one block.
@type_check_only
class _FloatArray(Protocol):
    def __array__(self, *args: Any, **kwargs: Any) -> Any: ...
    def __len__(self) -> int: ...

# Samples: a list (any sequence) of numbers, or a one-dimensional float array.
_Samples = Sequence[float] | Buffer | _FloatArray

# The dict the EEG callable receives for every batch (a TypedDict of the package, for annotations).
class EegBatch(TypedDict):
    sequence_numbers: list[int]
    lsl_timestamps: list[float]
    channels: list[float]
    rows: int
    cols: int
    stats: list[int]

# An integer argument out of its parameter's range ("argument 'port': 70000 is out of range
# (0 to 65535)"): a ValueError and an OverflowError.
class ArgumentRangeError(ValueError, OverflowError): ...

# ---- enums: members are class attributes; a member equals its int value ----

# Log levels of the module's records (no constructor).
@final
class LogLevel:
    Error: ClassVar[LogLevel]
    Warn: ClassVar[LogLevel]
    Info: ClassVar[LogLevel]
    Debug: ClassVar[LogLevel]
    Trace: ClassVar[LogLevel]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

# The members' common shape: construction from an int (low byte; unknown values give the first member).
@type_check_only
class _Enum:
    def __new__(cls, value: int) -> Self: ...
    @property
    def int_value(self) -> int: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

# Protocol variant of a frame parser; `Orvia` is this headset's.
@final
class MsgType(_Enum):
    Tarvel: ClassVar[MsgType]
    Pellix: ClassVar[MsgType]
    Sundra: ClassVar[MsgType]
    SundraV1_5: ClassVar[MsgType]
    Quenby: ClassVar[MsgType]
    QuenbyV2: ClassVar[MsgType]
    Dravik: ClassVar[MsgType]
    Ostra: ClassVar[MsgType]
    KAV: ClassVar[MsgType]
    Fenwip: ClassVar[MsgType]
    Grell: ClassVar[MsgType]
    Orvia: ClassVar[MsgType]
    Yem: ClassVar[MsgType]
    Plave: ClassVar[MsgType]
    Nimbra: ClassVar[MsgType]
    Wisp: ClassVar[MsgType]

# Mains frequency that the noise-removal functions take out.
@final
class NoiseTypes(_Enum):
    FIFTY: ClassVar[NoiseTypes]
    SIXTY: ClassVar[NoiseTypes]
    FIFTY_AND_SIXTY: ClassVar[NoiseTypes]

# EEG sample rate of the headset.
@final
class EegSampleRate(_Enum):
    SR_None: ClassVar[EegSampleRate]
    SR_250Hz: ClassVar[EegSampleRate]
    SR_500Hz: ClassVar[EegSampleRate]
    SR_1000Hz: ClassVar[EegSampleRate]
    SR_2000Hz: ClassVar[EegSampleRate]

# EEG amplifier gain.
@final
class EegSignalGain(_Enum):
    GAIN_NONE: ClassVar[EegSignalGain]
    GAIN_1: ClassVar[EegSignalGain]
    GAIN_2: ClassVar[EegSignalGain]
    GAIN_4: ClassVar[EegSignalGain]
    GAIN_6: ClassVar[EegSignalGain]
    GAIN_8: ClassVar[EegSignalGain]
    GAIN_12: ClassVar[EegSignalGain]
    GAIN_24: ClassVar[EegSignalGain]

# EEG input: electrodes, shorted inputs, supply or the test signal.
@final
class EegSignalSource(_Enum):
    SIGNAL_NONE: ClassVar[EegSignalSource]
    NORMAL: ClassVar[EegSignalSource]
    SHORTED: ClassVar[EegSignalSource]
    MVDD: ClassVar[EegSignalSource]
    TEST_SIGNAL: ClassVar[EegSignalSource]

# IMU sample rate.
@final
class ImuSampleRate(_Enum):
    SR_NONE: ClassVar[ImuSampleRate]
    SR_50Hz: ClassVar[ImuSampleRate]
    SR_100Hz: ClassVar[ImuSampleRate]

# WiFi security mode handed to the headset.
@final
class WiFiSecurity(_Enum):
    SECURITY_NONE: ClassVar[WiFiSecurity]
    SECURITY_OPEN: ClassVar[WiFiSecurity]
    SECURITY_WPA2_MIXED_PSK: ClassVar[WiFiSecurity]

# Front-end chip of a lead-off measurement; the value-0 member is getattr(LeadOffChip, "None").
@final
class LeadOffChip(_Enum):
    Chip1: ClassVar[LeadOffChip]
    Chip2: ClassVar[LeadOffChip]
    Chip3: ClassVar[LeadOffChip]
    Chip4: ClassVar[LeadOffChip]

# Lead-off excitation frequency; the value-0 member is getattr(LeadOffFreq, "None").
@final
class LeadOffFreq(_Enum):
    Dc: ClassVar[LeadOffFreq]
    Ac7p8hz: ClassVar[LeadOffFreq]
    Ac31p2hz: ClassVar[LeadOffFreq]
    AcFdr4: ClassVar[LeadOffFreq]

# Lead-off excitation current; the value-0 member is getattr(LeadOffCurrent, "None").
@final
class LeadOffCurrent(_Enum):
    Cur6nA: ClassVar[LeadOffCurrent]
    Cur24nA: ClassVar[LeadOffCurrent]
    Cur6uA: ClassVar[LeadOffCurrent]
    Cur24uA: ClassVar[LeadOffCurrent]

# State of the BLE adapter, as the int the adapter-state callable receives.
@final
class CentralAdapterState(_Enum):
    Unknown: ClassVar[CentralAdapterState]
    PoweredOn: ClassVar[CentralAdapterState]
    PoweredOff: ClassVar[CentralAdapterState]

# State of a BLE connection, as the int the connection-state callable receives.
@final
class ConnectionState(_Enum):
    Connecting: ClassVar[ConnectionState]
    Connected: ClassVar[ConnectionState]
    Disconnecting: ClassVar[ConnectionState]
    Disconnected: ClassVar[ConnectionState]

# ---- records ----

# One headset found by an mDNS scan with a callable (read-only).
@final
class MdnsScanResult:
    @property
    def fullname(self) -> str: ...
    @property
    def hostname(self) -> str: ...
    @property
    def addr(self) -> str: ...
    @property
    def port(self) -> int: ...
    @property
    def sn(self) -> str: ...
    @property
    def model(self) -> str: ...

# One advertising BLE headset (read-only).
@final
class ScanResult:
    @property
    def id(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def rssi(self) -> int: ...
    @property
    def is_in_pairing_mode(self) -> bool: ...
    @property
    def battery_level(self) -> int: ...

# Device Information strings of a connected BLE headset (read-only).
@final
class BLEDeviceInfo:
    @property
    def manufacturer(self) -> str: ...
    @property
    def model(self) -> str: ...
    @property
    def serial(self) -> str: ...
    @property
    def hardware(self) -> str: ...
    @property
    def firmware(self) -> str: ...

# Settings of the LSL outlet that start_lsl_outlet opens.
@final
class LslConfig:
    stream_name: str
    stream_type: str
    channel_count: int
    sample_rate: float
    source_id: str
    def __new__(cls, stream_name: str = ..., stream_type: str = ..., channel_count: int = 32,
                sample_rate: float = 250.0, source_id: str = ...) -> Self: ...

# Settings for an LSL inlet of your own (the module reads none of them).
@final
class LslInletConfig:
    stream_name: str | None
    stream_type: str
    resolve_timeout: float
    def __new__(cls, stream_name: str | None = None, stream_type: str = ...,
                resolve_timeout: float = 5.0) -> Self: ...

# ---- WiFi: parser, TCP client, headset client ----

# Frame parser of one byte stream; decoded messages feed the data path and the callables.
@final
class MessageParser:
    def __new__(cls, device_id: str, msg_type: MsgType) -> Self: ...
    def receive_data(self, data: bytes | bytearray | Sequence[int]) -> None: ...

# Asynchronous iterator of the byte chunks a TCP connection receives.
@final
class PyTcpStream:
    def __aiter__(self) -> Self: ...
    def __anext__(self) -> asyncio.Future[bytes]: ...

# A raw TCP connection to a headset: frames in through a parser, your bytes out.
@final
class PyTcpClient:
    def __new__(cls, addr: str, port: int) -> Self: ...
    def start_data_stream(self, py_parser: MessageParser) -> asyncio.Future[tuple[()]]: ...
    def send_command(self, msg_id: int, data: bytes | bytearray | Sequence[int]) -> asyncio.Future[int]: ...
    def disconnect_tcp(self) -> asyncio.Future[tuple[()]]: ...
    def disconnect_tcp_blocking(self) -> None: ...

# One headset over WiFi; each command resolves to the msg_id its answer carries.
@final
class OrviaClient:
    def __new__(cls, addr: str, port: int) -> Self: ...
    def start_data_stream(self, py_parser: MessageParser) -> asyncio.Future[tuple[()]]: ...
    def start_stream(self, py_parser: MessageParser, fs: EegSampleRate | None = None,
                     gain: EegSignalGain | None = None,
                     signal: EegSignalSource | None = None) -> asyncio.Future[int]: ...
    def disconnect_tcp(self) -> asyncio.Future[tuple[()]]: ...
    def disconnect_tcp_blocking(self) -> None: ...
    def send_command(self, msg_id: int, data: bytes | bytearray | Sequence[int]) -> asyncio.Future[int]: ...
    def get_battery_level(self) -> asyncio.Future[int]: ...
    def get_device_info(self) -> asyncio.Future[int]: ...
    def enable_eeg_stream_mode(self, fs: EegSampleRate | None = None, gain: EegSignalGain | None = None,
                               signal: EegSignalSource | None = None) -> asyncio.Future[int]: ...
    def enable_impedance_detection_mode(self, loop_check: bool = False, freq: LeadOffFreq = ...,
                                        current: LeadOffCurrent = ...) -> asyncio.Future[int]: ...
    def disable_impedance_detection_mode(self) -> asyncio.Future[int]: ...
    def start_leadoff_check(self, loop_check: bool, freq: LeadOffFreq,
                            current: LeadOffCurrent) -> asyncio.Future[int]: ...
    def stop_leadoff_check(self) -> asyncio.Future[int]: ...
    def start_eeg_stream(self) -> asyncio.Future[int]: ...
    def stop_eeg_stream(self) -> asyncio.Future[int]: ...
    def start_imu_stream(self) -> asyncio.Future[int]: ...
    def stop_imu_stream(self) -> asyncio.Future[int]: ...
    def get_eeg_config(self) -> asyncio.Future[int]: ...
    def get_imu_config(self) -> asyncio.Future[int]: ...
    # Sends the EEG settings with EEG switched off: no data until start_eeg_stream().
    def set_eeg_config(self, fs: EegSampleRate, gain: EegSignalGain,
                       signal: EegSignalSource) -> asyncio.Future[int]: ...
    # Stops EEG, sends the settings and starts EEG again: changes them while streaming.
    def update_eeg_config(self, fs: EegSampleRate, gain: EegSignalGain,
                          signal: EegSignalSource) -> asyncio.Future[int]: ...
    def set_imu_config(self, fs: ImuSampleRate) -> asyncio.Future[int]: ...
    def start_imu_gyro_calibration(self) -> asyncio.Future[int]: ...
    def stop_imu_gyro_calibration(self) -> asyncio.Future[tuple[float, float, float] | None]: ...
    def get_imu_calibration_sample_count(self) -> int: ...
    def start_imu_mag_calibration(self) -> asyncio.Future[int]: ...
    def stop_imu_mag_calibration(self) -> asyncio.Future[tuple[float, float, float] | None]: ...
    def get_imu_mag_calibration_sample_count(self) -> int: ...
    def pop_imu_mag_calibration_raw_samples(self) -> list[tuple[float, float, float]]: ...
    def set_imu_mag_calibration_advanced(
        self, h_x: float, h_y: float, h_z: float, s_a_x: float, s_a_y: float, s_a_z: float,
        s_b_x: float, s_b_y: float, s_b_z: float, s_c_x: float, s_c_y: float, s_c_z: float,
    ) -> asyncio.Future[tuple[()]]: ...

# ---- filter classes (sample by sample, state kept in the object) ----

# Notch filter applied to a whole signal.
@final
class NotchFilter:
    def __new__(cls, f0: float, fs: float, quality: float) -> Self: ...
    def apply(self, signal: _Samples) -> list[float]: ...

# Butterworth filter as second-order sections, made by one of the create_* functions.
@final
class SosFilter:
    def apply(self, signal: _Samples) -> list[float]: ...
    @staticmethod
    def create_low_pass(order: int, fs: float, lowcut: float) -> SosFilter: ...
    @staticmethod
    def create_high_pass(order: int, fs: float, highcut: float) -> SosFilter: ...
    @staticmethod
    def create_band_pass(order: int, fs: float, lowcut: float, highcut: float) -> SosFilter: ...
    @staticmethod
    def create_band_stop(order: int, fs: float, lowcut: float, highcut: float) -> SosFilter: ...

# Second-order Butterworth low-pass at `fl` Hz.
@final
class LowPassFilter:
    a: float
    d1: float
    d2: float
    w0: float
    w1: float
    w2: float
    def __new__(cls, fs: float, fl: float) -> Self: ...
    def apply(self, input: float) -> float: ...
    def filter(self, iter: _Samples) -> list[float]: ...

# Second-order Butterworth high-pass at `fu` Hz.
@final
class HighPassFilter:
    a: float
    d1: float
    d2: float
    w0: float
    w1: float
    w2: float
    def __new__(cls, fs: float, fu: float) -> Self: ...
    def apply(self, input: float) -> float: ...
    def filter(self, iter: _Samples) -> list[float]: ...

# Fourth-order Butterworth band-pass from `fl` to `fu` Hz.
@final
class BandPassFilter:
    a: float
    d1: float
    d2: float
    d3: float
    d4: float
    w0: float
    w1: float
    w2: float
    w3: float
    w4: float
    def __new__(cls, fs: float, fl: float, fu: float) -> Self: ...
    def apply(self, input: float) -> float: ...
    def filter(self, iter: _Samples) -> list[float]: ...

# Fourth-order Butterworth band-stop from `fl` to `fu` Hz.
@final
class BandStopFilter:
    a: float
    d1: float
    d2: float
    d3: float
    d4: float
    w0: float
    w1: float
    w2: float
    w3: float
    w4: float
    r: float
    s: float
    def __new__(cls, fs: float, fl: float, fu: float) -> Self: ...
    def apply(self, input: float) -> float: ...
    def filter(self, iter: _Samples) -> list[float]: ...

# ---- signals: one channel (0-31) at a time; the streaming ones keep a state per channel ----
# A channel outside 0-31 raises ArgumentRangeError, below 0 and above 31 alike.

# Chooses the mains frequency and sample rate of the noise-removal functions.
def set_env_noise_cfg(noise_type: NoiseTypes, fs: float) -> None: ...
# Removes mains noise from one channel's samples (streaming, state kept).
def remove_env_noise(data: _Samples, channel: int) -> list[float]: ...
# Removes mains noise with notch filters, zero-phase (keeps no state).
def remove_env_noise_notch(data: _Samples, channel: int) -> list[float]: ...
# Removes mains noise with band-stop filters, zero-phase (keeps no state).
def remove_env_noise_sosfiltfilt(data: _Samples, channel: int) -> list[float]: ...
# Amplitude spectrum: (frequencies in Hz, amplitudes).
def calculate_fft_data(data: _Samples, fs: float) -> tuple[list[float], list[float]]: ...
# Streaming filter of the impedance path for one channel.
def apply_impendance_filter(data: _Samples, channel: int) -> list[float]: ...
# Zero-phase band-pass of the impedance path (keeps no state).
def apply_impendance_sosfiltfilt(data: _Samples, channel: int) -> list[float]: ...
# Streaming EEG band-pass for one channel.
def apply_eeg_filter(data: _Samples, channel: int) -> list[float]: ...
# Zero-phase EEG band-pass (keeps no state).
def apply_eeg_sosfiltfilt(data: _Samples, channel: int) -> list[float]: ...
# Zero-phase low-pass below 30 Hz, designed for 250 Hz (keeps no state).
def apply_lowpass_filter(data: _Samples, channel: int) -> list[float]: ...
# Zero-phase high-pass above 1 Hz, designed for 250 Hz (keeps no state).
def apply_highpass_filter(data: _Samples, channel: int) -> list[float]: ...
# Zero-phase band-pass 8-13 Hz, designed for 250 Hz (keeps no state).
def apply_bandpass_filter(data: _Samples, channel: int) -> list[float]: ...
# Zero-phase band-stop 49-51 Hz, designed for 250 Hz (keeps no state).
def apply_bandstop_filter(data: _Samples, channel: int) -> list[float]: ...

# ---- callables of the data path ----

# Every device answer as (device id, JSON text); None clears.
def set_msg_resp_callback(func: Callable[[str, str], object] | None) -> None: ...
# Every EEG batch as an EegBatch dict; None clears. Up to 256 batches wait for the callable; one
# further behind loses the oldest.
def set_eeg_data_callback(func: Callable[[EegBatch], object] | None) -> None: ...
# IMU rows (one list of floats per sample); None clears.
def set_imu_data_callback(func: Callable[[list[list[float]]], object] | None) -> None: ...
# Impedance of one chip's eight channels as (chip, 32 values); None clears.
def set_imp_data_callback(func: Callable[[int, list[float]], object] | None) -> None: ...

# ---- discovery ----

# Waits for one headset on the local network: (address, port).
def mdns_start_scan(with_sn: str | None = None) -> asyncio.Future[tuple[str, int]]: ...
# Calls `callback` with every headset found until mdns_stop_scan.
def mdns_start_scan_multi(callback: Callable[[MdnsScanResult], object]) -> asyncio.Future[tuple[()]]: ...
# Ends the scans.
def mdns_stop_scan() -> asyncio.Future[tuple[()]]: ...

# ---- buffers ----

# Samples per EEG batch, IMU rows per batch, impedance window length.
def set_cfg(eeg_buffer_len: int, imu_buffer_len: int, imp_win_len: int) -> None: ...
# Empties the polled EEG buffer.
def clear_eeg_buffer() -> None: ...
# Empties the polled IMU buffer.
def clear_imu_buffer() -> None: ...
# Empties the impedance windows.
def clear_imp_eeg_buffers() -> None: ...
# The oldest `take` EEG rows not yet in a batch (0: all), each the counter and 32 microvolt values;
# `clean` removes the rows returned.
def get_eeg_buffer(take: int, clean: bool) -> list[list[float]]: ...
# The newest `take` IMU rows, always removed; `clean` empties the buffer.
def get_imu_buffer(take: int, clean: bool) -> list[list[float]]: ...
# One 108-byte front-end block to 32 microvolt values.
def parse_eeg_data(data: bytes | bytearray | Sequence[int], gain: EegSignalGain) -> list[float]: ...

# ---- BLE requests (resolve to the request's msg_id; answers come as received data) ----

# Asks for the device information.
def get_ble_device_info(id: str) -> asyncio.Future[int]: ...
# Asks for the WiFi configuration.
def get_wifi_config(id: str) -> asyncio.Future[int]: ...
# Asks for the WiFi status.
def get_wifi_status(id: str) -> asyncio.Future[int]: ...
# Writes model and serial number.
def set_ble_device_info(id: str, model: str, sn: str) -> asyncio.Future[int]: ...
# Hands the headset its WiFi network.
def set_wifi_config(id: str, enable: bool, security: WiFiSecurity, ssid: str,
                    password: str) -> asyncio.Future[int]: ...

# ---- EDF ----

# Starts recording the EEG stream; returns the file's path.
def start_edf_recording(output_dir: str | None, code: str, sex: str, birthdate: str, name: str) -> str: ...
# Ends the recording and finalises the file; gives the recorder 1 s for the batches queued, then
# aborts it (the rows it has not written are lost).
def stop_edf_recording() -> None: ...
# Whether a recording runs.
def is_edf_recording() -> bool: ...
# Marks an event at `onset_seconds` from the start.
def add_edf_annotation(onset_seconds: float, duration_seconds: float | None, description: str) -> None: ...

# ---- BLE link ----

# Finds the adapter and starts listening to it; needed before scans and connects.
def init_adapter() -> asyncio.Future[None]: ...
# Starts a scan, optionally for the given service uuids.
def ble_start_scan(with_uuids: Sequence[str] | None = None) -> None: ...
# Stops the scan.
def ble_stop_scan() -> None: ...
# Connects (and pairs when asked); the outcome reaches the connection-state callable.
def ble_connect(id: str) -> asyncio.Future[None]: ...
# Disconnects.
def ble_disconnect(id: str) -> asyncio.Future[None]: ...
# Adapter state changes as a CentralAdapterState int.
def set_adapter_state_callback(func: Callable[[int], object] | None) -> None: ...
# Every discovered device as (id, ScanResult).
def set_device_discovered_callback(func: Callable[[str, ScanResult], object] | None) -> None: ...
# Headsets found by the scan as (id, ScanResult).
def set_scan_result_callback(func: Callable[[str, ScanResult], object] | None) -> None: ...
# Connection state changes as (id, ConnectionState int).
def set_connection_state_callback(func: Callable[[str, int], object] | None) -> None: ...
# Data notifications as (id, frame bytes).
def set_received_data_callback(func: Callable[[str, bytes], object] | None) -> None: ...
# Battery level in percent as (id, level).
def set_battery_level_callback(func: Callable[[str, int], object] | None) -> None: ...
# Device information after a connect as (id, BLEDeviceInfo).
def set_device_info_callback(func: Callable[[str, BLEDeviceInfo], object] | None) -> None: ...

# ---- firmware update ----

# Update state as text: "Starting" ... then the last: "Completed", "Rebooting" (delivered, the
# headset restarted without saying so) or "Error".
def set_dfu_state_py_callback(func: Callable[[str], object] | None) -> None: ...
# Transfer progress as (percent, bytes uploaded, bytes total).
def set_dfu_progress_py_callback(func: Callable[[float, int, int], object] | None) -> None: ...
# Starts updating the main controller through a connected client; resolves once started.
def tcp_start_dfu(client: OrviaClient, ota_path: str) -> asyncio.Future[tuple[()]]: ...
# Updates the BLE module of a connected headset; resolves when done.
def ble_start_dfu(device_id: str, ota_path: str) -> asyncio.Future[tuple[()]]: ...

# ---- LSL ----

# Opens the LSL outlet that the EEG stream feeds.
def start_lsl_outlet(config: LslConfig | None = None) -> None: ...
# Closes the outlet.
def stop_lsl_outlet() -> None: ...

__all__ = [
    "LogLevel", "MsgType", "NoiseTypes", "EegSampleRate", "EegSignalGain", "EegSignalSource",
    "ImuSampleRate", "WiFiSecurity", "LeadOffChip", "LeadOffFreq", "LeadOffCurrent",
    "MdnsScanResult", "OrviaClient", "MessageParser", "NotchFilter", "SosFilter", "PyTcpClient",
    "PyTcpStream", "LslConfig", "LslInletConfig", "LowPassFilter", "HighPassFilter",
    "BandPassFilter", "BandStopFilter", "set_env_noise_cfg", "remove_env_noise",
    "remove_env_noise_notch", "remove_env_noise_sosfiltfilt", "set_msg_resp_callback",
    "set_eeg_data_callback", "set_imu_data_callback", "set_imp_data_callback", "mdns_start_scan",
    "mdns_start_scan_multi", "mdns_stop_scan", "set_cfg", "clear_eeg_buffer", "clear_imu_buffer",
    "clear_imp_eeg_buffers", "get_eeg_buffer", "get_imu_buffer", "parse_eeg_data",
    "calculate_fft_data", "apply_impendance_filter", "apply_impendance_sosfiltfilt",
    "apply_eeg_filter", "apply_eeg_sosfiltfilt", "apply_lowpass_filter", "apply_highpass_filter",
    "apply_bandpass_filter", "apply_bandstop_filter", "get_ble_device_info", "get_wifi_config",
    "get_wifi_status", "set_ble_device_info", "set_wifi_config", "start_edf_recording",
    "stop_edf_recording", "is_edf_recording", "add_edf_annotation", "CentralAdapterState",
    "ConnectionState", "BLEDeviceInfo", "ScanResult", "init_adapter", "ble_start_scan",
    "ble_stop_scan", "ble_connect", "ble_disconnect", "set_adapter_state_callback",
    "set_device_discovered_callback", "set_scan_result_callback", "set_connection_state_callback",
    "set_received_data_callback", "set_battery_level_callback", "set_device_info_callback",
    "set_dfu_state_py_callback", "set_dfu_progress_py_callback", "tcp_start_dfu", "ble_start_dfu",
    "start_lsl_outlet", "stop_lsl_outlet",
]
