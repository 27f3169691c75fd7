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
# Freed memory is overwritten with this byte (glibc), so that a use after free shows at once.
FREED_FILL = "165"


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
    path = tmp_path_factory.mktemp("frames") / "stream.bin"
    path.write_bytes(dev.eeg_and_imu_stream(15, 200))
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
    env = dict(os.environ, STREAM_FILE=str(stream_file), MALLOC_PERTURB_=FREED_FILL)
    assert run_many(FEEDING_THREADS_AT_EXIT, 50, env) == []


# Many more threads than processors, each inside the module (without the interpreter lock) for
# most of its time: when the process ends, some are still decoding frames into the data paths'
# process-wide state, after the interpreter has finalised and while static destructors run.
MANY_THREADS_INSIDE_AT_EXIT = """
    import os, threading, time
    import orvia_sdk
    data = open(os.environ["STREAM_FILE"], "rb").read()
    orvia_sdk.set_cfg(10, 2, 250)
    orvia_sdk.set_eeg_data_callback(lambda batch: None)
    orvia_sdk.set_imu_data_callback(lambda rows: None)
    orvia_sdk.set_msg_resp_callback(lambda device, text: None)
    threads = 24
    started = threading.Barrier(threads + 1)
    def feed(n):
        parser = orvia_sdk.MessageParser(f"dev-{n}", orvia_sdk.MsgType.Orvia)
        started.wait()
        while True:
            for at in range(0, len(data), 150_000):
                parser.receive_data(data[at:at + 150_000])
    for n in range(threads):
        threading.Thread(target=feed, args=(n,), daemon=True).start()
    started.wait()
    time.sleep(0.05)
"""


def test_exits_while_many_threads_are_inside_the_data_paths(stream_file):
    env = dict(os.environ, STREAM_FILE=str(stream_file), MALLOC_PERTURB_=FREED_FILL)
    assert run_many(MANY_THREADS_INSIDE_AT_EXIT, 80, env) == []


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


# Code of the application that a task of the module runs (the impedance callable on the task
# that parses a connection's bytes; a logger's filter for a line the connection's task logs) and
# that is still running when the exit hook stops waiting. It comes back for the interpreter lock
# after finalisation began: Python up to 3.13.7 ends the thread there, which must not unwind the
# task's frames (that aborts the process).
NEVER_RETURNS_ON_A_TASK = """
    import asyncio, logging, os, socket, threading, time
    import orvia_sdk
    fired = threading.Event()
    def never_return(*args):
        fired.set()
        while True:
            time.sleep(0.01)
    if os.environ["WHERE"] == "impedance callable":
        orvia_sdk.set_cfg(10, 2, 10)
        orvia_sdk.set_imp_data_callback(never_return)
    else:
        logger = logging.getLogger("orvia_sdk.utils.tcp_client")
        logger.setLevel(logging.INFO)
        logger.addFilter(lambda record: "Connecting to" not in record.getMessage() or never_return())
    server = socket.create_server(("127.0.0.1", 0))
    def serve():
        connection, _ = server.accept()
        connection.sendall(open(os.environ["STREAM_FILE"], "rb").read())
        time.sleep(60)
    threading.Thread(target=serve, daemon=True).start()
    async def main():
        client = orvia_sdk.PyTcpClient("127.0.0.1", server.getsockname()[1])
        client.start_data_stream(orvia_sdk.MessageParser("dev", orvia_sdk.MsgType.Orvia))
        fired.wait(20)
    asyncio.run(main())
    assert fired.is_set()
"""


@pytest.mark.parametrize("where", ["impedance callable", "log filter"])
def test_exit_while_code_on_a_task_of_the_module_never_returns(tmp_path, where):
    stream = tmp_path / "leadoff.bin"
    rng = random.Random(3)
    stream.write_bytes(b"".join(
        dev.mcu_frame(dev.eeg_message([(m * 10 + i, dev.random_block(rng), 0) for i in range(10)],
                                      lead_off_chip=1))
        for m in range(5)))
    env = dict(os.environ, STREAM_FILE=str(stream), WHERE=where)
    assert run_many(NEVER_RETURNS_ON_A_TASK, 2, env) == []


# ---- conversions that would never end -----------------------------------------------------------

LONG_CONVERSION = """
    import os, resource, signal, sys
    import numpy as np
    import orvia_sdk
    # Ctrl-C raises KeyboardInterrupt, as in a terminal, even where the test runs with SIGINT
    # ignored (a background job of a shell), which this process would otherwise inherit.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # Sequences whose items come from C code (no Python code runs to notice a signal), as long as
    # the module accepts (the machine's memory in bytes) and so longer than the address space the
    # child may take: a conversion that does not stop ends at that limit, never by completing, and
    # cannot take the machine's memory.
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    limit = int(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    n = memory // {item_size}
    print("converting", flush=True)
    try:
        {call}
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


def memory_of(pid):
    """The process's address space and the anonymous memory it has touched, in bytes."""
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return {key: int(fields[key].split()[0]) * 1024 for key in ("VmSize", "RssAnon")}


def interrupt_when_under_way(child, grown=64 << 20):
    """Sends SIGINT once the child has written `grown` bytes more than when it said "converting"
    (its conversion is storing items), while it is stopped, so that however slowly the test
    runs the conversion takes no more room before the signal is pending. Returns the child's
    memory when it said "converting" and when it was signalled."""
    start = memory_of(child.pid)
    deadline = time.monotonic() + RUN_TIMEOUT
    while time.monotonic() < deadline:
        child.send_signal(signal.SIGSTOP)
        _, status = os.waitpid(child.pid, os.WUNTRACED)
        assert os.WIFSTOPPED(status), child.stderr.read()[-1500:]
        now = memory_of(child.pid)
        under_way = now["RssAnon"] >= start["RssAnon"] + grown
        if under_way:
            child.send_signal(signal.SIGINT)
        child.send_signal(signal.SIGCONT)
        if under_way:
            return start, now
        time.sleep(0.01)
    raise AssertionError("the conversion never got under way")


@pytest.mark.parametrize("call, item_size", [
    ("orvia_sdk.apply_eeg_filter(range(n), 0)", 8),
    ("orvia_sdk.LowPassFilter(250.0, 30.0).filter(np.broadcast_to(1.0, (n,)))", 8),
    ("orvia_sdk.MessageParser('dev', orvia_sdk.MsgType.Orvia).receive_data("
     "np.broadcast_to(np.uint8(7), (n,)))", 1),
])
def test_ctrl_c_stops_a_conversion_that_would_never_end(call, item_size):
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    limit = min(4 << 30, memory // 2)
    code = textwrap.dedent(LONG_CONVERSION).replace("{call}", call).replace(
        "{item_size}", str(item_size))
    child = subprocess.Popen([sys.executable, "-c", code, str(limit)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "converting", child.stderr.read()[-1500:]
        start, now = interrupt_when_under_way(child)
        # Far from the limit when the signal is pending: the next doubling of the converted
        # items still fits, so only a conversion that ignores the signal can end at the limit.
        assert now["VmSize"] + 2 * (now["VmSize"] - start["VmSize"]) < limit, (start, now, limit)
        out, err = child.communicate(timeout=RUN_TIMEOUT)
    finally:
        child.kill()
        child.wait()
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


# ---- a recording still open at exit ----------------------------------------------------------

RECORDING_OPEN_AT_EXIT = """
    import os, time
    import orvia_sdk
    parser = orvia_sdk.MessageParser("dev", orvia_sdk.MsgType.Orvia)
    frames = open(os.environ["FRAMES"], "rb").read()
    parser.receive_data(frames[:int(os.environ["CONFIG_BYTES"])])
    orvia_sdk.start_edf_recording(os.environ["OUT_DIR"], "P001", "M", "01-JAN-1990", "Exit")
    for at in range(int(os.environ["CONFIG_BYTES"]), len(frames), 4000):
        parser.receive_data(frames[at:at + 4000])
    time.sleep(1)  # the recorder writes its records meanwhile
"""


def test_a_recording_open_at_exit_keeps_every_record_written(tmp_path):
    rng = random.Random(3)
    config = dev.mcu_frame(dev.eeg_config_message(1, 1))  # 250 Hz
    samples = [(100 + i, dev.random_block(rng), 0) for i in range(3 * 250)]
    frames = config + b"".join(dev.mcu_frame(dev.eeg_message(samples[i:i + 10]))
                               for i in range(0, len(samples), 10))
    (tmp_path / "frames.bin").write_bytes(frames)
    out_dir = tmp_path / "out"
    env = dict(os.environ, FRAMES=str(tmp_path / "frames.bin"), CONFIG_BYTES=str(len(config)),
               OUT_DIR=str(out_dir))
    result = run_script(RECORDING_OPEN_AT_EXIT, env)
    assert result.returncode == 0, result.stderr[-1500:]
    [path] = out_dir.iterdir()
    # The header, then whole records (32 signals of 250 samples and the annotation signal): what
    # the writer had buffered when the process ended is in the file too.
    header, record = 8704, 64 * 250 + 120
    records, rest = divmod(path.stat().st_size - header, record)
    assert records >= 1 and rest == 0


# Every thread the module starts (its run times' workers and pool, their monitor, the awaitables'
# results thread, the EDF writer, liblsl's own threads behind an outlet) leaves the process's
# asynchronous signals to the application. The kernel hands a signal sent to the process to any
# thread that does not block it; the interpreter acts on it only in its main thread, and a main
# thread asleep in time.sleep() is woken only by a signal that it takes itself: one taken by a
# thread of the module would leave Ctrl-C unanswered until the sleep ends.
SIGNALS_LEFT_TO_THE_APPLICATION = """
    import asyncio, os, re, signal, tempfile, threading, time
    import orvia_sdk
    # Ctrl-C raises KeyboardInterrupt, as in a terminal, even where the test runs with SIGINT
    # ignored (a background job of a shell), which this process would otherwise inherit.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    data = open(os.environ["STREAM_FILE"], "rb").read()
    fired = threading.Event()
    orvia_sdk.set_cfg(10, 2, 250)
    orvia_sdk.set_eeg_data_callback(lambda batch: fired.set())
    orvia_sdk.start_edf_recording(tempfile.mkdtemp(), "P001", "M", "01-JAN-1990", "Signals")
    try:
        orvia_sdk.start_lsl_outlet()
    except RuntimeError:  # no liblsl here
        pass
    parser = orvia_sdk.MessageParser("dev", orvia_sdk.MsgType.Orvia)
    for at in range(0, len(data), 4000):
        parser.receive_data(data[at:at + 4000])
    assert fired.wait(30)
    async def disconnect():  # an awaitable: its results come through the results thread
        await orvia_sdk.OrviaClient("127.0.0.1", 9).disconnect_tcp()
    asyncio.run(disconnect())
    main = threading.get_native_id()
    for task in os.listdir("/proc/self/task"):
        try:
            status = open(f"/proc/self/task/{task}/status").read()
        except FileNotFoundError:  # ended meanwhile
            continue
        if int(task) == main:
            continue
        name = re.search(r"Name:\\s*(.*)", status).group(1)
        blocked = int(re.search(r"SigBlk:\\s*([0-9a-f]+)", status).group(1), 16)
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1):
            if not blocked >> (number - 1) & 1:
                print(f"thread {task} ({name}) takes {number.name}")
    # While the main thread holds Ctrl-C back (as it does for a moment while it starts a thread),
    # no other thread takes it: it waits for the main thread.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    os.kill(os.getpid(), signal.SIGINT)
    try:
        time.sleep(0.5)
        print("pending:", signal.SIGINT in signal.sigpending())
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        time.sleep(30)
        print("not interrupted")
    except KeyboardInterrupt:
        print("interrupted")
    orvia_sdk.stop_lsl_outlet()
    orvia_sdk.stop_edf_recording()
"""


def test_the_modules_threads_leave_ctrl_c_to_the_main_thread(stream_file):
    env = dict(os.environ, STREAM_FILE=str(stream_file))
    result = run_script(SIGNALS_LEFT_TO_THE_APPLICATION, env)
    assert result.returncode == 0, result.stderr[-1500:]
    assert result.stdout.splitlines() == ["pending: True", "interrupted"], result.stdout
