"""The EEG stream's LSL outlet against the real liblsl: an independent inlet (mne_lsl.lsl) resolves
the outlet made by start_lsl_outlet and receives every EEG row with its time stamp. Runs in a
subprocess whose liblsl configuration keeps discovery on the local host."""

import json
import math
import os
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mne_lsl")

LSL_CONFIG = """\
[ports]
IPv6 = disable
[multicast]
ResolveScope = machine
[lab]
KnownPeers = {127.0.0.1}
"""


def open_inlet_lines(name):
    """Script lines that start the LSL outlet `name` (source id: `name` and this process's id) and
    open an inlet on it (`infos`, `inlet`); without a usable liblsl they print SKIP and end."""
    return textwrap.dedent(f"""\
        source_id = "{name}-{os.getpid()}"
        try:
            mod.start_lsl_outlet(mod.LslConfig(stream_name="{name}", source_id=source_id))
        except RuntimeError as e:
            print("SKIP", e)
            sys.exit(0)
        infos = resolve_streams(timeout=10, source_id=source_id)
        assert len(infos) == 1, infos
        inlet = StreamInlet(infos[0])
        inlet.open_stream(timeout=10)
        """)


def run_with_inlet(testing, tmp_path, script, name, timeout, **fields):
    """Runs `script` (a template with `{open_inlet}` for the outlet `name`) in a child process on a
    machine-local LSL configuration; its standard output, or a skip without a usable liblsl."""
    config = tmp_path / "lsl_api.cfg"
    config.write_text(LSL_CONFIG)
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, LSLAPICFG=str(config))
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(testing.__file__), tests_dir])
    script = script.format(open_inlet=open_inlet_lines(name), **fields)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stdout + done.stderr[-4000:]
    if done.stdout.startswith("SKIP"):
        pytest.skip(done.stdout)
    return done.stdout


SCRIPT = textwrap.dedent(
    """
    import random, sys, threading, time
    import numpy as np
    sys.path.insert(0, {tests!r})
    import _orvia_testing as mod
    import device_frames as dev
    from mne_lsl.lsl import StreamInlet, resolve_streams

    {open_inlet}
    info = infos[0]
    assert (info.name, info.stype, info.n_channels, info.sfreq) == ("orvia-test", "EEG", 32, 250.0)

    batches = []
    lock = threading.Lock()
    def on_eeg(batch):
        with lock:
            batches.append(batch)
    mod.set_eeg_data_callback(on_eeg)
    mod.set_cfg(50, 100, 250)

    rng = random.Random(1)
    samples = [(1000 + i, dev.random_block(rng), 0) for i in range(500)]
    samples[123] = (1123, dev.random_block(rng)[:100], 0)  # a malformed block: no values
    parser = mod.MessageParser("dev-lsl", mod.MsgType.Orvia)
    data = b"".join(dev.mcu_frame(dev.eeg_message(samples[i:i + 10])) for i in range(0, 500, 10))
    dev.feed(parser, data, rng, max_chunk=2000)

    rows, stamps = [], []
    deadline = time.time() + 20
    while len(rows) < 499 and time.time() < deadline:
        chunk, ts = inlet.pull_chunk(timeout=1.0)
        if len(ts):
            rows.extend(np.asarray(chunk))
            stamps.extend(ts)
    deadline = time.time() + 10
    while time.time() < deadline:
        with lock:
            if sum(b["rows"] for b in batches) == 500:
                break
        time.sleep(0.01)
    with lock:
        seqs = [s for b in batches for s in b["sequence_numbers"]]
        times = [t for b in batches for t in b["lsl_timestamps"]]
        values = [b["channels"] for b in batches]
    assert seqs == [s for s, _, _ in samples], seqs[:5]
    keep = [i for i in range(500) if i != 123]
    assert len(rows) == 499, len(rows)
    assert stamps == [times[i] for i in keep]
    expected = np.array([dev.microvolts(samples[i][1], 0) for i in keep], dtype=np.float32)
    np.testing.assert_array_equal(np.array(rows, dtype=np.float32), expected)
    mod.stop_lsl_outlet()
    print("OK", len(rows))
    """
)


def test_outlet_delivers_every_row_with_its_time_stamp(testing, tmp_path):
    out = run_with_inlet(testing, tmp_path, SCRIPT, "orvia-test", 120,
                         tests=os.path.dirname(os.path.abspath(__file__)))
    assert "OK 499" in out


def test_start_lsl_outlet_refuses_a_bad_config(testing):
    # Rows carry 32 values, and resolvers need a finite, non-negative rate.
    for count in (0, 31, 33, 2**32 - 1):
        with pytest.raises(ValueError, match=rf"^argument 'config.channel_count': {count} is out "
                                             r"of range \(exactly 32"):
            testing.start_lsl_outlet(testing.LslConfig(channel_count=count))
    for rate in (math.nan, math.inf, -1.0):
        with pytest.raises(ValueError, match=r"^argument 'config.sample_rate': .* \(finite, "):
            testing.start_lsl_outlet(testing.LslConfig(sample_rate=rate))
    with pytest.raises(TypeError):
        testing.start_lsl_outlet(5)


WITHOUT_LIBLSL = textwrap.dedent(
    """
    import sys, threading, time
    import _orvia_testing as mod

    if not mod.liblsl_status().startswith("unavailable: "):
        print("SKIP liblsl is on the library search path:", mod.liblsl_status())
        sys.exit(0)
    try:
        mod.start_lsl_outlet()
    except RuntimeError as e:
        assert str(e).startswith("Failed to start LSL outlet: liblsl not found"), e
    else:
        raise AssertionError("no error without liblsl")
    got = []
    done = threading.Event()
    mod.set_eeg_data_callback(lambda batch: (got.append(batch), done.set()))
    mod.set_cfg(10, 100, 250)
    before = time.monotonic()
    mod.MessageParser("dev", mod.MsgType.Orvia).receive_data(bytes.fromhex(sys.argv[1]))
    after = time.monotonic()
    assert done.wait(10)
    stamps = got[0]["lsl_timestamps"]
    assert len(stamps) == 10 and before <= stamps[0] <= after, (before, stamps[0], after)
    print("OK")
    """
)


def test_without_liblsl_the_outlet_is_refused_and_time_stamps_use_the_monotonic_clock(testing_dir):
    import random

    import device_frames as dev

    rng = random.Random(2)
    frame = dev.mcu_frame(dev.eeg_message([(i, dev.random_block(rng), 0) for i in range(10)]))
    # -S: no site-packages, so no package that bundles liblsl is found.
    env = dict(os.environ, PYTHONPATH=testing_dir, LD_LIBRARY_PATH="")
    result = subprocess.run([sys.executable, "-S", "-c", WITHOUT_LIBLSL, frame.hex()], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    if result.stdout.startswith("SKIP"):
        pytest.skip(result.stdout)
    assert result.stdout.strip() == "OK"


SLOW_HANDLER = textwrap.dedent(
    """
    import asyncio, json, logging, re, sys, time
    import _orvia_testing as mod
    import device_frames as dev
    import simulated_headset as sim
    from mne_lsl.lsl import StreamInlet, resolve_streams

    RATE, SECONDS, BATCH = 2000, 6, 20
    SAMPLES = RATE * SECONDS
    SHORT = {{i for i in range(SAMPLES) if i % 100 == 50}}  # one block in 100 a byte short

    records = []
    class Slow(logging.Handler):  # what a handler that writes to a slow sink costs
        def emit(self, record):
            records.append(record.getMessage())
            time.sleep(0.11)
    data_logger = logging.getLogger("orvia_sdk.orvia.data")
    data_logger.setLevel(logging.DEBUG)
    data_logger.addHandler(Slow())
    logging.getLogger("orvia_sdk.data_handler").setLevel(logging.CRITICAL)

    {open_inlet}
    mod.set_cfg(BATCH, 100, 250)

    def message(first):
        samples = []
        for i in range(first, first + 10):
            block = dev.block_from_codes([i + 1])
            samples.append((i, block[:107] if i in SHORT else block, 0))
        return dev.mcu_frame(dev.eeg_message(samples))

    frames = [message(first) for first in range(0, SAMPLES + BATCH, 10)]
    stream, after_stop = frames[:SAMPLES // 10], frames[SAMPLES // 10:]

    scale = float(dev.microvolts(dev.block_from_codes([1]), 0)[0])
    rows = []
    def pull(until_row, seconds):
        deadline = time.monotonic() + seconds
        while (not rows or rows[-1] != until_row) and time.monotonic() < deadline:
            chunk, _ = inlet.pull_chunk(timeout=0.2)
            rows.extend(round(row[0] / scale) - 1 for row in chunk)

    async def main():
        async with sim.SimulatedHeadset() as headset:
            client = mod.PyTcpClient("127.0.0.1", headset.port)
            await client.start_data_stream(mod.MessageParser("dev", mod.MsgType.Orvia))
            await headset.wait_until(lambda: headset.connections)
            start = time.monotonic()
            for k, frame in enumerate(stream):  # ten samples every 5 ms
                await asyncio.sleep(max(0.0, start + k * 10 / RATE - time.monotonic()))
                await headset.send_raw(frame)
            await asyncio.to_thread(pull, SAMPLES - 1, 60)
            mod.stop_lsl_outlet()
            for frame in after_stop:  # the batch that finds the outlet gone stops its worker
                await headset.send_raw(frame)
            await client.disconnect_tcp()

    asyncio.run(asyncio.wait_for(main(), 180))

    summary = re.compile(r"Suppressed (\\d+) similar lines within one second: Skipping EEG row")
    def accounted():
        shown = sum(m.startswith("Skipping EEG row") for m in records)
        return shown + sum(int(found.group(1)) for m in records for found in [summary.match(m)] if found)
    deadline = time.monotonic() + 30
    while accounted() < len(SHORT) and time.monotonic() < deadline:
        time.sleep(0.05)
    print(json.dumps({{"rows": rows, "lagged": [m for m in records if "lagged" in m],
                      "skip_lines": sum(m.startswith("Skipping EEG row") for m in records),
                      "accounted": accounted()}}))
    """
)


def test_a_slow_log_handler_costs_the_outlet_no_batch(testing, tmp_path):
    # 2000 Hz over TCP, one block in 100 of a wrong length (a row the outlet skips and logs),
    # and a handler on the data path's logger that takes 110 ms a record: the outlet still gets
    # every row, because the skip lines are limited to a few a second and the rest counted; the
    # count held back comes out when the worker stops.
    out = run_with_inlet(testing, tmp_path, SLOW_HANDLER, "orvia-slow-log", 300)
    got = json.loads(out.splitlines()[-1])
    samples, short = 12000, [i for i in range(12000) if i % 100 == 50]
    assert got["lagged"] == []
    missing = sorted(set(range(samples)) - set(short) - set(got["rows"]))
    assert missing == []
    assert got["rows"] == [i for i in range(samples) if i % 100 != 50]
    assert got["skip_lines"] < len(short)
    assert got["accounted"] == len(short)


STOP_WITH_NO_MORE_DATA = textwrap.dedent(
    """
    import json, logging, random, re, sys, time
    import _orvia_testing as mod
    import device_frames as dev
    from mne_lsl.lsl import StreamInlet, resolve_streams

    lines = []
    class Keep(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())
    data_logger = logging.getLogger("orvia_sdk.orvia.data")
    data_logger.setLevel(logging.DEBUG)
    data_logger.addHandler(Keep())

    {open_inlet}
    mod.set_cfg(20, 100, 250)
    rng = random.Random(3)
    # 200 messages of ten rows: nine blocks a byte short (rows the outlet skips), then a whole one.
    samples = [(i, dev.random_block(rng)[:107] if i % 10 != 9 else dev.random_block(rng), 0)
               for i in range(2000)]
    parser = mod.MessageParser("dev-lsl-stop", mod.MsgType.Orvia)
    for first in range(0, 2000, 10):
        parser.receive_data(dev.mcu_frame(dev.eeg_message(samples[first:first + 10])))
    rows = 0
    deadline = time.monotonic() + 30
    while rows < 200 and time.monotonic() < deadline:
        chunk, _ = inlet.pull_chunk(timeout=0.2)
        rows += len(chunk)
    mod.stop_lsl_outlet()  # no data after it

    summary = re.compile(r"Suppressed (\\d+) similar lines within one second: Skipping EEG row")
    def accounted():
        shown = sum(m.startswith("Skipping EEG row") for m in lines)
        return shown + sum(int(f.group(1)) for m in lines for f in [summary.match(m)] if f)
    deadline = time.monotonic() + 10
    while accounted() < 1800 and time.monotonic() < deadline:
        time.sleep(0.02)
    print(json.dumps({{"rows": rows, "accounted": accounted(),
                      "shown": sum(m.startswith("Skipping EEG row") for m in lines)}}))
    """
)


def test_the_stop_writes_what_the_worker_held_back(testing, tmp_path):
    # Every row the outlet skipped is shown or counted once the outlet is stopped, with no batch
    # after the stop to bring the count.
    out = run_with_inlet(testing, tmp_path, STOP_WITH_NO_MORE_DATA, "orvia-stop-count", 120)
    got = json.loads(out.splitlines()[-1])
    assert got["rows"] == 200
    assert got["accounted"] == 1800
    assert got["shown"] < 1800
