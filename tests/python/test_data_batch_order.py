"""EEG batches from several feeders at once reach the EEG callable, an LSL inlet (real liblsl,
through mne_lsl) and the EDF file (read back with pyedflib) in the order they were cut, while the
lines their deliveries log go to a slow Python handler. Feeders: simulated headsets over TCP
(PyTcpClient) and Python threads calling MessageParser.receive_data, each with counters from its
own base; now and then a sample block is one byte short, which the delivery logs at ERROR.

Every row names its feeder and its place in that feeder's stream three ways: the counter, the
first two channels' codes (what LSL carries) and the status word, the same for the ten rows of
one message, which the EDF recording writes as one "trigger_on" annotation per message."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mne_lsl")
pyedflib = pytest.importorskip("pyedflib")

from test_data_lsl import LSL_CONFIG, open_inlet_lines  # noqa: E402  (liblsl on the local host)

# Feeders 0 and 1 over TCP, 2 and 3 through receive_data.
SCRIPT = textwrap.dedent(
    """
    import asyncio, json, logging, random, sys, threading, time
    sys.path[:0] = [{testing!r}, {tests!r}]
    import _orvia_testing as mod
    import device_frames as dev
    import simulated_headset as sim
    from mne_lsl.lsl import StreamInlet, resolve_streams

    FEEDERS, MESSAGES, BASE = 4, 300, 10_000_000
    RATE = BATCH = 20  # an EDF record of two messages leaves room for their annotations

    class Slow(logging.Handler):  # 20 ms per record of the EEG path
        def emit(self, record):
            time.sleep(0.02)

    for name in ("orvia_sdk.data_handler", "orvia_sdk.orvia"):
        logging.getLogger(name).setLevel(logging.INFO)
        logging.getLogger(name).addHandler(Slow())
    logging.getLogger("orvia_sdk.edf").setLevel(logging.WARNING)

    def frames(f):
        out = []
        for m in range(MESSAGES):
            samples = []
            for i in range(10):
                r = 10 * m + i
                block = dev.block_from_codes([f + 1, r])
                if i == 4 and (m + 7 * f) % 25 == 0:  # the delivery logs it at ERROR
                    block = block[:107]
                samples.append(((f + 1) * BASE + r, block, 0x1000000 | (f << 20) | m))
            out.append(dev.mcu_frame(dev.eeg_message(samples)))
        return out

    {open_inlet}

    mod.set_cfg(BATCH, 100, 250)
    mod.set_eeg_sample_rate_hz(RATE)
    edf_path = mod.start_edf_recording({out_dir!r}, "P1", "M", "01-JAN-1990", "Order")
    seqs = []
    mod.set_eeg_data_callback(lambda batch: seqs.extend(batch["sequence_numbers"]))
    last_seqs = {{(f + 1) * BASE + 10 * MESSAGES - 1 for f in range(FEEDERS)}}

    def fed_everything():
        return last_seqs <= set(seqs)

    streams = [frames(f) for f in range(FEEDERS)]  # built on one thread: the codec is made once

    def by_receive_data(f):
        parser = mod.MessageParser(f"dev-{{f}}", mod.MsgType.Orvia)
        rng = random.Random(f)
        for frame in streams[f]:
            dev.feed(parser, frame, rng, max_chunk=1000)
            time.sleep(0.0005)

    async def over_tcp(headsets):
        clients = []
        for f, headset in enumerate(headsets):
            clients.append(mod.PyTcpClient("127.0.0.1", headset.port))
            await clients[-1].start_data_stream(mod.MessageParser(f"dev-{{f}}", mod.MsgType.Orvia))
            await headset.wait_until(lambda: headset.connections)
        for m in range(MESSAGES):
            for headset, stream in zip(headsets, streams):
                await headset.send_raw(stream[m])
            await asyncio.sleep(0.0005)
        deadline = time.monotonic() + 60
        while not fed_everything() and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        for client in clients:
            await client.disconnect_tcp()

    async def main():
        async with sim.SimulatedHeadset() as first, sim.SimulatedHeadset() as second:
            threads = [threading.Thread(target=by_receive_data, args=(f,)) for f in (2, 3)]
            for thread in threads:
                thread.start()
            await over_tcp([first, second])
            for thread in threads:
                thread.join()

    asyncio.run(asyncio.wait_for(main(), 120))
    assert fed_everything(), "not every feeder's last row reached the callable"

    lsl_rows = []
    lsl_last = {{(f, 10 * MESSAGES - 1) for f in range(FEEDERS)}}
    deadline = time.monotonic() + 30
    scale = float(dev.microvolts(dev.block_from_codes([1]), 0)[0])
    while time.monotonic() < deadline:
        chunk, _ = inlet.pull_chunk(timeout=0.5)
        lsl_rows.extend((round(row[0] / scale) - 1, round(row[1] / scale)) for row in chunk)
        if lsl_last <= set(lsl_rows):
            break
    mod.stop_edf_recording()
    mod.stop_lsl_outlet()
    mod.set_eeg_data_callback(None)
    callable_rows = [(s // BASE - 1, s % BASE) for s in seqs]
    with open({result!r}, "w") as out:
        json.dump({{"callable": callable_rows, "lsl": lsl_rows, "edf": edf_path}}, out)
    print("OK")
    """
)


def backwards(rows):
    """The rows, as (feeder, place), whose place is not after that of the feeder's previous row."""
    last, out = {}, []
    for feeder, place in rows:
        if feeder in last and place <= last[feeder]:
            out.append((feeder, last[feeder], place))
        last[feeder] = place
    return out


def edf_messages(path):
    """(feeder, message) of every whole "trigger_on" annotation, in onset order."""
    with pyedflib.EdfReader(path) as f:
        onsets, _, texts = f.readAnnotations()
    out = []
    for onset, text in sorted(zip(onsets, texts)):
        # Seven hex digits: a description that the file had to cut short is left out.
        found = re.fullmatch(r"trigger_on:0x1([0-9a-f]{6})", text)
        if found:
            code = int(found.group(1), 16)
            out.append((code >> 20, code & 0xFFFFF))
    return out


def test_batches_of_many_feeders_keep_their_order_in_every_consumer(testing, tmp_path):
    config = tmp_path / "lsl_api.cfg"
    config.write_text(LSL_CONFIG)
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, LSLAPICFG=str(config))
    result_path = tmp_path / "result.json"
    script = SCRIPT.format(testing=os.path.dirname(testing.__file__), tests=tests_dir,
                           open_inlet=open_inlet_lines("orvia-order"), out_dir=str(tmp_path),
                           result=str(result_path))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr[-4000:]
    if done.stdout.startswith("SKIP"):
        pytest.skip(done.stdout)
    result = json.loads(result_path.read_text())
    consumers = {"callable": result["callable"], "LSL": result["lsl"],
                 "EDF": edf_messages(result["edf"])}
    for name, rows in consumers.items():
        assert {feeder for feeder, _ in rows} == {0, 1, 2, 3}, name
    # (feeder, place before, place after) of every step back.
    assert {name: backwards(rows) for name, rows in consumers.items()} == {
        "callable": [], "LSL": [], "EDF": []}
