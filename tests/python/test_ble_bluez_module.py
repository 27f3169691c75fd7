"""The product module's BLE functions over the BlueZ backend, against python-dbusmock's BlueZ on a
private system bus: scanning, connecting, notifications, chunked writes, pairing on demand and
disconnecting, as a user of orvia_sdk sees them. The module runs in a process of its own
(tests/python/ble_module_driver.py), so that its first BLE call meets the private bus."""

import json
import os
import sys

import dbus
import pytest

from bluez_mock import (BATTERY_LEVEL, COMMAND, DATA_NOTIFY, DEVICE1, DEVICE_INFO, HEADSET,
                        HEADSET_GATT_WITHOUT_BATTERY, VESK_SERVICE, BluezMock, LineProcess, sig, wait_until)

DRIVER = os.path.join(os.path.dirname(__file__), "ble_module_driver.py")


class Module(LineProcess):
    """orvia_sdk in its own process: one Python expression per call, callables recorded."""

    def __init__(self):
        super().__init__([sys.executable, DRIVER], lambda line: line.startswith('["cb"'))

    def ok(self, expression, timeout=30):
        answer = json.loads(self(expression, timeout))
        assert answer[0] == "ok", f"{expression}: {answer}"
        return answer[1]

    def calls(self, name):
        return [json.loads(line)[2] for line in self.seen() if json.loads(line)[1] == name]


@pytest.fixture
def bluez():
    try:
        import orvia_sdk  # the driver imports the installed module
    except ImportError:
        pytest.skip("orvia_sdk is not installed")
    if not hasattr(orvia_sdk, "init_adapter"):
        pytest.skip("this build of orvia_sdk has no BLE functions")
    mock = BluezMock().start()
    mock.add_adapter()
    yield mock
    mock.stop()


@pytest.fixture
def module(bluez):
    sdk = Module()
    assert sdk.ok("await sdk.init_adapter()") is None
    yield sdk
    sdk.close()


def advertise_until(bluez, heard, manufacturer_data):
    """The headset advertises (a manufacturer data report each time) until `heard` holds."""
    device = bluez.mock_iface(bluez.device_path())
    data = dbus.Dictionary({dbus.UInt16(k): dbus.Array([dbus.Byte(b) for b in v], signature="y", variant_level=1)
                            for k, v in manufacturer_data.items()}, signature="qv")
    return wait_until(lambda: device.UpdateProperties(DEVICE1, {"ManufacturerData": data}) or heard(),
                      timeout=10, interval=0.1)


def connect(bluez, module, **headset):
    bluez.add_headset(**headset)
    assert module.ok(f"await sdk.ble_connect({HEADSET!r})") is None


def test_scan_with_filter_reports_the_headset_and_its_manufacturer_data(bluez, module):
    module.ok(f"sdk.ble_start_scan([{VESK_SERVICE!r}])")
    (scan_filter,) = bluez.adapter_calls("SetDiscoveryFilter")[-1]
    assert [str(u) for u in scan_filter["UUIDs"]] == [VESK_SERVICE]
    assert scan_filter["Transport"] == "le"
    assert len(bluez.adapter_calls("StartDiscovery")) == 1

    bluez.add_headset(name="Reridi [EEG-23456]")
    assert advertise_until(bluez, lambda: module.calls("scan_result"), {0x4C56: b"\x5a\x01"})
    id_, result = module.calls("scan_result")[0]
    assert id_ == HEADSET
    assert (result["id"], result["name"], result["rssi"]) == (HEADSET, "Reridi [EEG-23456]", -52)
    assert (result["battery_level"], result["is_in_pairing_mode"]) == (90, True)
    id_, discovered = module.calls("device_discovered")[0]
    assert (id_, discovered["name"], discovered["battery_level"], discovered["is_in_pairing_mode"]) == (
        HEADSET, "Reridi [EEG-23456]", 0, False)

    module.ok("sdk.ble_stop_scan()")
    assert len(bluez.adapter_calls("StopDiscovery")) == 1


def test_connect_reports_states_device_info_and_routes_notifications(bluez, module):
    connect(bluez, module)
    assert module.calls("connection_state") == [[HEADSET, 0], [HEADSET, 1]]
    ((id_, info),) = module.calls("device_info")
    assert id_ == HEADSET
    assert [info[k] for k in ("manufacturer", "model", "serial", "hardware", "firmware")] == list(DEVICE_INFO.values())
    for uuid in (DATA_NOTIFY, BATTERY_LEVEL):
        assert len(bluez.calls(bluez.characteristic_path(uuid), "StartNotify")) == 1

    payloads = [bytes(range(20)), b"\x00\xff", bytes(range(7, 27))]
    for data in payloads:
        bluez.notify(DATA_NOTIFY, data)
    bluez.notify(BATTERY_LEVEL, b"\x57\x64")
    assert wait_until(lambda: len(module.calls("received_data")) == 3 and module.calls("battery_level"))
    assert module.calls("received_data") == [[HEADSET, d.hex()] for d in payloads]
    assert module.calls("battery_level") == [[HEADSET, 87]]


def test_requests_arrive_in_chunks_of_twenty_bytes(bluez, module):
    connect(bluez, module)
    module.ok(f"await sdk.set_wifi_config({HEADSET!r}, True, sdk.WiFiSecurity.SECURITY_WPA2_MIXED_PSK, "
              "'café-laboratory-network', 's3cret-pass')")
    writes = bluez.writes(COMMAND)
    assert {kind for _, kind in writes} == {"command"}
    sizes = [len(chunk) for chunk, _ in writes]
    assert len(sizes) >= 3 and sizes[:-1] == [20] * (len(sizes) - 1) and 0 < sizes[-1] <= 20
    frame = b"".join(chunk for chunk, _ in writes)
    assert "café-laboratory-network".encode() in frame and b"s3cret-pass" in frame


def test_pairing_when_a_read_first_fails_with_an_authentication_error(bluez, module):
    connect(bluez, module, needs_pairing=("ReadValue",))
    assert module.calls("connection_state") == [[HEADSET, 0], [HEADSET, 1]]
    assert len(bluez.calls(bluez.device_path(), "Pair")) == 1
    assert bluez.device_props()["Paired"]
    # The battery read failed with "not paired", then succeeded once paired.
    assert len(bluez.calls(bluez.characteristic_path(BATTERY_LEVEL), "ReadValue")) == 2
    ((_, info),) = module.calls("device_info")
    assert info["manufacturer"] == DEVICE_INFO[sig(0x2A29)]


def test_disconnect_reports_disconnecting_then_disconnected_and_stops_the_data(bluez, module):
    connect(bluez, module)
    assert module.ok(f"await sdk.ble_disconnect({HEADSET!r})") is None
    assert wait_until(lambda: len(module.calls("connection_state")) == 4)
    assert module.calls("connection_state")[2:] == [[HEADSET, 2], [HEADSET, 3]]
    assert len(bluez.calls(bluez.device_path(), "Disconnect")) == 1
    bluez.notify(DATA_NOTIFY, b"\x01")
    assert not wait_until(lambda: module.calls("received_data"), timeout=0.3)


@pytest.mark.parametrize("disconnect_between, states", [(True, [0, 1, 2, 3, 0, 1]), (False, [0, 1, 0, 1])],
                         ids=["after a disconnect", "while connected"])
def test_a_connect_again_delivers_every_notification_once(bluez, module, disconnect_between, states):
    connect(bluez, module)
    if disconnect_between:
        assert module.ok(f"await sdk.ble_disconnect({HEADSET!r})") is None
        assert wait_until(lambda: len(module.calls("connection_state")) == 4)
        # The sessions outlive the link in bluetoothd: the disconnect ends what the connect began.
        for uuid in (DATA_NOTIFY, BATTERY_LEVEL):
            assert len(bluez.calls(bluez.characteristic_path(uuid), "StopNotify")) == 1
    assert module.ok(f"await sdk.ble_connect({HEADSET!r})") is None
    assert [state for _, state in module.calls("connection_state")] == states

    bluez.notify(DATA_NOTIFY, b"\x01")
    bluez.notify(BATTERY_LEVEL, b"\x3c")
    bluez.notify(DATA_NOTIFY, b"\x02")  # the last: once it is in, the others are
    assert wait_until(lambda: module.calls("received_data")[-1:] == [[HEADSET, "02"]])
    assert module.calls("received_data") == [[HEADSET, "01"], [HEADSET, "02"]]
    assert module.calls("battery_level") == [[HEADSET, 60]]


@pytest.mark.parametrize("layout", ["GATT Battery Level", "Battery1 of the battery plugin"])
def test_battery_level_changes_reach_the_callable(bluez, module, layout):
    if layout == "GATT Battery Level":
        connect(bluez, module)
        change = lambda level: bluez.notify(BATTERY_LEVEL, bytes([level]))  # noqa: E731
    else:
        # bluetoothd hides the Battery Service and adds Battery1 a moment after the connect.
        connect(bluez, module, gatt=HEADSET_GATT_WITHOUT_BATTERY, battery1=87)
        assert wait_until(bluez.has_battery1)
        change = bluez.set_battery1
    change(86)
    change(85)
    assert wait_until(lambda: len(module.calls("battery_level")) == 2)
    assert module.calls("battery_level") == [[HEADSET, 86], [HEADSET, 85]]
