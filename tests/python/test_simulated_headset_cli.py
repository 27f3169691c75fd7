"""The simulated headset started from its command line, as a user starts it."""

import asyncio
import os
import subprocess
import sys

import pytest

import orvia_sdk as sdk
from collecting import Collector, until

TOOLS = os.path.join(os.path.dirname(__file__), "..", "..", "tools")


@pytest.fixture()
def headset_port():
    proc = subprocess.Popen([sys.executable, os.path.join(TOOLS, "simulated_headset.py")],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("simulated headset listening on 127.0.0.1 port "), line
        yield int(line.split(" port ")[1].split()[0])
    finally:
        proc.terminate()
        proc.wait(timeout=30)


@pytest.fixture()
def callables():
    states, progress = Collector(), Collector()
    sdk.set_dfu_state_py_callback(states)
    sdk.set_dfu_progress_py_callback(progress)
    yield states, progress
    sdk.set_dfu_state_py_callback(None)
    sdk.set_dfu_progress_py_callback(None)


def test_firmware_update_completes(headset_port, callables, tmp_path):
    states, progress = callables
    image = tmp_path / "firmware.ota"
    image.write_bytes(os.urandom(3000))

    async def main():
        client = sdk.OrviaClient("127.0.0.1", headset_port)
        await client.start_data_stream(sdk.MessageParser("headset", sdk.MsgType.Orvia))
        assert await sdk.tcp_start_dfu(client, str(image)) == ()
        await until(lambda: states.snapshot()[-1:] in (["Completed"], ["Error"]), timeout=120)
        await client.disconnect_tcp()

    asyncio.run(main())
    assert states.snapshot()[-1] == "Completed"
    assert "Rebooting" in states.snapshot()
    assert all(total == 3000 for _, _, total in progress.snapshot())
