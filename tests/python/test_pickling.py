"""Enums and records cross processes: pickled at every protocol, copied and deep-copied, an enum
member comes back as the same member and a record as an equal record of its class (read-only
staying read-only), in this process, in a spawn worker and in a child forked after the module
started its threads. The filter classes refuse, saying to make a new filter in the worker."""

import asyncio
import copy
import inspect
import json
import multiprocessing
import os
import pickle

import pytest

import orvia_sdk as sdk
from orvia_sdk import _orvia_sdk as mod

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def crossings(obj):
    """(how, what came back) for every way an object crosses: pickle at each protocol, copy and
    deepcopy."""
    for protocol in PROTOCOLS:
        yield f"pickle protocol {protocol}", pickle.loads(pickle.dumps(obj, protocol))
    yield "copy", copy.copy(obj)
    yield "deepcopy", copy.deepcopy(obj)


def members(cls):
    """The members of an enum class of the module: its attributes that are instances of it."""
    return {name: value for name, value in vars(cls).items() if type(value) is cls}


def fields(cls):
    """A record class's fields: its attributes stored in the object, in declaration order."""
    return [name for name, value in vars(cls).items() if inspect.isgetsetdescriptor(value)]


ENUM_CLASSES = [cls for name in mod.__all__
                if isinstance(cls := getattr(mod, name), type) and members(cls)]
ENUM_MEMBERS = [(cls, name) for cls in ENUM_CLASSES for name in members(cls)]


@pytest.mark.parametrize("cls,name", ENUM_MEMBERS,
                         ids=[f"{cls.__name__}.{name}" for cls, name in ENUM_MEMBERS])
def test_an_enum_member_crosses_as_the_same_member(cls, name):
    member = getattr(cls, name)
    for how, again in crossings(member):
        assert again is member, how
    # One made from its value is equal to the member, and comes back as the member itself.
    if cls.__name__ != "LogLevel":
        assert pickle.loads(pickle.dumps(cls(int(member)))) is member


def lsl_config(_testing):
    config = mod.LslConfig("脑电 EEG", "", 8, 0.1, "id\n2")
    config.channel_count = 2**64 - 1  # beyond what the constructor takes
    return config


# (what, how to make it, read-only): records of the product module, and results made as the
# module makes them (by the test-only module, whose classes are its own).
RECORDS = [
    ("LslConfig defaults", lambda t: mod.LslConfig(), False),
    ("LslConfig", lsl_config, False),
    ("LslInletConfig without name", lambda t: mod.LslInletConfig(None, "Markers", 2.5), False),
    ("LslInletConfig", lambda t: mod.LslInletConfig("markers", "", 0.0), False),
    ("ScanResult", lambda t: t.make_scan_result("AA:BB:CC:DD:EE:FF", "N/A", -32768, True, 255), True),
    ("BLEDeviceInfo", lambda t: t.make_device_info("Veldran", 'M"1', "S\\N", "h\nw", ""), True),
    ("MdnsScanResult", lambda t: t.make_mdns_result("Headset._veldran-eeg._tcp.local.", "host.local.",
                                                    "fe80::1", 65535, "SN1", ""), True),
]


def record_values(record):
    return [(name, getattr(record, name), type(getattr(record, name))) for name in fields(type(record))]


def writable(record):
    """The fields that take an assignment (of their own value)."""
    out = []
    for name in fields(type(record)):
        try:
            setattr(record, name, getattr(record, name))
            out.append(name)
        except AttributeError:
            pass
    return out


@pytest.mark.parametrize("make,read_only", [row[1:] for row in RECORDS], ids=[row[0] for row in RECORDS])
def test_a_record_crosses_as_an_equal_record_of_its_class(testing, make, read_only):
    record = make(testing)
    expected = record_values(record)
    assert expected
    assert writable(record) == ([] if read_only else fields(type(record)))
    for how, again in crossings(record):
        assert type(again) is type(record) and again is not record, how
        assert record_values(again) == expected, how
        assert writable(again) == writable(record), how


def test_a_copy_of_a_writable_record_is_its_own():
    config = mod.LslConfig()
    again = copy.copy(config)
    again.stream_name = "other"
    assert config.stream_name == "Veldran-EEG-32Ch"


FILTERS = [
    ("LowPassFilter", lambda: sdk.LowPassFilter(250.0, 30.0)),
    ("HighPassFilter", lambda: sdk.HighPassFilter(250.0, 1.0)),
    ("BandPassFilter", lambda: sdk.BandPassFilter(250.0, 1.0, 40.0)),
    ("BandStopFilter", lambda: sdk.BandStopFilter(250.0, 48.0, 52.0)),
    ("NotchFilter", lambda: sdk.NotchFilter(50.0, 250.0, 30.0)),
    ("SosFilter", lambda: sdk.SosFilter.create_band_pass(4, 250.0, 8.0, 12.0)),
]


@pytest.mark.parametrize("name,make", FILTERS, ids=[name for name, _ in FILTERS])
def test_a_filter_refuses_and_says_to_make_one_in_the_worker(name, make):
    streaming = name in ("LowPassFilter", "HighPassFilter", "BandPassFilter", "BandStopFilter")
    text = (f"cannot pickle '{name}' object: "
            + ("it holds streaming state; " if streaming else "")
            + "make a new filter in the worker process")
    filt = make()
    crossing = [lambda p=p: pickle.dumps(filt, p) for p in PROTOCOLS]
    for cross in crossing + [lambda: copy.copy(filt), lambda: copy.deepcopy(filt)]:
        with pytest.raises(TypeError) as raised:
            cross()
        assert str(raised.value) == text


def test_pickles_name_a_private_function_of_the_module():
    names = {cls.__name__ for cls in ENUM_CLASSES}
    # The walk finds LogLevel, named "builtins.LogLevel", where pickle cannot find it by name.
    assert {"LogLevel", "MsgType", "EegSampleRate", "LeadOffChip", "ConnectionState"} <= names
    assert not names & {"LslConfig", "MdnsScanResult", "BandPassFilter"}
    for obj in (sdk.LogLevel.Error, mod.LslConfig()):
        for protocol in PROTOCOLS:
            data = pickle.dumps(obj, protocol)
            assert b"orvia_sdk._orvia_sdk" in data and b"_restore" in data
    assert "_restore" not in mod.__all__ and not hasattr(sdk, "_restore")


# Pickled data made by hand, as `_restore` receives it: refused with the argument named.
HOSTILE = [
    (("Nope", 1), ValueError, "argument 'class_name': no class 'Nope' of this module pickles"),
    (("NotchFilter", ()), ValueError, "argument 'class_name': no class 'NotchFilter' of this module pickles"),
    (("EegSampleRate", 9), ValueError, "argument 'state': 9 is not a value of EegSampleRate"),
    (("EegSampleRate", 256), OverflowError, "argument 'state': 256 is out of range (0 to 255)"),
    (("EegSampleRate", "SR_500Hz"), TypeError, "argument 'state': "),
    (("LslConfig", ("n", "t", 8, 1.0)), TypeError, "argument 'state': must be 5 field values, not tuple"),
    (("LslConfig", ["n", "t", 8, 1.0, "s"]), TypeError, "argument 'state': must be 5 field values, not list"),
    (("MdnsScanResult", ("f", "h", "a", 65536, "s", "m")), OverflowError, "argument 'port': "),
    (("LslInletConfig", (5, "Markers", 5.0)), TypeError, "argument 'stream_name': "),
]


@pytest.mark.parametrize("args,error,text", HOSTILE, ids=[str(args) for args, _, _ in HOSTILE])
def test_made_up_pickled_data_is_refused_naming_what_is_wrong(args, error, text):
    with pytest.raises(error) as raised:
        mod._restore(*args)
    assert str(raised.value).startswith(text)


# ---- across processes ---------------------------------------------------------------------------

def describe(obj):
    """What a worker sees of what it was handed: its class and fields, or for an enum member
    whether it is the class's member itself."""
    cls = type(obj)
    if members(cls):
        return [cls.__name__, repr(obj), any(obj is member for member in members(cls).values())]
    return [cls.__name__, repr([(name, value) for name, value, _ in record_values(obj)])]


def in_worker(obj):
    """A spawn worker's job: what it was handed, described, handed back, and its process."""
    return os.getpid(), describe(obj), obj


def test_a_spawn_pool_maps_over_scan_results_and_enum_members(testing):
    scans = [testing.make_mdns_result(f"Headset {i}._veldran-eeg._tcp.local.", f"h{i}.local.",
                                      "127.0.0.1", 7000 + i, f"SN{i}", "Orvia") for i in range(3)]
    handed = [*scans, testing.make_scan_result("AA", "N/A", -60, False, 50),
              testing.make_device_info("m", "model", "sn", "hw", "fw"), mod.LslConfig(),
              sdk.EegSampleRate.SR_500Hz, getattr(sdk.LeadOffChip, "None"), sdk.LogLevel.Trace]
    with multiprocessing.get_context("spawn").Pool(len(scans)) as pool:
        back = pool.map(in_worker, handed, chunksize=1)
    for obj, (pid, seen, again) in zip(handed, back):
        assert pid != os.getpid()
        if members(type(obj)):
            assert seen == [type(obj).__name__, repr(obj), True] and again is obj
        else:
            assert seen == describe(obj)
            assert type(again) is type(obj) and record_values(again) == record_values(obj)


def test_in_a_child_forked_after_the_threads_started_pickling_works(testing):
    """The child refuses what needs the parent's threads, and pickles as the parent does."""
    async def start_threads():
        await sdk.mdns_stop_scan()
        await testing.mdns_stop_scan()
    asyncio.run(start_threads())
    handed = [mod.LslConfig(), mod.LslInletConfig("m"), testing.make_scan_result("AA", "N", -1, True, 1),
              testing.make_device_info("m", "model", "sn", "hw", "fw"),
              testing.make_mdns_result("f", "h", "127.0.0.1", 1, "s", "m"),
              *(getattr(cls, name) for cls, name in ENUM_MEMBERS)]
    pickled = pickle.dumps(handed)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            try:
                sdk.OrviaClient("127.0.0.1", 1)
                refusal = "no refusal"
            except RuntimeError as e:
                refusal = str(e)
            again = pickle.loads(pickled)  # pickled by the parent
            twice = pickle.loads(pickle.dumps(again))  # and by the child
            outcome = [refusal, [describe(obj) for obj in again], [describe(obj) for obj in twice]]
        except BaseException as e:  # noqa: BLE001 - the child reports whatever fails
            outcome = [f"{type(e).__name__}: {e}", None, None]
        os.write(write_end, json.dumps(outcome).encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as reader:
        sent = reader.read()
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    refusal, seen, seen_again = json.loads(sent)
    assert refusal.startswith("orvia_sdk cannot be used in a process forked after it started"), refusal
    assert seen == seen_again == [describe(obj) for obj in handed]
