"""Forking at busy moments: a process streams at 2000 Hz from the simulated headset into an EEG
callable and an EDF recording, with a log handler that takes its time and a stream of limited
log lines, and forks again and again at random moments. Each child runs the thread-free calls
(filters, the spectrum), logs a line through the bridge, and exits; none waits for a lock or a
thread of its parent, and the parent's stream, recording and stop go on untouched.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

pyedflib = pytest.importorskip("pyedflib")

PARENT = textwrap.dedent(
    r"""
    import asyncio, json, logging, math, os, random, select, sys, threading, time
    sys.path[:0] = sys.argv[1:3]
    import orvia_sdk as sdk
    import device_frames as dev
    import simulated_headset as sim

    out_dir, FORKS = sys.argv[3], 40
    rng = random.Random(5)

    class Busy(logging.Handler):  # a handler that takes a little time for each record
        def emit(self, record):
            time.sleep(0.001)
    logging.getLogger("orvia_sdk").setLevel(logging.DEBUG)
    logging.getLogger("orvia_sdk").addHandler(Busy())

    # Ten rows a byte short, counted apart from the headset's: the recording skips each with a
    # limited log line.
    SHORT_ROW = 4_000_000_000
    SHORT = dev.mcu_frame(dev.eeg_message([(SHORT_ROW, dev.block_from_codes([1])[:107], 0)] * 10))

    rows = []
    inside = threading.Event()  # set while the callable runs on the module's thread
    def on_batch(batch):  # an EEG callable that takes a little time
        inside.set()
        rows.extend(seq for seq in batch["sequence_numbers"] if seq != SHORT_ROW)
        time.sleep(0.002)
        inside.clear()

    ready, stop, result = threading.Event(), threading.Event(), {}

    async def stream():
        async with sim.SimulatedHeadset() as headset:
            sdk.set_eeg_data_callback(on_batch)
            client = sdk.OrviaClient("127.0.0.1", headset.port)
            await client.start_stream(sdk.MessageParser("dev", sdk.MsgType.Orvia),
                                      fs=sdk.EegSampleRate.SR_2000Hz)
            while not rows:
                await asyncio.sleep(0.01)
            result["path"] = sdk.start_edf_recording(out_dir, "P001", "M", "01-JAN-1990", "Fork")
            ready.set()
            while not stop.is_set():
                await headset.send_raw(SHORT)
                await asyncio.sleep(0.005)
            result["recording"] = sdk.is_edf_recording()
            sdk.stop_edf_recording()
            await client.stop_eeg_stream()
            await client.disconnect_tcp()
            result["stopped"] = True

    streaming = threading.Thread(target=lambda: asyncio.run(asyncio.wait_for(stream(), 120)))
    streaming.start()
    assert ready.wait(60)

    def child(k, done):
        try:
            lines = []
            class Keep(logging.Handler):
                def emit(self, record):
                    lines.append(record.getMessage())
            logging.getLogger("orvia_sdk").addHandler(Keep())
            data = [math.sin(0.05 * i) for i in range(1000)]
            sdk.apply_eeg_filter(data, k % 32)
            sdk.remove_env_noise(data, k % 32)
            sdk.remove_env_noise_notch(data, k % 32)
            sdk.apply_lowpass_filter(data, k % 32)
            sdk.calculate_fft_data(data, 250.0)
            assert sdk.parse_eeg_data(bytes(7), sdk.EegSignalGain.GAIN_1) == []
            code = 0 if "Invalid EEG data length: 7, expected 108" in lines else 3
        except BaseException as error:
            print("child", k, repr(error), file=sys.stderr, flush=True)
            code = 4
        os.write(done, b"x")
        if k % 2:
            sys.exit(code)  # through the interpreter's exit and the module's exit hooks
        os._exit(code)

    def reap(pid, done):
        # The end of a child, and how long its exit took once its work was done; a child that
        # does not end within ten seconds counts as hung.
        deadline = time.monotonic() + 10
        exited_at = None
        while time.monotonic() < deadline:
            if exited_at is None and select.select([done], [], [], 0.005)[0]:
                os.read(done, 1)
                exited_at = time.monotonic()
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended == pid:
                exit_took = None if exited_at is None else time.monotonic() - exited_at
                return os.waitstatus_to_exitcode(status), exit_took
            time.sleep(0.002)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hung", None

    ends, exits = [], []
    for k in range(FORKS):
        time.sleep(rng.uniform(0.002, 0.03))
        inside.wait(1)  # a moment at which a thread of the module is inside a call into Python
        done_read, done_write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(done_read)
            child(k, done_write)
        os.close(done_write)
        end, exit_took = reap(pid, done_read)
        os.close(done_read)
        ends.append(end)
        if k % 2:
            exits.append(exit_took)
    stop.set()
    streaming.join(60)
    gaps = [(a, b) for a, b in zip(rows, rows[1:]) if b != a + 1]
    print(json.dumps({"ends": ends, "exits": exits, "rows": len(rows), "gaps": gaps[:5],
                      "result": result}))
    """
)


def test_children_forked_at_busy_moments_end_at_once_and_the_parent_streams_on(tmp_path):
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    tools_dir = os.path.join(tests_dir, "..", "..", "tools")
    done = subprocess.run([sys.executable, "-c", PARENT, tests_dir, tools_dir, str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr[-4000:]
    got = json.loads(done.stdout.splitlines()[-1])
    assert got["ends"] == [0] * 40, done.stderr[-4000:]
    # The module's exit hook waits up to 3 s for threads inside the module; a child has none of
    # its parent's, so its exit waits for none of them.
    assert all(took is not None and took < 3.0 for took in got["exits"]), got["exits"]
    assert got["rows"] > 0 and got["gaps"] == []
    assert got["result"] == {"path": got["result"]["path"], "recording": True, "stopped": True}
    with pyedflib.EdfReader(got["result"]["path"]) as f:
        records = f.datarecords_in_file
        assert records >= 1 and f.getFileDuration() == records
        assert [f.getNSamples()[i] for i in range(32)] == [records * 2000] * 32
        assert all(len(f.readSignal(i, digital=True)) == records * 2000 for i in range(32))
