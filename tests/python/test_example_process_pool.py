"""examples/process_pool.py against two simulated headsets announced by mDNS, inside a private
network namespace: the main process scans, hands each scan result pickled to a spawn worker, and
every worker streams its own headset."""

import asyncio
import os
import re
import sys

import pytest

from netns import namespace_unavailable, run_in_namespace

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERIALS = ["SIM-A", "SIM-B"]


async def scenario_two_headsets(args):
    """Starts a simulated headset per serial number, announced by mDNS, runs the example with
    `args` and returns its exit code and output."""
    headsets = []
    try:
        ports = {}
        for sn in SERIALS:
            proc = await asyncio.create_subprocess_exec(
                sys.executable, os.path.join(ROOT, "tools", "simulated_headset.py"), "--mdns", "--sn", sn,
                stdout=asyncio.subprocess.PIPE)
            headsets.append(proc)
            ports[sn] = int((await proc.stdout.readline()).decode().split(" port ")[1].split()[0])
            await proc.stdout.readline()  # "announced by mDNS as ..."
        example = await asyncio.create_subprocess_exec(
            sys.executable, os.path.join(ROOT, "examples", "process_pool.py"), *args,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        out, err = await asyncio.wait_for(example.communicate(), 100)
        return {"exit": example.returncode, "stdout": out.decode(), "stderr": err.decode(), "ports": ports}
    finally:
        for proc in headsets:
            proc.terminate()
            await proc.wait()


@pytest.mark.timeout(150)
def test_each_headset_found_is_streamed_by_a_spawn_worker_of_its_own():
    why_not = namespace_unavailable()
    if why_not:
        pytest.skip(why_not)
    out = run_in_namespace("test_example_process_pool:scenario_two_headsets",
                           ["--headsets", "2", "--scan-seconds", "30", "--seconds", "2", "--rate", "250"],
                           timeout=140)
    assert out["exit"] == 0, out["stderr"]
    lines = out["stdout"].splitlines()
    assert lines[0] == "scanning for headsets for up to 30.0 s"
    assert lines[1:3] == [f"found {sn} (OrviaHeadset-32) at 127.0.0.1:{out['ports'][sn]}" for sn in SERIALS]
    started = re.fullmatch(r"streaming 2 headsets for 2.0 s at 250 Hz, 2 spawn workers \(main process (\d+)\)",
                           lines[3])
    assert started, lines[3]
    summaries = [re.fullmatch(r"(\S+): (\d+) samples in ([\d.]+) s \(([\d.]+) Hz\), channel 0 RMS ([\d.]+) uV "
                              r"in 1-40 Hz \(worker process (\d+)\)", line) for line in lines[4:]]
    assert len(summaries) == 2 and all(summaries), lines[4:]
    assert [s.group(1) for s in summaries] == SERIALS
    for s in summaries:
        assert int(s.group(2)) >= 250 and s.group(6) != started.group(1)
        # The headset sends a 10 Hz sine of 10 microvolts on channel 0, which the band keeps.
        assert 0.8 * 10 / 2 ** 0.5 < float(s.group(5)) < 1.3 * 10 / 2 ** 0.5
