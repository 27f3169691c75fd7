"""What every public function and class of orvia_sdk does in a process forked after the module
started its threads. The child walks the module: every function, constructor, static method,
method, property and special method either refuses at once with the forked-child error or is
named in WORKS. A new class or function, or a changed policy, fails here until WORKS says so.

The calls pass placeholders for their arguments: the refusal comes before any argument is
converted, and for what works the placeholder's error is as good as a result."""

import asyncio
import inspect
import os
import sys

from test_forked_child import in_child, run_parent

REFUSAL = "orvia_sdk cannot be used in a process forked after it started its threads"

# What works in a forked child: a class (all of it), one member of a class ("Class.member") or a
# function. Everything else refuses.
WORKS = {
    # the value classes
    "LogLevel", "MsgType", "NoiseTypes", "EegSampleRate", "EegSignalGain", "EegSignalSource",
    "ImuSampleRate", "WiFiSecurity", "LeadOffChip", "LeadOffFreq", "LeadOffCurrent",
    "CentralAdapterState", "ConnectionState", "ArgumentRangeError",
    "MdnsScanResult", "ScanResult", "BLEDeviceInfo", "LslConfig", "LslInletConfig",
    # signal processing
    "NotchFilter", "SosFilter", "LowPassFilter", "HighPassFilter", "BandPassFilter",
    "BandStopFilter", "set_env_noise_cfg", "remove_env_noise", "remove_env_noise_notch",
    "remove_env_noise_sosfiltfilt", "calculate_fft_data", "apply_impendance_filter",
    "apply_impendance_sosfiltfilt", "apply_eeg_filter", "apply_eeg_sosfiltfilt",
    "apply_lowpass_filter", "apply_highpass_filter", "apply_bandpass_filter",
    "apply_bandstop_filter", "parse_eeg_data",
}


# ---- in the parent process ----------------------------------------------------------------------

def objects_of_each_class(sdk, testing, port):
    """One object of every class, and the connected clients among them. The product makes no
    stream or scan result without a headset's scan: the test-only module, built from the same
    binding layer, makes those."""
    async def connect(module):
        client = module.PyTcpClient("127.0.0.1", port)
        parser = module.MessageParser("parent", module.MsgType.Orvia)
        await client.start_data_stream(parser)
        return client, parser

    async def connect_both():
        return await connect(sdk), await connect(testing)

    (client, parser), (testing_client, _) = asyncio.run(connect_both())
    made = {
        "OrviaClient": sdk.OrviaClient("127.0.0.1", port),
        "PyTcpClient": client,
        "MessageParser": parser,
        "PyTcpStream": testing.tcp_client_stream(testing_client),
        "NotchFilter": sdk.NotchFilter(50.0, 250.0, 30.0),
        "SosFilter": sdk.SosFilter.create_low_pass(4, 250.0, 30.0),
        "LowPassFilter": sdk.LowPassFilter(250.0, 30.0),
        "HighPassFilter": sdk.HighPassFilter(250.0, 1.0),
        "BandPassFilter": sdk.BandPassFilter(250.0, 8.0, 12.0),
        "BandStopFilter": sdk.BandStopFilter(250.0, 49.0, 51.0),
        "ArgumentRangeError": sdk.ArgumentRangeError("x"),
        "ScanResult": testing.make_scan_result("id", "name", -40, False, 80),
        "BLEDeviceInfo": testing.make_device_info("m", "model", "sn", "hw", "fw"),
        "MdnsScanResult": testing.make_mdns_result("f", "h", "127.0.0.1", port, "sn", "model"),
    }
    objects = {}
    for name, cls in public(sdk._orvia_sdk):
        if isinstance(cls, type):
            # Else a member of a value class, or the class called bare.
            members = [v for v in vars(cls).values() if type(v) is cls]
            objects[name] = made[name] if name in made else members[0] if members else cls()
    return objects, [client, testing_client]


def public(ext):
    return [(name, getattr(ext, name)) for name in sorted(dir(ext)) if not name.startswith("_")]


def calls(ext, objects):
    """(name, call) of every public function, constructor and member of the module."""
    for name, value in public(ext):
        if not isinstance(value, type):
            if callable(value):
                yield name, value
            continue
        if value.__new__ is not object.__new__:
            yield f"{name}()", value
        obj = objects[name]
        for attr, raw in vars(value).items():
            if attr in ("__new__", "__dict__", "__weakref__") or type(raw) is value:
                continue
            if inspect.isdatadescriptor(raw):
                yield f"{name}.{attr}", lambda obj=obj, attr=attr: getattr(obj, attr)
            elif isinstance(raw, staticmethod):
                yield f"{name}.{attr}", getattr(value, attr)
            elif callable(raw):
                yield f"{name}.{attr}", getattr(obj, attr)


def outcome(call):
    """"refuses" for the forked-child error at the call, else what the call did."""
    try:
        try:
            params = inspect.signature(call).parameters.values()
        except (TypeError, ValueError):
            params = []
        result = call(*[None for p in params if p.default is p.empty and
                        p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)])
    except Exception as e:  # noqa: BLE001
        if isinstance(e, RuntimeError) and str(e).startswith(REFUSAL):
            return "refuses"
        return f"raised {type(e).__name__}"
    return f"returned {type(result).__name__}"


def walk_in_child(ext, objects, out_path):
    """In the child: every call in turn, its name written before it and its outcome after it, so
    that a call that hangs is known."""
    with open(out_path, "w") as out:
        async def main():  # inside a running loop, as an awaitable needs
            for name, call in calls(ext, objects):
                out.write(name + "\t")
                out.flush()
                out.write(outcome(call) + "\n")
        asyncio.run(main())
    return "walked"


def parent(port, testing_dir, out_dir):
    """Makes an object of each class, then walks the module in a forked child; returns how the
    child ended and the (name, outcome) of each call it made or began."""
    sys.path.insert(0, testing_dir)
    import _orvia_testing as testing
    import orvia_sdk as sdk

    objects, clients = objects_of_each_class(sdk, testing, port)
    walked = os.path.join(out_dir, "calls.txt")
    child = in_child(lambda: walk_in_child(sdk._orvia_sdk, objects, walked),
                     os.path.join(out_dir, "child.log"))
    for client in clients:
        client.disconnect_tcp_blocking()
    with open(walked) as f:
        return child, [line.partition("\t")[::2] for line in f.read().split("\n") if line]


# ---- in the test process ------------------------------------------------------------------------

def test_every_call_refuses_in_a_forked_child_unless_it_is_listed(testing_dir, tmp_path):
    (child, made), _ = run_parent("parent", testing_dir, str(tmp_path), module="test_fork_policy")
    hung = [name for name, result in made if not result]
    assert child["sent"] == "walked" and child["exit"] == 0 and not hung, (child, hung)
    names = [name for name, _ in made]
    assert "PyTcpStream.__anext__" in names and "OrviaClient()" in names  # the walk reached them

    def listed(name):
        return name in WORKS or name.split(".")[0].removesuffix("()") in WORKS

    wrong = {name: result for name, result in made if (result == "refuses") == listed(name)}
    assert wrong == {}, "refused though listed in WORKS, or not listed and did not refuse"
    unused = {entry for entry in WORKS
              if not any(name == entry or name.startswith((entry + ".", entry + "()"))
                         for name in names)}
    assert unused == set(), "WORKS names what the module no longer has"
