"""Runs orvia_sdk in a process of its own for the BlueZ tests, so that the module meets the test's
private system bus from its first BLE call. Each stdin line is one Python expression (it may
await), evaluated with `sdk` bound to the module; the answer is one JSON line ["ok", value] or
["error", exception type, text]. Every BLE callable is set to print ["cb", name, arguments]."""

import asyncio
import json
import sys

import orvia_sdk as sdk

CALLBACKS = ["adapter_state", "device_discovered", "scan_result", "connection_state", "received_data",
             "battery_level", "device_info"]


def plain(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    fields = [n for n in dir(value) if not n.startswith("_") and not callable(getattr(value, n))]
    if fields:
        return {n: plain(getattr(value, n)) for n in fields}
    return str(value)


def say(*message):
    sys.stdout.write(json.dumps(list(message)) + "\n")
    sys.stdout.flush()


def recorder(name):
    return lambda *args: say("cb", name, [plain(a) for a in args])


async def main():
    for name in CALLBACKS:
        getattr(sdk, f"set_{name}_callback")(recorder(name))
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        code = "async def __command():\n    return " + line.strip() + "\n"
        scope = {"sdk": sdk, "asyncio": asyncio}
        try:
            exec(code, scope)
            say("ok", plain(await scope["__command"]()))
        except Exception as e:  # every failure is an answer to the test
            say("error", type(e).__name__, str(e))


asyncio.run(main())
