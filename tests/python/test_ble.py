"""The BLE functions and callbacks against the in-process fake central of the test-only module."""

import asyncio
import ctypes
import logging
import threading
import time

import pytest

ADDRESS = "C0:FF:EE:12:34:56"
PELLIX = "4de50001-a20c-ae01-bf63-0242ac130002"
VESK = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"
DATA = "4de50003-a20c-ae01-bf63-0242ac130002"
COMMAND = "4de50002-a20c-ae01-bf63-0242ac130002"
BATTERY = "00002a19-0000-1000-8000-00805f9b34fb"
TARGETS = ("orvia_sdk.ble.lib", "orvia_sdk.python.ble.py_mod_ble", "veldran_ble_core.callbacks",
           "orvia_sdk.proto.orvia.msg_builder.orvia_msg_builder")
SETTERS = ("set_scan_result_callback", "set_device_discovered_callback", "set_device_info_callback",
           "set_adapter_state_callback", "set_battery_level_callback", "set_received_data_callback",
           "set_connection_state_callback")
# The log bridge reads a target's level at its first record, which another test file may log
# before these tests run: let every line through from the start.
for _target in TARGETS:
    logging.getLogger(_target).setLevel(logging.DEBUG)


class Records(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self, level=None):
        return [r.getMessage() for r in self.records if level is None or r.levelno == level]


@pytest.fixture
def logs():
    handler = Records()
    for target in TARGETS:
        logging.getLogger(target).addHandler(handler)
    yield handler
    for target in TARGETS:
        logging.getLogger(target).removeHandler(handler)


@pytest.fixture
def ble(testing):
    testing.ble_fake_reset()
    yield testing
    for setter in SETTERS:
        getattr(testing, setter)(None)
    testing.ble_fake_reset()


def run(awaitable):
    async def main():
        return await awaitable()
    return asyncio.run(main())


def wait_for(predicate, timeout=3.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.002)


def ready(ble):
    assert run(ble.init_adapter) is None
    wait_for(lambda: ble.ble_fake_event_streams() == 1)


def connect(ble, id=ADDRESS):
    assert run(lambda: ble.ble_connect(id)) is None


# ---- adapter, advertisements and scanning ----

def test_init_without_adapter_resolves_to_none_and_later_operations_find_none(ble, logs):
    ble.ble_fake_reset(adapters=0)
    assert run(ble.init_adapter) is None
    states = []
    ble.set_connection_state_callback(lambda *a: states.append(a))
    connect(ble)
    assert "No central adapter available." in logs.messages(logging.ERROR)
    assert states == []


def test_second_init_does_not_double_the_events(ble):
    states = []
    ble.set_adapter_state_callback(states.append)
    ready(ble)
    ready(ble)
    ble.ble_fake_emit_state(2)
    wait_for(lambda: states)
    time.sleep(0.05)
    assert states == [2]


MANUFACTURER_CASES = [
    # advertised service, company id, data, battery, pairing
    (VESK, 0x4C56, b"\x5a\x01", 90, True),
    (VESK, 0x4C56, b"\x5a\x02", 90, False),
    (VESK, 0x4C56, b"\x5a", 0, False),
    (PELLIX, 0x4C56, bytes([0, 0, 0, 0, 0, 0, 100, 1]), 100, True),
    (PELLIX, 0x4C56, bytes(7), 0, False),
    (VESK, 0x564C, b"\x33\x01", 0x33, True),
    ("0000180d-0000-1000-8000-00805f9b34fb", 0x4C56, b"\x5a\x01", 0, False),
]


@pytest.mark.parametrize("service, company, data, battery, pairing", MANUFACTURER_CASES)
def test_manufacturer_data_gives_battery_and_pairing_mode(ble, service, company, data, battery,
                                                          pairing):
    ble.ble_fake_add_headset(ADDRESS, None, service=service)
    got = []
    ready(ble)
    ble.ble_start_scan()
    ble.set_scan_result_callback(lambda id, r: got.append((id, r)))
    ble.ble_fake_emit_manufacturer_data(ADDRESS, company, data)
    wait_for(lambda: got)
    id, result = got[0]
    assert (id, result.id, result.name, result.rssi) == (ADDRESS, ADDRESS, "N/A", -60)
    assert (result.battery_level, result.is_in_pairing_mode) == (battery, pairing)


@pytest.mark.parametrize("name, reported", [(None, "Reridi [EEG-23456]"), ("N/A", "Reridi [EEG-23456]"),
                                            ("Lab 7", "Lab 7")])
def test_discovered_devices_are_reported_only_while_scanning(ble, name, reported):
    ble.ble_fake_add_headset(ADDRESS, name)
    got, states = [], []
    ble.set_device_discovered_callback(lambda id, r: got.append(r))
    ble.set_adapter_state_callback(states.append)
    ready(ble)
    ble.ble_fake_emit_discovered(ADDRESS)
    ble.ble_fake_emit_state(1)  # handled after the discovery: the listener is past it
    wait_for(lambda: states)
    assert got == []
    ble.ble_start_scan(None)
    ble.ble_fake_emit_discovered(ADDRESS)
    wait_for(lambda: got)
    assert (got[0].name, got[0].is_in_pairing_mode, got[0].battery_level) == (reported, False, 0)


def test_scan_filter_forms_and_logging(ble, logs):
    ready(ble)
    ble.ble_start_scan(("4DE50001-A20C-AE01-BF63-0242AC130002",
                        "{0d740001-d26f-4dbb-95e8-a4f5c55c57a9}",
                        "urn:uuid:0d740001-d26f-4dbb-95e8-a4f5c55c57a9",
                        "4de50001a20cae01bf630242ac130002"))
    assert ble.ble_fake_scan_starts() == [[PELLIX, VESK, VESK, PELLIX]]
    assert ("start_scan_with_uuids: [" + ", ".join([PELLIX, VESK, VESK, PELLIX]) + "]"
            in logs.messages(logging.INFO))
    ble.ble_start_scan([])  # already scanning: logged, nothing reaches the platform
    assert len(ble.ble_fake_scan_starts()) == 1
    ble.ble_stop_scan()
    assert not ble.ble_scan_running()
    ble.ble_start_scan(with_uuids=[])
    assert ble.ble_fake_scan_starts()[1] == []


def test_scan_argument_errors(ble, logs):
    ready(ble)
    with pytest.raises(TypeError, match="with_uuids"):
        ble.ble_start_scan(PELLIX)
    with pytest.raises(TypeError, match="with_uuids"):
        ble.ble_start_scan([PELLIX, 5])
    for text in ["not-a-uuid", "", "0000180f-0000-1000-8000-00805f9b34f", "x"]:
        with pytest.raises(ValueError, match=f"^argument 'with_uuids': '{text}' is not a UUID"):
            ble.ble_start_scan([PELLIX, text])
    assert not ble.ble_scan_running()
    assert ble.ble_fake_scan_starts() == []
    assert not [m for m in logs.messages() if m.startswith("start_scan_with_uuids")]


def test_failed_scan_start_is_logged_and_clears_the_flag(ble, logs):
    ble.ble_fake_reset(start_scan_error="adapter busy")
    ready(ble)
    ble.ble_start_scan()
    assert not ble.ble_scan_running()
    assert "Failed to start scan: adapter busy" in logs.messages(logging.ERROR)


def test_scan_start_and_stop_release_the_interpreter_lock(ble):
    ble.ble_fake_reset(scan_latency_ms=300)
    ready(ble)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        time.sleep(0.02)
        before = len(ticks)
        ble.ble_start_scan()
        during_start = len(ticks) - before
        before = len(ticks)
        ble.ble_stop_scan()
        during_stop = len(ticks) - before
    finally:
        stop.set()
        thread.join()
    assert during_start >= 5 and during_stop >= 5


def test_stop_scan_empties_the_two_scan_slots(ble):
    ble.ble_fake_add_headset(ADDRESS, "x", service=VESK)
    got = []
    ready(ble)
    ble.set_scan_result_callback(lambda id, r: got.append(r))
    ble.ble_stop_scan()
    ble.ble_start_scan()
    ble.ble_fake_emit_manufacturer_data(ADDRESS, 0x4C56, b"\x01\x01")
    time.sleep(0.05)
    assert got == []
    ble.set_scan_result_callback(lambda id, r: got.append(r))
    ble.ble_fake_emit_manufacturer_data(ADDRESS, 0x4C56, b"\x01\x01")
    wait_for(lambda: got)


# ---- callbacks ----

def test_callables_may_call_setters_and_stop_the_scan_from_inside(ble):
    ble.ble_fake_add_headset(ADDRESS, "x", service=VESK)
    got = []

    def on_result(id, result):
        got.append(result)
        ble.set_scan_result_callback(None)
        ble.set_adapter_state_callback(lambda s: None)
        ble.ble_stop_scan()

    ready(ble)
    ble.ble_start_scan()
    ble.set_scan_result_callback(on_result)
    for _ in range(3):
        ble.ble_fake_emit_manufacturer_data(ADDRESS, 0x4C56, b"\x01\x01")
    wait_for(lambda: not ble.ble_scan_running())
    time.sleep(0.05)
    assert len(got) == 1


@pytest.mark.parametrize("raised", [ValueError("boom"), SystemExit(3)], ids=repr)
def test_raising_callables_are_logged_and_stay_registered(ble, logs, raised):
    calls = []

    def broken(state):
        calls.append(state)
        raise raised

    ble.set_adapter_state_callback(broken)
    ready(ble)
    ble.ble_fake_emit_state(2)
    ble.ble_fake_emit_state(1)
    wait_for(lambda: len(calls) == 2)
    wait_for(lambda: len([m for m in logs.messages(logging.ERROR)
                          if m.startswith("Error calling callback: ")]) == 2)
    errors = [m for m in logs.messages(logging.ERROR) if m.startswith("Error calling callback: ")]
    assert f"type: <class '{type(raised).__name__}'>, value: {raised!r}" in errors[0]

    # A value that cannot be called is refused and the callable stays.
    with pytest.raises(TypeError, match="^argument 'func': must be callable or None, not int$"):
        ble.set_adapter_state_callback(5)
    ble.ble_fake_emit_state(1)
    wait_for(lambda: len(calls) == 3)


def test_adapter_state_none_installs_a_quiet_callable(ble, logs):
    ble.set_adapter_state_callback(None)
    ready(ble)
    ble.ble_fake_emit_state(2)
    wait_for(lambda: "run_adapter_state_callback: PoweredOff" in logs.messages(logging.INFO))
    assert "Adapter state callback is not set" not in logs.messages(logging.ERROR)


def test_free_string_through_ctypes(testing):
    module = ctypes.CDLL(testing.__file__)
    module.free_string.argtypes = [ctypes.c_void_p]
    module.free_string(None)
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    block = libc.malloc(6)
    ctypes.memmove(block, b"hello\x00", 6)
    module.free_string(block)


def test_product_module_exports_free_string():
    import orvia_sdk._orvia_sdk as product
    assert ctypes.CDLL(product.__file__).free_string is not None


# ---- connect, disconnect, notifications ----

def test_connect_reports_states_and_device_info(ble, logs):
    ble.ble_fake_add_headset(ADDRESS, "Reridi EEG")
    states, infos = [], []
    ble.set_connection_state_callback(lambda id, s: states.append((id, s)))
    ble.set_device_info_callback(lambda id, info: infos.append((id, info)))
    ready(ble)
    connect(ble, ADDRESS.lower())
    assert states == [(ADDRESS, 0), (ADDRESS, 1)]
    id, info = infos[0]
    assert id == ADDRESS
    assert (info.manufacturer, info.model, info.serial, info.hardware, info.firmware) == (
        "Veldran", "RX-32", "SN0001", "HW1.0", "FW2.3")
    assert f"Successfully connected to peripheral: {ADDRESS.lower()}" in logs.messages(logging.INFO)


def test_connect_to_an_unknown_device_reports_disconnected(ble, logs):
    states = []
    ble.set_connection_state_callback(lambda id, s: states.append((id, s)))
    ready(ble)
    connect(ble)
    assert states == [(ADDRESS, 0), (ADDRESS, 3)]
    assert "Failed to connect to peripheral: Device not found" in logs.messages(logging.ERROR)


def test_connect_argument_errors(ble):
    ready(ble)
    states = []
    ble.set_connection_state_callback(lambda id, s: states.append((id, s)))
    with pytest.raises(TypeError):
        ble.ble_connect(5)
    with pytest.raises(RuntimeError, match="^Bluetooth address has to be 6 bytes long$"):
        run(lambda: ble.ble_connect("0A:1B:2C:3D:4E"))
    with pytest.raises(RuntimeError, match="^Invalid digit in address: "):
        run(lambda: ble.ble_disconnect("0A-1B-2C-3D-4E-5F"))
    assert states == []


def test_pairing_on_demand_from_python(ble):
    ble.ble_fake_add_headset(ADDRESS, "x", needs_pairing=True)
    ble.ble_fake_add_headset("00:00:00:00:00:01", "y", needs_pairing=True, pairing_status=19)
    states = []
    ble.set_connection_state_callback(lambda id, s: states.append((id, s)))
    ready(ble)
    connect(ble)
    connect(ble, "00:00:00:00:00:01")
    assert states == [(ADDRESS, 0), (ADDRESS, 1), ("00:00:00:00:00:01", 0), ("00:00:00:00:00:01", 3)]
    assert ble.ble_fake_pair_requests(ADDRESS) == 1


def test_disconnect_reports_disconnecting_then_the_adapter_reports_disconnected(ble):
    ble.ble_fake_add_headset(ADDRESS, "x")
    states = []
    ble.set_connection_state_callback(lambda id, s: states.append((id, s)))
    ready(ble)
    connect(ble)
    del states[:]
    assert run(lambda: ble.ble_disconnect(ADDRESS)) is None
    wait_for(lambda: len(states) == 2)
    assert states == [(ADDRESS, 2), (ADDRESS, 3)]
    assert not ble.ble_notification_task_running(ADDRESS)


def test_notifications_reach_the_data_and_battery_callables(ble, logs):
    ble.ble_fake_add_headset(ADDRESS, "x")
    data, battery = [], []
    ble.set_received_data_callback(lambda id, b: data.append((id, b)))
    ble.set_battery_level_callback(lambda id, level: battery.append((id, level)))
    ready(ble)
    connect(ble)
    connect(ble)  # a reconnect replaces the notification task: nothing arrives twice
    ble.ble_fake_notify(ADDRESS, DATA, b"\x01\x02\x03")
    ble.ble_fake_notify(ADDRESS, DATA, b"")
    ble.ble_fake_notify(ADDRESS, BATTERY, b"")
    ble.ble_fake_notify(ADDRESS, BATTERY, b"\x57\x64")
    wait_for(lambda: battery)
    time.sleep(0.05)
    assert data == [(ADDRESS, b"\x01\x02\x03"), (ADDRESS, b"")]
    assert battery == [(ADDRESS, 87)]
    assert "x, empty battery level notification skipped" in logs.messages(logging.DEBUG)


# ---- requests and the write path ----

def test_requests_resolve_to_their_message_ids_and_write_their_frames(ble):
    ble.ble_fake_add_headset(ADDRESS, "x")
    ready(ble)
    connect(ble)
    first = run(lambda: ble.get_ble_device_info(ADDRESS))
    second = run(lambda: ble.get_wifi_status(ADDRESS))
    assert second == first + 1
    writes = ble.ble_fake_writes()
    assert [w[1] for w in writes] == [COMMAND, COMMAND]
    assert all(w[3] for w in writes)  # without response
    assert [len(w[2]) for w in writes] == [19 if first < 128 else 20, 19 if second < 128 else 20]


def test_wifi_request_sends_utf8_and_hides_the_password(ble, logs):
    ble.ble_fake_add_headset(ADDRESS, "x")
    ready(ble)
    connect(ble)
    run(lambda: ble.set_wifi_config(ADDRESS, True, ble.WiFiSecurity.SECURITY_WPA2_MIXED_PSK,
                                    "café", "s3cret-pass"))
    frame = b"".join(bytes(w[2]) for w in ble.ble_fake_writes())
    assert "café".encode() in frame and b"s3cret-pass" in frame
    assert [len(w[2]) for w in ble.ble_fake_writes()][:-1] == [20] * (len(frame) // 20)
    assert not [m for m in logs.messages() if "s3cret" in m]


def test_request_argument_errors(ble):
    with pytest.raises(TypeError):
        ble.set_wifi_config(ADDRESS, True, 2, "lab", "")
    with pytest.raises(TypeError):
        ble.set_wifi_config(ADDRESS, 1, ble.WiFiSecurity.SECURITY_OPEN, "lab", "")
    with pytest.raises(TypeError):
        ble.get_wifi_config(None)


def test_request_that_writes_nothing_raises(ble, logs):
    with pytest.raises(RuntimeError, match="^Failed to send BLE command: No central adapter available.$"):
        run(lambda: ble.get_wifi_config(ADDRESS))
    ready(ble)
    with pytest.raises(RuntimeError, match="^Failed to send BLE command: Device not found$"):
        run(lambda: ble.get_wifi_config(ADDRESS))
    assert "Write value process failed: Device not found" in logs.messages(logging.ERROR)


def test_concurrent_requests_to_one_device_never_interleave(ble):
    ble.ble_fake_add_headset(ADDRESS, "x", write_latency_ms=3)
    ready(ble)
    connect(ble)

    async def both():
        return await asyncio.gather(
            ble.set_ble_device_info(ADDRESS, "M" * 30, "A" * 30),
            ble.set_ble_device_info(ADDRESS, "N" * 30, "B" * 30))

    asyncio.run(both())
    chunks = [bytes(w[2]) for w in ble.ble_fake_writes()]
    frames = [b"".join(chunks[:len(chunks) // 2]), b"".join(chunks[len(chunks) // 2:])]
    assert all((b"M" * 30 in f and b"A" * 30 in f) or (b"N" * 30 in f and b"B" * 30 in f)
               for f in frames)
