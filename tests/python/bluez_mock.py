"""A BlueZ stand-in for the BLE tests: a private dbus-daemon acting as the system bus, with
python-dbusmock's `bluez5` template on it, an adapter and a headset whose GATT services,
characteristics and descriptors are mock objects. The headset connects like BlueZ does (Connected,
then ServicesResolved), records every write, notifies when the test says so, and can refuse reads,
writes and subscriptions with BlueZ's "not paired" error until it is paired.

Shaped like bluetoothd where a client depends on it: a characteristic keeps one notify session
per client, across a disconnection, refusing a second StartNotify and a StopNotify without one
(the mock cannot tell callers apart: the process under test is its one client); and, like its
battery plugin, a headset may hide the GATT Battery Service and offer org.bluez.Battery1 on the
device instead, added a moment after the services resolve and removed on disconnect."""

import os
import queue
import subprocess
import tempfile
import threading
import time

import dbus
import dbusmock
import pytest
from dbusmock import BusType, PrivateDBus, SpawnedMock

DEVICE1 = "org.bluez.Device1"
BATTERY1 = "org.bluez.Battery1"
CHAR1 = "org.bluez.GattCharacteristic1"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"

HEADSET = "C0:FF:EE:12:34:56"
ADAPTER = "hci0"
VESK_SERVICE = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"
PELLIX_SERVICE = "4de50001-a20c-ae01-bf63-0242ac130002"


def sig(short):
    """A 16-bit assigned number on the Bluetooth base UUID."""
    return f"0000{short:04x}-0000-1000-8000-00805f9b34fb"


CCCD = sig(0x2902)
DATA_NOTIFY = "0d740003-d26f-4dbb-95e8-a4f5c55c57a9"
COMMAND = "0d740002-d26f-4dbb-95e8-a4f5c55c57a9"
BATTERY_LEVEL = sig(0x2A19)
DEVICE_INFO = {
    sig(0x2A29): "Orvia Labs",
    sig(0x2A24): "EEG-32",
    sig(0x2A25): "SN-0042",
    sig(0x2A27): "rev C",
    sig(0x2A26): "1.0.2",
}

# (service UUID, [(characteristic UUID, flags, value, descriptor UUIDs)]) in handle order.
HEADSET_GATT = [
    (VESK_SERVICE, [
        (COMMAND, ["write-without-response", "write"], b"", []),
        (DATA_NOTIFY, ["notify"], b"", [CCCD]),
    ]),
    (sig(0x180F), [(BATTERY_LEVEL, ["read", "notify"], bytes([87]), [CCCD])]),
    (sig(0x180A), [(uuid, ["read"], text.encode(), []) for uuid, text in DEVICE_INFO.items()]),
]
# The same headset as bluetoothd's battery plugin shows it: no Battery Service.
HEADSET_GATT_WITHOUT_BATTERY = [service for service in HEADSET_GATT if service[0] != sig(0x180F)]

# Connect and Disconnect as BlueZ answers them: the link first, the resolved services after it;
# a headset with `battery1` set gets Battery1 100 ms later (the battery plugin's own read), and
# loses it with the link.
CONNECT = """
if self.connected:
    raise dbus.exceptions.DBusException('Already Connected', name='org.bluez.Error.AlreadyConnected')
self.connected = True
self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(True)})
if getattr(self, 'resolve_services', True):
    self.UpdateProperties('org.bluez.Device1', {'ServicesResolved': dbus.Boolean(True)})
if getattr(self, 'battery1', None) is not None:
    import ctypes  # the mock's main loop is GLib's, driven through ctypes
    @ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
    def add_battery(_, device=self):
        if device.connected and 'org.bluez.Battery1' not in device.props:
            device.props['org.bluez.Battery1'] = {'Percentage': dbus.Byte(device.battery1)}
            objects['/'].EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}',
                                    [dbus.ObjectPath(device.path),
                                     {'org.bluez.Battery1': device.props['org.bluez.Battery1']}])
        return 0
    self.battery_timer = add_battery  # alive until it has run
    ctypes.cdll.LoadLibrary('libglib-2.0.so.0').g_timeout_add(100, add_battery, None)
"""
DISCONNECT = """
if not self.connected:
    raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')
self.connected = False
self.UpdateProperties('org.bluez.Device1', {'ServicesResolved': dbus.Boolean(False), 'Connected': dbus.Boolean(False)})
if self.props.pop('org.bluez.Battery1', None) is not None:
    objects['/'].EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesRemoved', 'oas',
                            [dbus.ObjectPath(self.path), ['org.bluez.Battery1']])
"""
# Checked first by the characteristic operations named in the object's `needs_pairing`: BlueZ's
# answer to an ATT "insufficient authentication" while the device is not paired.
def refused_until_paired(method):
    return f"""
if {method!r} in getattr(self, 'needs_pairing', ()) and not objects[self.device_path].paired:
    raise dbus.exceptions.DBusException('Not paired', name='org.bluez.Error.NotPermitted')
"""


READ = refused_until_paired("ReadValue") + "ret = self.Get('org.bluez.GattCharacteristic1', 'Value')\n"
WRITE = refused_until_paired("WriteValue")
START_NOTIFY = refused_until_paired("StartNotify") + """
if getattr(self, 'notify_session', False):
    raise dbus.exceptions.DBusException('Already notifying', name='org.bluez.Error.Failed')
self.notify_session = True
self.UpdateProperties('org.bluez.GattCharacteristic1', {'Notifying': dbus.Boolean(True)})
"""
STOP_NOTIFY = """
if not getattr(self, 'notify_session', False):
    raise dbus.exceptions.DBusException('Not notifying', name='org.bluez.Error.Failed')
self.notify_session = False
self.UpdateProperties('org.bluez.GattCharacteristic1', {'Notifying': dbus.Boolean(False)})
"""
PAIRING_METHODS = ("ReadValue", "WriteValue", "StartNotify")


def byte_array(data):
    return dbus.Array([dbus.Byte(b) for b in data], signature="y")


class BluezMock:
    """The private bus and the mock; `start` puts the bus in DBUS_SYSTEM_BUS_ADDRESS."""

    def __init__(self):
        self.bus_daemon = None
        self.server = None
        self.log = None
        self.saved_address = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")

    def start(self):
        self.bus_daemon = PrivateDBus(BusType.SYSTEM)
        try:
            self.bus_daemon.start()
        except (OSError, AssertionError, ValueError) as e:
            self.stop()
            pytest.skip(f"dbus-daemon cannot start: {e}")
        self.log = tempfile.NamedTemporaryFile(prefix="bluez_mock_", suffix=".log", delete=False)
        self.bus = dbus.bus.BusConnection(self.bus_daemon.address)
        self.start_bluez()
        return self

    def start_bluez(self):
        self.server = SpawnedMock.spawn_with_template("bluez5", {}, bustype=BusType.SYSTEM,
                                                      stdout=self.log, stderr=subprocess.STDOUT)
        self.root = self.mock_iface("/")
        self.bluez = dbus.Interface(self.bus.get_object("org.bluez", "/"), "org.bluez.Mock")

    def stop_bluez(self):
        self.server.terminate()
        self.server = None

    def stop(self):
        if self.server is not None:
            self.server.terminate()
            self.server = None
        if self.bus_daemon is not None:
            self.bus_daemon.stop()
            self.bus_daemon = None
        if self.saved_address is None:
            os.environ.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        else:
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self.saved_address
        if self.log is not None:
            self.log.close()
            os.unlink(self.log.name)
            self.log = None

    def mock_iface(self, path):
        return dbus.Interface(self.bus.get_object("org.bluez", path), dbusmock.MOCK_IFACE)

    def add_adapter(self, name=ADAPTER):
        return self.bluez.AddAdapter(name, "orvia-test")

    def device_path(self, address=HEADSET, adapter=ADAPTER):
        return f"/org/bluez/{adapter}/dev_{address.replace(':', '_')}"

    def add_headset(self, address=HEADSET, name="Reridi [EEG-23456]", manufacturer_data=None,
                    uuids=(VESK_SERVICE,), gatt=HEADSET_GATT, needs_pairing=(),
                    resolve_services=True, battery1=None, adapter=ADAPTER):
        """Adds the device (InterfacesAdded), then advertises its name, services and
        manufacturer data (PropertiesChanged), and adds its GATT objects. `needs_pairing` names
        the characteristic methods refused until the device is paired; `battery1` is the
        Percentage of the Battery1 interface that each connect adds."""
        path = self.bluez.AddDevice(adapter, address, name)
        device = self.mock_iface(path)
        device.AddMethod(DEVICE1, "Connect", "", "", CONNECT)
        device.AddMethod(DEVICE1, "Disconnect", "", "", DISCONNECT)
        self.set_attributes(path, resolve_services=resolve_services, battery1=battery1)
        advertised = {
            "UUIDs": dbus.Array(list(uuids), signature="s"),
            "RSSI": dbus.Int16(-52),
        }
        if manufacturer_data is not None:
            advertised["ManufacturerData"] = dbus.Dictionary(
                {dbus.UInt16(k): dbus.Array([dbus.Byte(b) for b in v], signature="y", variant_level=1)
                 for k, v in manufacturer_data.items()}, signature="qv")
        device.UpdateProperties(DEVICE1, advertised)
        handle = 0x0a
        for service_uuid, characteristics in gatt:
            service_path = f"{path}/service{handle:04x}"
            handle += 1
            self.add_gatt_object(service_path, "org.bluez.GattService1", {
                "UUID": service_uuid, "Primary": dbus.Boolean(True), "Device": dbus.ObjectPath(path)})
            for char_uuid, flags, value, descriptors in characteristics:
                char_path = f"{service_path}/char{handle:04x}"
                handle += 1
                self.add_gatt_object(char_path, CHAR1, {
                    "UUID": char_uuid, "Service": dbus.ObjectPath(service_path),
                    "Flags": dbus.Array(flags, signature="s"), "Value": byte_array(value),
                    "Notifying": dbus.Boolean(False)}, [
                    ("ReadValue", "a{sv}", "ay", READ),
                    ("WriteValue", "aya{sv}", "", WRITE),
                    ("StartNotify", "", "", START_NOTIFY),
                    ("StopNotify", "", "", STOP_NOTIFY),
                ])
                self.set_attributes(char_path, device_path=path, needs_pairing=tuple(needs_pairing))
                for descriptor_uuid in descriptors:
                    self.add_gatt_object(f"{char_path}/desc{handle:04x}", "org.bluez.GattDescriptor1", {
                        "UUID": descriptor_uuid, "Characteristic": dbus.ObjectPath(char_path)})
                    handle += 1
        return path

    def agents(self):
        """The agents registered with BlueZ, and the default one."""
        self.mock_iface("/org/bluez").AddMethod("org.orvia.Test", "Agents", "", "(ass)",
                                                "ret = ([str(p) for p in self.agent_paths], str(self.default_agent))")
        paths, default = dbus.Interface(self.bus.get_object("org.bluez", "/org/bluez"), "org.orvia.Test").Agents()
        return [str(p) for p in paths], str(default)

    def set_attributes(self, path, **attributes):
        """Sets Python attributes of a mock object, which its method code reads."""
        code = "; ".join(f"self.{k} = {v!r}" for k, v in attributes.items())
        mock = self.mock_iface(path)
        mock.AddMethod("org.orvia.Test", "Set", "", "", code)
        dbus.Interface(self.bus.get_object("org.bluez", path), "org.orvia.Test").Set()

    def add_gatt_object(self, path, interface, properties, methods=()):
        self.root.AddObject(path, interface, properties, list(methods))
        interfaces = dbus.Dictionary({interface: dbus.Dictionary(properties, signature="sv")}, signature="sa{sv}")
        self.root.EmitSignal(OBJECT_MANAGER, "InterfacesAdded", "oa{sa{sv}}",
                             dbus.Array([dbus.ObjectPath(path), interfaces], signature="v"))

    def characteristic_path(self, uuid, address=HEADSET):
        prefix = self.device_path(address) + "/"
        for path in self.root_paths():
            if path.startswith(prefix) and "/char" in path and "/desc" not in path:
                props = dbus.Interface(self.bus.get_object("org.bluez", path), dbus.PROPERTIES_IFACE)
                if str(props.Get(CHAR1, "UUID")) == uuid:
                    return path
        raise KeyError(uuid)

    def root_paths(self):
        objects = dbus.Interface(self.bus.get_object("org.bluez", "/"), OBJECT_MANAGER).GetManagedObjects()
        return sorted(str(p) for p in objects)

    def notify(self, uuid, data, address=HEADSET):
        """The headset sends a notification: a Value change of the characteristic."""
        self.mock_iface(self.characteristic_path(uuid, address)).UpdateProperties(CHAR1, {"Value": byte_array(data)})

    def set_battery1(self, percentage, address=HEADSET):
        """The battery plugin's level changes (PropertiesChanged of Battery1's Percentage)."""
        self.mock_iface(self.device_path(address)).UpdateProperties(BATTERY1, {"Percentage": dbus.Byte(percentage)})

    def has_battery1(self, address=HEADSET):
        objects = dbus.Interface(self.bus.get_object("org.bluez", "/"), OBJECT_MANAGER).GetManagedObjects()
        return BATTERY1 in objects.get(dbus.ObjectPath(self.device_path(address)), {})

    def calls(self, path, method):
        return [args for _, name, args in self.mock_iface(path).GetCalls() if name == method]

    def writes(self, uuid, address=HEADSET):
        """Every WriteValue of the characteristic: (bytes, write type)."""
        return [(bytes(args[0]), str(args[1].get("type", ""))) for args in
                self.calls(self.characteristic_path(uuid, address), "WriteValue")]

    def adapter_calls(self, method, adapter=ADAPTER):
        return self.calls(f"/org/bluez/{adapter}", method)

    def device_props(self, address=HEADSET):
        props = dbus.Interface(self.bus.get_object("org.bluez", self.device_path(address)), dbus.PROPERTIES_IFACE)
        return props.GetAll(DEVICE1)


def wait_until(predicate, timeout=5.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


class LineProcess:
    """A process under test on the private bus (its address taken at start), driven one stdin line
    at a time: each command gets one answer line; lines that `is_event` picks arrive whenever they
    come and are kept in order."""

    def __init__(self, argv, is_event):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=dict(os.environ))
        self.is_event = is_event
        self.answers = queue.Queue()
        self.events = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            if self.is_event(line):
                with self.lock:
                    self.events.append(line)
            else:
                self.answers.put(line)

    def __call__(self, command, timeout=20):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.answers.get(timeout=timeout)

    def seen(self, keep=lambda line: True):
        with self.lock:
            return [line for line in self.events if keep(line)]

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
