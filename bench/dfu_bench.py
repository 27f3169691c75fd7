"""Firmware update of the main controller over loopback TCP: a 1 MiB image to a simulated headset
that answers every chunk at once (in a process of its own).

The exchange is one 512-byte chunk per device request, so this measures round trips: the figure
is the time from the start of the update to the state "Completed", and the bytes per second and
chunks per second it reaches.

Run with the package and the test-only module built (see scripts/test.sh):
    ORVIA_TESTING_DIR=build/py/testing python bench/dfu_bench.py
"""

import asyncio
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "tools")
IMAGE_SIZE = 1 << 20
ROUNDS = 3

HEADSET = f"""
import asyncio, sys
sys.path.insert(0, {TOOLS!r})
import simulated_headset as sim

async def main():
    async with sim.SimulatedHeadset(also_ipv6=False) as headset:
        print(headset.port, flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

asyncio.run(main())
"""


def one_update(t, path):
    done = threading.Event()
    t.set_dfu_state_py_callback(lambda state: state in ("Completed", "Error") and done.set())
    headset = subprocess.Popen([sys.executable, "-c", HEADSET], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        port = int(headset.stdout.readline())

        async def main():
            client = t.PyTcpClient("127.0.0.1", port)
            await client.start_data_stream(t.MessageParser("bench", t.MsgType.Orvia))
            started = time.perf_counter()
            await t.tcp_start_dfu_on(client, path)
            while not done.is_set():
                await asyncio.sleep(0.001)
            elapsed = time.perf_counter() - started
            await client.disconnect_tcp()
            return elapsed

        return asyncio.run(main())
    finally:
        headset.stdin.close()
        headset.wait(10)
        t.set_dfu_state_py_callback(None)


def main():
    sys.path.insert(0, os.environ.get("ORVIA_TESTING_DIR", os.path.join(HERE, "..", "build", "py", "testing")))
    import _orvia_testing as t

    with tempfile.NamedTemporaryFile(suffix=".ota") as image:
        image.write(random.Random(1).randbytes(IMAGE_SIZE))
        image.flush()
        chunks = (IMAGE_SIZE + 511) // 512
        print(f"1 MiB image, {chunks} chunks of 512 bytes, loopback TCP")
        for round_ in range(ROUNDS):
            seconds = one_update(t, image.name)
            print(f"round {round_ + 1}: {seconds:.2f} s, {IMAGE_SIZE / seconds / 1024:.0f} KiB/s, "
                  f"{chunks / seconds:.0f} round trips/s")


if __name__ == "__main__":
    main()
