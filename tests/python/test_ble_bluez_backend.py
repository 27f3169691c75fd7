"""The BlueZ backend of the BLE central against python-dbusmock's BlueZ on a private system bus,
driven through the C++ tool that speaks the backend's own interface."""

import os
import time

import dbus
import pytest

from bluez_mock import (BATTERY_LEVEL, CCCD, COMMAND, DATA_NOTIFY, DEVICE_INFO, HEADSET, HEADSET_GATT_WITHOUT_BATTERY,
                        PAIRING_METHODS, PELLIX_SERVICE, VESK_SERVICE, BluezMock, LineProcess, sig, wait_until)

ALREADY_NOTIFYING = "error Error { code: HRESULT(0x800700B7), message: \"org.bluez.Error.Failed: Already notifying\" }"
NOT_NOTIFYING = "error Error { code: HRESULT(0x8007139F), message: \"org.bluez.Error.Failed: Not notifying\" }"

TOOL = os.path.join(os.environ.get("ORVIA_TOOLS_DIR", ""), "ble_central_tool")


class CentralTool(LineProcess):
    """The tool, one command at a time; "event" and "value" lines arrive whenever they come."""

    def __init__(self):
        super().__init__([TOOL], lambda line: line.startswith(("event ", "value ")))

    def ok(self, command, timeout=20):
        answer = self(command, timeout)
        assert answer.startswith("ok"), f"{command}: {answer}"
        return answer[3:]

    def seen(self, prefix=""):
        return super().seen(lambda line: line.startswith(prefix))


@pytest.fixture
def bluez():
    if not os.path.exists(TOOL):
        pytest.skip("ble_central_tool is not built (ORVIA_TOOLS_DIR)")
    mock = BluezMock().start()
    yield mock
    mock.stop()


@pytest.fixture
def central(bluez):
    tool = CentralTool()
    yield tool
    tool.close()


def connected_headset(bluez, central, **headset):
    bluez.add_adapter()
    bluez.add_headset(**headset)
    central.ok("adapters")
    central.ok(f"connect {HEADSET}")
    return central


def test_no_bluez_on_the_bus_lists_no_adapter(bluez):
    bluez.stop_bluez()
    tool = CentralTool()
    try:
        assert tool("adapters") == "ok 0"
    finally:
        tool.close()


def test_adapter_info_state_and_power_events(bluez, central):
    bluez.add_adapter()
    assert central.ok("adapters") == "1; hci0 (00:01:02:03:04:05) PoweredOn"
    # A "just works" agent, the default one.
    assert wait_until(lambda: bluez.agents() == (["/org/orvia_sdk/agent"], "/org/orvia_sdk/agent"))
    assert central.ok("adapters") == "1; hci0 (00:01:02:03:04:05) PoweredOn (same object)"
    central.ok("events")
    bluez.mock_iface("/org/bluez/hci0").UpdateProperties("org.bluez.Adapter1", {"Powered": False})
    assert wait_until(lambda: central.seen("event StateUpdate PoweredOff"))


def test_scan_sets_an_le_filter_with_the_services_and_stops(bluez, central):
    bluez.add_adapter()
    central.ok("adapters")
    central.ok(f"scan {VESK_SERVICE},{PELLIX_SERVICE}")
    (filter_,) = bluez.adapter_calls("SetDiscoveryFilter")[-1]
    assert [str(u) for u in filter_["UUIDs"]] == [VESK_SERVICE, PELLIX_SERVICE]
    assert filter_["Transport"] == "le"
    assert filter_["DuplicateData"] is True or filter_["DuplicateData"] == 1
    assert len(bluez.adapter_calls("StartDiscovery")) == 1
    central.ok("stopscan")
    assert len(bluez.adapter_calls("StopDiscovery")) == 1
    central.ok("stopscan")  # nothing to stop: not an error


def test_discovered_device_and_manufacturer_data(bluez, central):
    bluez.add_adapter()
    central.ok("adapters")
    central.ok("events")
    central.ok("scan")
    bluez.add_headset(manufacturer_data={0x4C56: b"\x5a\x01"})
    assert wait_until(lambda: central.seen("event ManufacturerData"))
    assert central.seen("event DeviceDiscovered") == [f"event DeviceDiscovered {HEADSET}"]
    assert central.seen("event ManufacturerData") == [f"event ManufacturerData {HEADSET} 4c56=5a01"]
    assert central.seen("event Services") == [f"event Services {HEADSET} {VESK_SERVICE}"]
    assert central.ok(f"props {HEADSET}") == f"name=Reridi [EEG-23456] rssi=-52 mfr4c56=5a01 uuid={VESK_SERVICE}"
    assert central("props 11:22:33:44:55:66") == "error Device not found"


def test_a_device_bluez_knew_before_is_discovered_when_heard(bluez, central):
    bluez.add_adapter()
    bluez.add_headset(manufacturer_data={0x4C56: b"\x5a\x01"})
    central.ok("adapters")
    central.ok("events")
    central.ok("scan")
    bluez.mock_iface(bluez.device_path()).UpdateProperties("org.bluez.Device1", {"RSSI": dbus.Int16(-40)})
    assert wait_until(lambda: central.seen("event Services"))
    assert central.seen("event") == [f"event DeviceDiscovered {HEADSET}", f"event ManufacturerData {HEADSET} 4c56=5a01",
                                      f"event Services {HEADSET} {VESK_SERVICE}"]
    bluez.mock_iface(bluez.device_path()).UpdateProperties("org.bluez.Device1", {"RSSI": dbus.Int16(-45)})
    assert wait_until(lambda: central.seen("event DeviceUpdated"))


def test_connect_resolves_services_and_lists_the_gatt_table(bluez, central):
    connected_headset(bluez, central)
    assert central.ok(f"connected {HEADSET}") == "true"
    gatt = central.ok(f"gatt {HEADSET} cached").split("; ")
    assert gatt[0] == "GattCommunicationStatus(0)"
    assert gatt[1] == f"service {VESK_SERVICE} char {COMMAND} 0c char {DATA_NOTIFY} 10 desc {CCCD}"
    assert gatt[2] == f"service {sig(0x180F)} char {BATTERY_LEVEL} 12 desc {CCCD}"
    assert gatt[3].startswith(f"service {sig(0x180A)} char {sig(0x2A29)} 02")
    assert central.ok(f"gatt {HEADSET} uncached").split("; ") == gatt


def test_connect_waits_at_most_five_seconds_for_unresolved_services(bluez, central):
    bluez.add_adapter()
    bluez.add_headset(resolve_services=False)
    central.ok("adapters")
    started = time.monotonic()
    central.ok(f"connect {HEADSET}")
    assert time.monotonic() - started >= 4.5
    # The cache answers at once with what it holds; nothing resolved means unreachable over the air.
    assert central.ok(f"gatt {HEADSET} cached").startswith("GattCommunicationStatus(0); service")


def test_reads_notifications_and_writes(bluez, central):
    connected_headset(bluez, central)
    assert central.ok(f"read {HEADSET} {BATTERY_LEVEL}") == "57"
    for uuid, text in DEVICE_INFO.items():
        assert bytes.fromhex(central.ok(f"read {HEADSET} {uuid}")).decode() == text
    central.ok(f"subscribe {HEADSET} {DATA_NOTIFY}")
    payloads = [bytes(range(20)), b"\x00", bytes([0xff] * 7)]
    for data in payloads:
        bluez.notify(DATA_NOTIFY, data)
    assert wait_until(lambda: len(central.seen("value")) == 3)
    assert central.seen("value") == [f"value {DATA_NOTIFY} {d.hex()}" for d in payloads]
    central.ok(f"write {HEADSET} {COMMAND} 0a0b0c command")
    central.ok(f"write {HEADSET} {COMMAND} 0d request")
    assert bluez.writes(COMMAND) == [(b"\x0a\x0b\x0c", "command"), (b"\x0d", "request")]


def test_not_paired_errors_ask_for_pairing_and_pairing_lifts_them(bluez, central):
    connected_headset(bluez, central, needs_pairing=PAIRING_METHODS)
    assert central.ok(f"paired {HEADSET}") == "false"
    answer = central(f"read {HEADSET} {BATTERY_LEVEL}")
    # ATT "insufficient encryption": the code every backend uses for "pair first".
    assert answer.startswith("error Error { code: HRESULT(0x8065000F), message: \"Insufficient Encryption")
    assert "org.bluez.Error.NotPermitted: Not paired" in answer
    assert central(f"subscribe {HEADSET} {DATA_NOTIFY}").startswith("error Error { code: HRESULT(0x8065000F)")
    assert central.ok(f"pair {HEADSET}") == "0"
    assert central.ok(f"paired {HEADSET}") == "true"
    assert central.ok(f"read {HEADSET} {BATTERY_LEVEL}") == "57"
    assert central.ok(f"pair {HEADSET}") == "3"  # already paired


def test_disconnect_reports_the_event(bluez, central):
    connected_headset(bluez, central)
    central.ok("events")
    central.ok(f"disconnect {HEADSET}")
    assert wait_until(lambda: central.seen("event DeviceDisconnected"))
    assert central.ok(f"connected {HEADSET}") == "false"
    central.ok(f"disconnect {HEADSET}")  # already disconnected: not an error
    assert "ManufacturerData" not in " ".join(central.seen("event"))


def test_bluez_leaving_disconnects_and_its_return_is_picked_up(bluez, central):
    connected_headset(bluez, central)
    central.ok("events")
    bluez.stop_bluez()
    assert wait_until(lambda: central.seen("event DeviceDisconnected"))
    assert central.ok("adapters") == "0"
    bluez.start_bluez()
    bluez.add_adapter()
    bluez.add_headset()
    assert wait_until(lambda: central("adapters") == "ok 1; hci0 (00:01:02:03:04:05) PoweredOn")
    # Pairing with the new BlueZ registers the agent with it first.
    assert central.ok(f"pair {HEADSET}") == "0"
    assert bluez.agents() == (["/org/orvia_sdk/agent"], "/org/orvia_sdk/agent")


def test_one_notify_session_per_client_outlives_a_disconnection(bluez, central):
    connected_headset(bluez, central)
    central.ok(f"subscribe {HEADSET} {DATA_NOTIFY}")
    assert central(f"subscribe {HEADSET} {DATA_NOTIFY}") == ALREADY_NOTIFYING
    central.ok(f"disconnect {HEADSET}")
    central.ok(f"connect {HEADSET}")
    assert central(f"subscribe {HEADSET} {DATA_NOTIFY}") == ALREADY_NOTIFYING
    central.ok(f"stopnotify {HEADSET} {DATA_NOTIFY}")
    assert central(f"stopnotify {HEADSET} {DATA_NOTIFY}") == NOT_NOTIFYING
    central.ok(f"subscribe {HEADSET} {DATA_NOTIFY}")


def test_battery1_level_is_followed_from_its_appearance(bluez, central):
    bluez.add_adapter()
    bluez.add_headset(gatt=HEADSET_GATT_WITHOUT_BATTERY, battery1=87)
    central.ok("adapters")
    central.ok(f"battery {HEADSET}")  # before the plugin offers the level
    central.ok(f"connect {HEADSET}")
    assert wait_until(lambda: central.seen("value battery"))
    bluez.set_battery1(86)
    assert wait_until(lambda: len(central.seen("value battery")) == 2)
    assert central.seen("value battery") == ["value battery 87 first", "value battery 86 changed"]
    central.ok(f"battery {HEADSET}")  # the level it has now, at once
    assert central.seen("value battery")[2:] == ["value battery 86 first"]

    central.ok(f"disconnect {HEADSET}")  # the plugin drops the level with the link
    central.ok(f"battery {HEADSET}")
    central.ok(f"connect {HEADSET}")
    assert wait_until(lambda: len(central.seen("value battery")) == 6)
    assert central.seen("value battery")[3:] == ["value battery 87 first"] * 3
