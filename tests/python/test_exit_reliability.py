"""Processes racing the module's threads: consumers started and stopped while batches flow, and
processes that end while threads are inside the module. Every run must exit 0 and in time.

Each scenario runs as its own Python process, many times over (a few at once), because what it
guards against is a race: with the stream's own workers, or with the interpreter's finalisation
(daemon threads coming back from a call that released the interpreter lock, callables firing
from the module's own threads, a callable waiting for a thread that calls into the module).
"""
import concurrent.futures
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import device_frames as dev

RUN_TIMEOUT = 60  # a hang fails the run instead of blocking the suite
PARALLEL = 4


def run_script(code, env=None, timeout=RUN_TIMEOUT):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=env)


def run_many(code, runs, env=None):
    """Runs `code` `runs` times (a few at once) and returns the failed runs' exit code and output."""
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(lambda _: run_script(code, env), range(runs)))
    return [(r.returncode, r.stderr[-1500:]) for r in results if r.returncode != 0]


@pytest.fixture(scope="module")
def stream_file(tmp_path_factory):
    """Frames of an EEG configuration, EEG samples and IMU readings, for the children to feed."""
    rng = random.Random(15)
    parts = [dev.mcu_frame(dev.eeg_config_message(1, 4))]
    for m in range(200):
        samples = [(m * 10 + i, dev.random_block(rng), 0) for i in range(10)]
        parts.append(dev.mcu_frame(dev.eeg_message(samples)))
        parts.append(dev.mcu_frame(dev.imu_message(m, accel=(1.0, 2.0, 3.0), gyro=(4.0, 5.0, 6.0))))
    path = tmp_path_factory.mktemp("frames") / "stream.bin"
    path.write_bytes(b"".join(parts))
    return path


CONSUMERS_TOGGLED_WHILE_BATCHES_FLOW = """
    import os, threading, time
    import orvia_sdk
    data = open(os.environ["STREAM_FILE"], "rb").read()
    orvia_sdk.set_cfg(1, 2, 250)  # a batch per sample: as many sends as can be
    stop = threading.Event()
    def feed(n):
        parser = orvia_sdk.MessageParser(f"dev-{n}", orvia_sdk.MsgType.Orvia)
        while not stop.is_set():
            for at in range(0, len(data), 4000):
                parser.receive_data(data[at:at + 4000])
    def toggle_callable():
        while not stop.is_set():
            orvia_sdk.set_eeg_data_callback(lambda batch: None)
            orvia_sdk.set_eeg_data_callback(None)
    def toggle_outlet():
        while not stop.is_set():
            try:
                orvia_sdk.start_lsl_outlet()
            except RuntimeError:  # no liblsl here
                pass
            orvia_sdk.stop_lsl_outlet()
    threads = [threading.Thread(target=feed, args=(n,)) for n in range(2)]
    threads += [threading.Thread(target=toggle_callable) for _ in range(2)]
    threads.append(threading.Thread(target=toggle_outlet))
    for thread in threads:
        thread.start()
    time.sleep(6)
    stop.set()
    for thread in threads:
        thread.join()
"""


def test_consumers_start_and_stop_while_batches_flow(stream_file):
    env = dict(os.environ, STREAM_FILE=str(stream_file))
    assert run_many(CONSUMERS_TOGGLED_WHILE_BATCHES_FLOW, 4, env) == []


FILTER_THREADS_AT_EXIT = """
    import threading, time
    import orvia_sdk
    data = [float(i % 50) for i in range(200_000)]
    def loop():
        while True:
            orvia_sdk.apply_eeg_sosfiltfilt(data, 0)
    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.3)
"""


def test_exit_while_threads_filter_without_the_lock():
    assert run_many(FILTER_THREADS_AT_EXIT, 20) == []


FEEDING_THREADS_AT_EXIT = """
    import os, threading, time
    import orvia_sdk
    data = open(os.environ["STREAM_FILE"], "rb").read()
    fired = threading.Event()
    def on_eeg(batch):
        fired.set()
        orvia_sdk.apply_eeg_filter(batch["channels"][:32], 1)
    orvia_sdk.set_cfg(10, 2, 250)
    orvia_sdk.set_eeg_data_callback(on_eeg)
    orvia_sdk.set_imu_data_callback(lambda rows: None)
    orvia_sdk.set_msg_resp_callback(lambda device, text: None)
    def feed(n):
        parser = orvia_sdk.MessageParser(f"dev-{n}", orvia_sdk.MsgType.Orvia)
        while True:
            for at in range(0, len(data), 700):
                parser.receive_data(data[at:at + 700])
    def filter_loop():
        signal = [float(i % 7) for i in range(20_000)]
        while True:
            orvia_sdk.apply_eeg_sosfiltfilt(signal, 2)
    for n in range(4):
        threading.Thread(target=feed, args=(n,), daemon=True).start()
    threading.Thread(target=filter_loop, daemon=True).start()
    fired.wait(20)
    time.sleep(0.05)
"""


def test_fifty_exits_while_threads_feed_frames_and_callables_fire(stream_file):
    env = dict(os.environ, STREAM_FILE=str(stream_file))
    assert run_many(FEEDING_THREADS_AT_EXIT, 50, env) == []


CALLABLE_WAITS_FOR_A_HELPER = """
    import os, threading, time
    import orvia_sdk
    data = open(os.environ["STREAM_FILE"], "rb").read()
    fired = threading.Event()
    def helper():
        time.sleep(0.5)
        orvia_sdk.apply_eeg_filter([1.0, 2.0, 3.0], 0)
    def on_eeg(batch):
        if fired.is_set():
            return
        fired.set()
        thread = threading.Thread(target=helper)
        thread.start()
        thread.join()
    orvia_sdk.set_cfg(10, 2, 250)
    orvia_sdk.set_eeg_data_callback(on_eeg)
    parser = orvia_sdk.MessageParser("dev", orvia_sdk.MsgType.Orvia)
    parser.receive_data(data[:20_000])
    fired.wait(20)
"""


def test_exit_while_a_callable_waits_for_a_thread_inside_the_module(stream_file):
    env = dict(os.environ, STREAM_FILE=str(stream_file))
    assert run_many(CALLABLE_WAITS_FOR_A_HELPER, 4, env) == []


CALLABLE_NEVER_RETURNS = """
    import threading, time
    import orvia_sdk
    fired = threading.Event()
    def on_eeg(batch):
        fired.set()
        while True:
            time.sleep(0.01)
    orvia_sdk.set_cfg(10, 2, 250)
    orvia_sdk.set_eeg_data_callback(on_eeg)
    parser = orvia_sdk.MessageParser("dev", orvia_sdk.MsgType.Orvia)
    parser.receive_data(open(__import__("os").environ["STREAM_FILE"], "rb").read()[:20_000])
    fired.wait(20)
"""


def test_exit_while_a_callable_never_returns(stream_file):
    # The exit waits for callables a bounded time only.
    env = dict(os.environ, STREAM_FILE=str(stream_file))
    assert run_many(CALLABLE_NEVER_RETURNS, 4, env) == []


# ---- conversions that would never end -----------------------------------------------------------

LONG_CONVERSION = """
    import os, resource
    import numpy as np
    import orvia_sdk
    # Sequences whose items come from C code (no Python code runs to notice a signal), long
    # enough to fit in memory but far longer than a test would wait for; the address space is
    # limited so that a conversion that does not stop cannot take the machine's memory.
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    n = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 16
    print("converting", flush=True)
    try:
        {call}
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


@pytest.mark.parametrize("call", [
    "orvia_sdk.apply_eeg_filter(range(n), 0)",
    "orvia_sdk.LowPassFilter(250.0, 30.0).filter(np.broadcast_to(1.0, (n,)))",
    "orvia_sdk.MessageParser('dev', orvia_sdk.MsgType.Orvia).receive_data("
    "np.broadcast_to(np.uint8(7), (n,)))",
])
def test_ctrl_c_stops_a_conversion_that_would_never_end(call):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(LONG_CONVERSION).replace(
        "{call}", call)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "converting"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        child.kill()
    assert out.strip() == "interrupted", err[-1500:]


def test_lengths_that_cannot_fit_are_refused_at_once():
    import numpy as np
    import orvia_sdk

    huge = [range(10**12), np.broadcast_to(1.0, (2**40,))]
    for data in huge:
        with pytest.raises(MemoryError, match="argument 'data': a sequence of .* cannot fit"):
            orvia_sdk.apply_eeg_filter(data, 0)
    with pytest.raises(MemoryError, match="argument 'iter'"):
        orvia_sdk.LowPassFilter(250.0, 30.0).filter(range(10**15))
