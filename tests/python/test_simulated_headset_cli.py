"""The simulated headset started from its command line, as a user starts it."""

import asyncio
import contextlib
import logging
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import orvia_sdk as sdk
from collecting import Collector, until

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
TOOLS = os.path.join(ROOT, "tools")


@contextlib.contextmanager
def headset(*args):
    """The headset started from its command line with `args`; yields its port."""
    proc = subprocess.Popen([sys.executable, os.path.join(TOOLS, "simulated_headset.py"), *args],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("simulated headset listening on 127.0.0.1 port "), line
        yield int(line.split(" port ")[1].split()[0])
    finally:
        proc.terminate()
        proc.wait(timeout=30)


@pytest.fixture()
def headset_port():
    with headset() as port:
        yield port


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


def readme_update_example():
    """The README's firmware-update example, as it stands there."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    (example,) = [b for b in re.findall(r"```python\n(.*?)```", readme, re.S) if "tcp_start_dfu" in b]
    return example


@pytest.mark.timeout(120)
@pytest.mark.parametrize("ota_end, last", [("rebooted", "Completed"), ("close", "Rebooting"),
                                           ("silent", "Rebooting")])
def test_readme_update_example_ends_however_the_device_reboots(tmp_path, ota_end, last):
    with headset("--ota-end", ota_end) as port:
        example = readme_update_example().replace("7000", str(port))
        done = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True,
                              text=True, timeout=100)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == f"update ended: {last}"
    assert lines[0] == "Starting" and "Rebooting" in lines
    assert "Error" not in lines
    assert "Failed to start TCP DFU" not in done.stderr  # the update's own ERROR line


# ---- the switches for the set-ups the docs' figures come from --------------------------------


async def chip_one_impedances(port):
    """Chip 1's eight impedances in kOhm (a value plus the 10 kOhm its conversion takes off), from
    the third window of a measurement that stays on chip 1, once the band-pass has settled."""
    windows = Collector()
    sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY_AND_SIXTY, 250.0)  # fresh filter states at 250 Hz
    sdk.set_imp_data_callback(windows)
    try:
        client = sdk.OrviaClient("127.0.0.1", port)
        await client.start_stream(sdk.MessageParser("headset", sdk.MsgType.Orvia))
        await client.enable_impedance_detection_mode(loop_check=False)
        await until(lambda: len(windows.snapshot()) >= 3)
        await client.disable_impedance_detection_mode()
        await client.disconnect_tcp()
    finally:
        sdk.set_imp_data_callback(None)
    chip, values = windows.snapshot()[2]
    assert chip == 1
    return [v + 10 for v in values[:8]]


IMPEDANCE_CASES = [
    ("default, 5 to 40 kOhm across the channels", [], np.linspace(5, 40, 32)[:8]),
    ("every electrode 20 kOhm", ["--impedance-kohm", "20"], [20.0] * 8),
    ("every electrode 60 kOhm", ["--impedance-kohm", "60"], [60.0] * 8),
]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("args, kohm", [c[1:] for c in IMPEDANCE_CASES], ids=[c[0] for c in IMPEDANCE_CASES])
def test_impedance_switch_sets_every_electrode(args, kohm):
    with headset(*args) as port:
        measured = asyncio.run(asyncio.wait_for(chip_one_impedances(port), 100))
    # Within a few percent: a window varies a little with the pace of the stream.
    assert measured == pytest.approx(list(kohm), rel=0.1)


WRITE_TIMED_OUT = "Failed to send command to TCP server: TCP write timed out: the headset took no byte for 5 s"
WRITE_CASES = [
    ("a headset that reads", [], None),
    ("a headset that stops reading after the commands that start a stream",
     ["--stop-reading-after", "1024"], WRITE_TIMED_OUT),
]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("args, error", [c[1:] for c in WRITE_CASES], ids=[c[0] for c in WRITE_CASES])
def test_stop_reading_switch_makes_a_write_time_out(caplog, args, error):
    """A client streams, then writes 1 MiB at a time, 16 MiB in all: far more than the socket
    buffers between the two hold, so a headset that stopped reading lets a write stall."""
    async def main(port):
        rows = Collector()
        sdk.set_eeg_data_callback(rows)
        try:
            client = sdk.OrviaClient("127.0.0.1", port)
            await client.start_stream(sdk.MessageParser("headset", sdk.MsgType.Orvia))
            await until(lambda: rows.snapshot())
            try:
                for _ in range(16):
                    await client.send_command(1, bytes(1 << 20))
                failure = None
            except RuntimeError as e:
                failure = str(e)
            await client.disconnect_tcp()
        finally:
            sdk.set_eeg_data_callback(None)
        return failure

    caplog.set_level(logging.WARNING, logger="orvia_sdk.utils.tcp_client")
    with headset(*args) as port:
        failure = asyncio.run(asyncio.wait_for(main(port), 100))
    assert failure == error
    shut_down = "Connection shut down after a TCP write timed out"
    assert (shut_down in [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]) is (error is not None)


# ---- announced by multicast DNS, inside a private network namespace ---------------------------

SERVICE_TYPE = "_veldran-eeg._tcp.local."


async def scenario_announced_headset(sn):
    """Starts the headset with --mdns, finds it with mdns_start_scan(with_sn=sn), asks it for its
    device information, and watches python-zeroconf's own browser see it go when it ends."""
    import json

    from zeroconf.asyncio import AsyncServiceBrowser, AsyncZeroconf

    import orvia_sdk as m

    proc = await asyncio.create_subprocess_exec(
        sys.executable, os.path.join(TOOLS, "simulated_headset.py"), "--mdns", "--sn", sn,
        stdout=asyncio.subprocess.PIPE)
    try:
        listening = (await proc.stdout.readline()).decode()
        port = int(listening.split(" port ")[1].split()[0])
        announced = (await proc.stdout.readline()).decode().strip()

        peer = AsyncZeroconf()
        seen = []
        browser = AsyncServiceBrowser(
            peer.zeroconf, [SERVICE_TYPE],
            handlers=[lambda zeroconf, service_type, name, state_change:
                      seen.append([state_change.name, name])])

        found = await asyncio.wait_for(m.mdns_start_scan(with_sn=sn), 20)
        answers = Collector()
        m.set_msg_resp_callback(lambda _device, text: answers(json.loads(text)["Mcu2App"]))
        client = m.OrviaClient(found[0], found[1])
        await client.start_data_stream(m.MessageParser("headset", m.MsgType.Orvia))
        await client.get_device_info()
        await until(lambda: any("deviceInfo" in a for a in answers.snapshot()), timeout=20)
        await client.disconnect_tcp()
        m.set_msg_resp_callback(None)
        device_info = next(a["deviceInfo"] for a in answers.snapshot() if "deviceInfo" in a)

        await until(lambda: any(s[0] == "Added" for s in seen), timeout=20)
        proc.terminate()
        code = await proc.wait()
        # A goodbye removes the service at once; without one it would stay for its TTL (minutes).
        await until(lambda: any(s[0] == "Removed" for s in seen), timeout=20)
        await browser.async_cancel()
        await peer.async_close()
    finally:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
    return {"port": port, "found": list(found), "announced": announced, "sn": device_info["sn"],
            "seen": seen, "exit": code}


@pytest.mark.timeout(120)
def test_mdns_announcement_is_found_and_says_goodbye():
    from netns import namespace_unavailable, run_in_namespace

    why_not = namespace_unavailable()
    if why_not is not None:
        pytest.skip(why_not)
    result = run_in_namespace("test_simulated_headset_cli:scenario_announced_headset", "SIM-42",
                              timeout=100)
    name = f"Simulated headset SIM-42.{SERVICE_TYPE}"
    assert result["found"] == ["127.0.0.1", result["port"]]
    assert result["announced"] == f"announced by mDNS as {name}"
    assert result["sn"] == "SIM-42"
    assert result["exit"] == 0
    assert ["Added", name] in result["seen"] and ["Removed", name] in result["seen"]
