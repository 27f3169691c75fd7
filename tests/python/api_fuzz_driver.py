"""Calls one family of the module's public API with bad values and reports what came back.

Run as `python api_fuzz_driver.py NAME...`: for every named function or class (its constructor,
methods, static methods and attribute setters), each parameter in turn gets every value of
BAD_VALUES while the others hold a plausible value; then wrong arities and unknown keywords.
Prints one JSON line: the calls made and the outcomes that are not allowed: any exception that
`except Exception` does not catch (the panic exception included: a bad value is the caller's
mistake, never a fault of the module), each with the call that raised it.
A crash or a hang shows as the process's exit code or its time-out, seen by the caller.
"""
import asyncio
import inspect
import json
import math
import re
import resource
import socket
import sys

import numpy as np

import orvia_sdk as sdk

class LyingIndex:
    def __index__(self):
        raise ValueError("lying __index__")


class HugeIndex:
    def __index__(self):
        return 2**100


class BadFloat:
    def __float__(self):
        raise RuntimeError("lying __float__")


class LyingLen:
    """Claims ten items but has three."""
    def __len__(self):
        return 10

    def __getitem__(self, index):
        if index >= 3:
            raise IndexError(index)
        return 1.0


class EndlessLen:
    """Claims more items than memory holds."""
    def __len__(self):
        return sys.maxsize

    def __getitem__(self, index):
        return 1.0


class RaisingLen:
    def __len__(self):
        raise OverflowError("lying __len__")

    def __getitem__(self, index):
        return 1.0


def closed_port():
    """A local port that nothing listens on: connects from the fuzz never reach another program."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


CLOSED_PORT = closed_port()


def endless():
    while True:
        yield 1.0


BAD_VALUES = {
    "None": None,
    "True": True,
    "str": "x",
    "empty str": "",
    "bytes": b"\x00\xff" * 3,
    "float": 1.5,
    "-1": -1,
    "0": 0,
    "2**63": 2**63,
    "-2**63-1": -(2**63) - 1,
    "2**200": 2**200,
    "nan": math.nan,
    "inf": math.inf,
    "-inf": -math.inf,
    "empty list": [],
    "list of None": [None] * 3,
    "list of str": ["a", "b"],
    "host name": "localhost",
    "bracketed address": "[::1]",
    "list of nan": [math.nan] * 64,
    "object": object(),
    "lying __index__": LyingIndex(),
    "huge __index__": HugeIndex(),
    "lying __float__": BadFloat(),
    "lying __len__": LyingLen(),
    "endless __len__": EndlessLen(),
    "raising __len__": RaisingLen(),
    "range(10**12)": range(10**12),
    "broadcast view": np.broadcast_to(1.0, (2**40,)),
    "generator": endless(),
    "dict": {"a": 1},
    "callable": (lambda *args: None),
}

PLAUSIBLE = {
    "data": [0.5] * 64,
    "signal": [0.5] * 64,
    "iter": [0.5] * 8,
    "input": 1.0,
    "channel": 0,
    "fs": 250.0,
    "f0": 50.0,
    "quality": 30.0,
    "fl": 10.0,
    "fu": 20.0,
    "order": 2,
    "lowcut": 10.0,
    "highcut": 20.0,
    "noise_type": sdk.NoiseTypes.FIFTY,
    "gain": sdk.EegSignalGain.GAIN_6 if hasattr(sdk.EegSignalGain, "GAIN_6") else None,
    "eeg_buffer_len": 10,
    "imu_buffer_len": 10,
    "imp_win_len": 250,
    "take": 1,
    "clean": False,
    "device_id": "dev",
    "msg_type": sdk.MsgType.Orvia,
    "value": 1,
    "addr": "127.0.0.1",
    "port": CLOSED_PORT,
    "with_uuids": ["0000180f-0000-1000-8000-00805f9b34fb"],
    "id": "AA:BB:CC:DD:EE:FF",
    "model": "model",
    "sn": "sn",
    "enable": True,
    "security": sdk.WiFiSecurity.SECURITY_OPEN,
    "ssid": "ssid",
    "password": "password",
    "output_dir": ".",
    "code": "X",
    "sex": "M",
    "birthdate": "01-JAN-2000",
    "name": "name",
    "onset_seconds": 0.0,
    "duration_seconds": 1.0,
    "description": "note",
    "ota_path": "missing.bin",
    "client": sdk.PyTcpClient("127.0.0.1", CLOSED_PORT),
    "py_parser": sdk.MessageParser("dev", sdk.MsgType.Orvia),
}


def parameters(target):
    try:
        signature = inspect.signature(target)
    except (TypeError, ValueError):
        return None
    return [p.name for p in signature.parameters.values()
            if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)
            and p.name != "self"]


class Fuzzer:
    def __init__(self):
        self.calls = 0
        self.violations = []

    def call(self, label, function, *args, **kwargs):
        self.calls += 1
        try:
            result = function(*args, **kwargs)
        except Exception:
            return None
        except BaseException as error:  # noqa: B902 - the point is to see what escapes
            self.violations.append(f"{label}: {type(error).__name__}: {str(error)[:200]}")
            return None
        # Awaitables are never awaited: close or cancel them quietly.
        if inspect.iscoroutine(result):
            result.close()
        elif isinstance(result, asyncio.Future):
            result.cancel()
        return result

    def fuzz_callable(self, label, function, names):
        if names is None:
            names = []
        base = [PLAUSIBLE.get(name) for name in names]
        for i, name in enumerate(names):
            for value_name, value in BAD_VALUES.items():
                args = list(base)
                args[i] = value
                self.call(f"{label}({name}={value_name})", function, *args)
                self.call(f"{label}(keyword {name}={value_name})", function,
                          **dict(zip(names, args)))
        self.call(f"{label}(too many)", function, *base, 1, 2)
        self.call(f"{label}(unknown keyword)", function, *base, bogus=1)
        if names:
            self.call(f"{label}(missing)", function)
            self.call(f"{label}(twice)", function, *base, **{names[0]: base[0]})

    def fuzz_class(self, name, cls):
        names = parameters(cls) if cls.__text_signature__ is not None else None
        instance = None
        if names is not None:
            self.fuzz_callable(name, cls, names)
            instance = self.call(f"{name}(plausible)", cls, *[PLAUSIBLE.get(n) for n in names])
        elif name in FACTORIES:
            instance = FACTORIES[name]()
        for attr, member in vars(cls).items():
            if attr.startswith("_"):
                continue
            if isinstance(member, staticmethod):
                target = getattr(cls, attr)
                self.fuzz_callable(f"{name}.{attr}", target, parameters(target))
            elif instance is not None and inspect.ismethoddescriptor(member):
                bound = getattr(instance, attr)
                self.fuzz_callable(f"{name}.{attr}", bound, parameters(bound))
            elif instance is not None and inspect.isgetsetdescriptor(member):
                for value_name, value in BAD_VALUES.items():
                    self.call(f"{name}.{attr} = {value_name}", setattr, instance, attr, value)
                self.call(f"del {name}.{attr}", delattr, instance, attr)
        if hasattr(cls, "__members__"):  # enum classes: lookup by value
            for value_name, value in BAD_VALUES.items():
                self.call(f"{name}({value_name})", cls, value)


# Objects of classes that Python cannot instantiate directly.
FACTORIES = {
    "SosFilter": lambda: sdk.SosFilter.create_band_pass(4, 250.0, 8.0, 13.0),
}


# A conversion that runs away must fail here, not take the machine's memory.
ADDRESS_SPACE_LIMIT = 4 << 30


def fuzz_names(fuzzer, names):
    for name in names:
        target = getattr(sdk, name)
        if isinstance(target, type):
            fuzzer.fuzz_class(name, target)
        else:
            fuzzer.fuzz_callable(name, target, parameters(target))


# Families whose work, once a loop runs, reaches beyond this process (the BLE adapter over the
# system bus, mDNS on the network): their values are checked inside that work, where a refusal
# is the awaitable's ordinary error, so they are left out of the pass with a loop.
REACH_OUT = re.compile(r"init_adapter|ble_\w+|mdns_\w+|(get|set)_(ble|wifi)_\w+")


async def fuzz_in_loop(fuzzer, names):
    fuzz_names(fuzzer, [name for name in names if not REACH_OUT.fullmatch(name)])
    await asyncio.sleep(0)  # let cancelled work settle before the loop closes


def main(names):
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))
    fuzzer = Fuzzer()
    # Without a running loop an awaitable refuses at once; with one, its checks of the values
    # come next, so both are run.
    fuzz_names(fuzzer, names)
    asyncio.run(fuzz_in_loop(fuzzer, names))
    print(json.dumps({"calls": fuzzer.calls, "violations": fuzzer.violations}))


if __name__ == "__main__":
    main(sys.argv[1:])
