"""Processes forked from one in which orvia_sdk runs its threads: the calls that need those threads
refuse at once, the thread-free ones work, and what the child inherited stays inert (no byte to
the headset, no write to the parent's recording, no line logged) while the parent streams on.
A process forked before the module started any thread, and a spawn worker, stream on their own.

Each scenario runs in a fresh Python process (the "parent") against the simulated headset of
this process, which keeps every byte it reads; the parent forks its children at busy moments
(streaming, recording) and waits for each with a limit, so that a hang is a failure.
A child forked by the module's own thread (in a callable or a log handler) ends as a program
that leaves that code would, and one forked while the parent runs its exit hooks is not
exiting."""

import asyncio
import atexit
import gc
import inspect
import json
import logging
import multiprocessing
import os
import pickle
import signal
import subprocess
import sys
import threading
import time
import traceback

import numpy as np
import pytest

import simulated_headset as sim

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
PARENT_LIMIT = 120  # a whole parent run; generous: only turns a hang into a failure
CHILD_LIMIT = 20
PATIENT = ("P001", "M", "01-JAN-1990", "TestPatient")
REFUSAL = (
    "orvia_sdk cannot be used in a process forked after it started its threads (a scan, "
    "connection or stream): they exist only in the parent process. Start worker processes with "
    "the 'spawn' or 'forkserver' method (multiprocessing.get_context(\"spawn\")), or fork before "
    "orvia_sdk starts any thread")


# ---- in the parent process ----------------------------------------------------------------------

def wait_for(predicate, limit=60):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError("condition not reached in time")
        time.sleep(0.01)


def in_child(body, log_path, exit_with="_exit"):
    """Forks; the child logs to `log_path` only, runs `body()`, sends back what it returned (a
    JSON value) or raised, and ends as `exit_with` says: os._exit, sys.exit or an uncaught exception (both of
    which unwind the parent's frames in the child and run the interpreter's exit). Returns what
    the child sent and how it ended; a child still running after CHILD_LIMIT is killed."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        logging.root.handlers[:] = [logging.FileHandler(log_path)]
        try:
            outcome = body()
        except BaseException as e:  # noqa: BLE001 - the child reports whatever ends the body
            outcome = ["raised", type(e).__name__, str(e)]
        os.write(write_end, json.dumps(outcome).encode())
        os.close(write_end)
        if exit_with == "sys.exit":
            sys.exit(0)
        if exit_with == "raise":
            raise RuntimeError("the child ends by an uncaught exception")
        os._exit(0)
    os.close(write_end)
    status = reap(pid)
    sent = os.read(read_end, 65536)
    os.close(read_end)
    with open(log_path) as f:
        lines = f.read().splitlines()
    return {"sent": json.loads(sent) if sent else None, "exit": status, "logged": lines}


def reap(pid):
    """The child's exit code, or "hung" for a child still running after CHILD_LIMIT (killed)."""
    deadline = time.monotonic() + CHILD_LIMIT
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if ended[0] == 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "hung"
    return os.waitstatus_to_exitcode(ended[1])


def called(call):
    """What `call()` does in a running loop: raises at the call, or returns an awaitable that
    raises or resolves when awaited (bounded), or returns a value."""
    async def main():
        try:
            result = call()
        except Exception as e:  # noqa: BLE001
            return ["raised at the call", type(e).__name__, str(e)]
        if not inspect.isawaitable(result):
            return ["returned", repr(result)]
        try:
            return ["resolved", repr(await asyncio.wait_for(result, CHILD_LIMIT / 2))]
        except Exception as e:  # noqa: BLE001
            return ["raised on await", type(e).__name__, str(e)]
    return asyncio.run(main())


# The calls that need the module's threads, on a new object or on the parent's own (`p`).
CALLS = {
    "OrviaClient()": lambda sdk, p: sdk.OrviaClient("127.0.0.1", p["port"]),
    "PyTcpClient()": lambda sdk, p: sdk.PyTcpClient("127.0.0.1", p["port"]),
    "MessageParser()": lambda sdk, p: sdk.MessageParser("child", sdk.MsgType.Orvia),
    "parent's client.start_stream": lambda sdk, p: p["client"].start_stream(p["parser"]),
    "parent's client.stop_eeg_stream": lambda sdk, p: p["client"].stop_eeg_stream(),
    "parent's client.disconnect_tcp_blocking":
        lambda sdk, p: p["client"].disconnect_tcp_blocking(),
    "parent's parser.receive_data": lambda sdk, p: p["parser"].receive_data(p["frames"]),
    "mdns_start_scan": lambda sdk, p: sdk.mdns_start_scan(),
    "ble_start_scan": lambda sdk, p: sdk.ble_start_scan(),
    "start_edf_recording": lambda sdk, p: sdk.start_edf_recording(p["dir"], *PATIENT),
    "is_edf_recording": lambda sdk, p: sdk.is_edf_recording(),
    "start_lsl_outlet": lambda sdk, p: sdk.start_lsl_outlet(),
    "tcp_start_dfu": lambda sdk, p: sdk.tcp_start_dfu(p["client"], p["image"]),
    "set_eeg_data_callback": lambda sdk, p: sdk.set_eeg_data_callback(print),
    "get_eeg_buffer": lambda sdk, p: sdk.get_eeg_buffer(10, False),
}


def use_inherited(sdk, p):
    """Calls on everything inherited, each refused (or hanging on code that lets it through)."""
    return [called(lambda: CALLS[name](sdk, p))[0] for name in
            ("parent's client.stop_eeg_stream", "parent's client.disconnect_tcp_blocking",
             "parent's parser.receive_data")]


def drop_inherited(sdk, p):
    """Drops the child's only references to the parent's client and parser."""
    p.pop("client")
    p.pop("parser")
    gc.collect()
    return "dropped"


def keep_inherited(sdk, p):
    return "kept"


# How children end with what they inherited (body, exit).
INERT_CHILDREN = [("use", "_exit"), ("drop", "_exit"), ("keep", "sys.exit"), ("keep", "raise"),
                  ("drop", "sys.exit")]
BODIES = {"use": use_inherited, "drop": drop_inherited, "keep": keep_inherited}


def thread_free(sdk):
    """The calls that need no thread, each against an independent peer where one exists."""
    from scipy import signal as scipy_signal

    x = np.random.default_rng(5).normal(0, 10, 1000)
    b, a = scipy_signal.butter(2, 30, "lowpass", fs=250)
    np.testing.assert_allclose(sdk.LowPassFilter(250.0, 30.0).filter(list(x)),
                               scipy_signal.lfilter(b, a, x), rtol=0, atol=1e-8)
    sos = scipy_signal.butter(4, [8, 12], "bandpass", fs=250, output="sos")
    np.testing.assert_allclose(sdk.SosFilter.create_band_pass(4, 250.0, 8.0, 12.0).apply(list(x)),
                               scipy_signal.sosfiltfilt(sos, x), rtol=0, atol=1e-8)
    freqs, amps = sdk.calculate_fft_data(list(x), 250.0)
    keep = (np.fft.fftfreq(len(x), 1 / 250) > 0) & (np.fft.fftfreq(len(x), 1 / 250) < 80)
    np.testing.assert_allclose(freqs, np.fft.fftfreq(len(x), 1 / 250)[keep], rtol=1e-12)
    np.testing.assert_allclose(amps, np.abs(np.fft.fft(x))[keep] / 125, rtol=1e-9)
    # The streaming filters too, whose states the parent's impedance measurement shares.
    sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY, 250.0)
    for channel_function in (sdk.apply_eeg_filter, sdk.apply_eeg_sosfiltfilt,
                             sdk.remove_env_noise_notch, sdk.apply_impendance_sosfiltfilt,
                             sdk.remove_env_noise, sdk.apply_impendance_filter):
        assert len(channel_function(list(x), 3)) == len(x)
    assert len(sdk.parse_eeg_data(bytes(108), sdk.EegSignalGain.GAIN_6)) == 32
    assert sdk.EegSampleRate.SR_500Hz == 2 and sdk.EegSampleRate(2) == sdk.EegSampleRate.SR_500Hz
    assert sdk.LslConfig(sample_rate=500.0).sample_rate == 500.0
    with pytest.raises(sdk.ArgumentRangeError) as raised:
        sdk.apply_eeg_filter([1.0], 32)
    again = pickle.loads(pickle.dumps(raised.value))
    assert type(again) is sdk.ArgumentRangeError and again.args == raised.value.args
    return "all worked"


def start_in_pool_worker(port):
    """A multiprocessing worker's job: stream from the headset."""
    import orvia_sdk as sdk
    async def start():
        client = sdk.OrviaClient("127.0.0.1", port)
        await client.start_stream(sdk.MessageParser("worker", sdk.MsgType.Orvia))

    asyncio.run(asyncio.wait_for(start(), CHILD_LIMIT))
    return "streamed"


def stream_alone(port, rows=500):
    """Connects, streams `rows` rows through the EEG callable, stops and disconnects; returns the
    sequence numbers received."""
    import orvia_sdk as sdk
    sequences = []
    sdk.set_eeg_data_callback(lambda batch: sequences.extend(batch["sequence_numbers"]))
    client = sdk.OrviaClient("127.0.0.1", port)

    async def main():
        await client.start_stream(sdk.MessageParser("alone", sdk.MsgType.Orvia))
        while len(sequences) < rows:
            await asyncio.sleep(0.01)
        await client.stop_eeg_stream()
        await client.disconnect_tcp()

    asyncio.run(asyncio.wait_for(main(), 60))
    sdk.set_eeg_data_callback(None)
    return sequences


def parent_after_threads(port, out_dir):
    """Streams and records, forks children of every kind meanwhile; stops and disconnects."""
    import orvia_sdk as sdk
    logging.basicConfig(level=logging.INFO)
    sequences = []
    sdk.set_eeg_data_callback(lambda batch: sequences.extend(batch["sequence_numbers"]))
    p = {"port": port, "dir": out_dir, "image": os.path.join(out_dir, "firmware.ota"),
         "client": sdk.OrviaClient("127.0.0.1", port),
         "parser": sdk.MessageParser("parent", sdk.MsgType.Orvia), "frames": bytes(64)}
    with open(p["image"], "wb") as f:
        f.write(os.urandom(4096))
    async def start():
        await p["client"].start_stream(p["parser"])

    asyncio.run(start())
    wait_for(lambda: len(sequences) >= 250)
    out = {}
    # A callable that forks, whose child returns into the module's thread.
    forked = []

    def forking_callable(batch):
        sequences.extend(batch["sequence_numbers"])
        if not forked:
            forked.append(os.fork())

    sdk.set_eeg_data_callback(forking_callable)
    wait_for(lambda: forked)
    sdk.set_eeg_data_callback(lambda batch: sequences.extend(batch["sequence_numbers"]))
    out["callable_fork"] = reap(forked[0])
    n = iter(range(1000))

    def child(body, exit_with="_exit"):
        return in_child(lambda: body(sdk, p), os.path.join(out_dir, f"child{next(n)}.log"),
                        exit_with)

    path = sdk.start_edf_recording(out_dir, *PATIENT)
    # Forked before the recording's first record is written, then while records are written.
    out["inert"] = [child(BODIES[body], exit_with) for body, exit_with in INERT_CHILDREN]
    wait_for(lambda: records_counted(path) >= 2)
    out["inert"] += [child(BODIES[body], exit_with) for body, exit_with in INERT_CHILDREN]
    out["calls"] = {name: child(lambda sdk, p, call=call: called(lambda: call(sdk, p)))
                    for name, call in CALLS.items()}
    out["thread_free"] = child(lambda sdk, p: thread_free(sdk))
    with multiprocessing.get_context("fork").Pool(1) as pool:
        try:
            out["pool"] = ["returned", pool.apply_async(start_in_pool_worker, (port,))
                           .get(CHILD_LIMIT)]
        except Exception as e:  # noqa: BLE001
            out["pool"] = [type(e).__name__, str(e)]
    # The stream goes on after the children.
    seen = len(sequences)
    wait_for(lambda: len(sequences) >= seen + 250)
    sdk.stop_edf_recording()

    async def stop():
        await p["client"].stop_eeg_stream()
        await p["client"].disconnect_tcp()

    asyncio.run(stop())
    sdk.set_eeg_data_callback(None)
    # Forked after the stop and disconnect: the module's threads are still the parent's.
    out["after_disconnect"] = child(lambda sdk, p: called(lambda: CALLS["OrviaClient()"](sdk, p)))
    out["sequences"] = sequences
    out["edf"] = path
    return out


def parent_before_threads(port):
    """Imports the module and forks before it starts any thread: the child streams on its own,
    and its own fork after that refuses; a spawn worker streams on its own too."""
    import orvia_sdk as sdk  # noqa: F401 - imported before the fork, no thread started
    out = {"child": in_child(lambda: stream_alone(port), os.devnull)}

    def grandchild():
        stream_alone(port, rows=10)
        return in_child(lambda: called(lambda: sdk.OrviaClient("127.0.0.1", port)), os.devnull)

    out["grandchild"] = in_child(grandchild, os.devnull)
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        out["spawn"] = pool.apply_async(stream_alone, (port,)).get(60)
    return out


# The places where the module runs the application's code on its own thread.
PLACES = ["EEG callable", "log handler"]
# How that code leaves in a child it forked (the statement the child runs there), and how the
# child then ends, as Python ends a program that leaves its code so: exit status and stderr.
ENDINGS = [
    ("pass", 0, ""),
    ("sys.exit(3)", 3, ""),
    ("sys.exit('text')", 1, "text\n"),
    ("sys.exit()", 0, ""),
    ("sys.exit(None)", 0, ""),
    ("raise ValueError('boom')", 1, "Traceback ... ValueError: boom"),
    ("os._exit(5)", 5, ""),
]


def parent_forking_code(port, out_dir):
    """Streams; for each place and ending, the code run at that place on the module's thread forks
    once, and its child runs the ending's statement there (stderr to a file of its own). Returns
    each child's exit status and stderr."""
    import orvia_sdk as sdk
    main = threading.get_ident()
    lock = threading.Lock()
    armed, forked = {}, []

    def fork_at(place):
        with lock:
            if threading.get_ident() == main or armed.get("place") != place:
                return
            statement, stderr_path = armed["statement"], armed["stderr"]
            armed.clear()
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            os.dup2(os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)
            exec(statement)
            return
        forked.append(pid)

    class ForkingHandler(logging.Handler):
        # `handle`, not `emit`: emit runs under the handler's lock, which logging resets in a
        # child, and which `Handler.handle` then fails to release there.
        def handle(self, record):
            fork_at("log handler")

    # The data path logs the headset's answer to a query at DEBUG, on the module's thread.
    logger = logging.getLogger("orvia_sdk.orvia.data")
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    logger.addHandler(ForkingHandler())
    sdk.set_eeg_data_callback(lambda batch: fork_at("EEG callable"))
    out = {}

    async def main_task():
        client = sdk.OrviaClient("127.0.0.1", port)
        await client.start_stream(sdk.MessageParser("parent", sdk.MsgType.Orvia))
        for place in PLACES:
            for statement, _, _ in ENDINGS:
                stderr_path = os.path.join(out_dir, f"stderr{len(out)}")
                with lock:
                    armed.update(place=place, statement=statement, stderr=stderr_path)
                while not forked:
                    if place == "log handler":
                        await client.get_eeg_config()
                    await asyncio.sleep(0.01)
                status = reap(forked.pop())
                with open(stderr_path) as f:
                    out[f"{place}: {statement}"] = [status, f.read()]
        await client.stop_eeg_stream()
        await client.disconnect_tcp()

    asyncio.run(asyncio.wait_for(main_task(), PARENT_LIMIT / 2))
    sdk.set_eeg_data_callback(None)
    return out


def spectrum_and_filter():
    """The spectrum, against numpy's, and a channel filter; raises if either is wrong."""
    import orvia_sdk as sdk
    x = np.random.default_rng(7).normal(0, 10, 1000)
    freqs, amps = sdk.calculate_fft_data(list(x), 250.0)
    keep = (np.fft.fftfreq(len(x), 1 / 250) > 0) & (np.fft.fftfreq(len(x), 1 / 250) < 80)
    np.testing.assert_allclose(freqs, np.fft.fftfreq(len(x), 1 / 250)[keep], rtol=1e-12)
    np.testing.assert_allclose(amps, np.abs(np.fft.fft(x))[keep] / 125, rtol=1e-9)
    assert len(sdk.apply_eeg_filter(list(x), 0)) == len(x)


KEPT = []  # what streams on until the process exits


def parent_forking_at_exit(port, stream):
    """Leaves a thread that forks once the main thread runs an exit hook that runs after the
    module's own (one registered before the import): an `os.fork` child, which then runs its own
    exit hooks, and a "fork" worker of multiprocessing, each of which computes a spectrum and
    filters. With `stream`, the process streams from the headset until it exits. That hook prints
    the result: how each child ended, and the rows that came after the module's exit hook."""
    assert "orvia_sdk" not in sys.modules, "the exit hook below must run after the module's own"
    parent = os.getpid()
    exiting = threading.Event()
    rows, ends = [], {}

    def after_the_modules_hook():
        if os.getpid() != parent:
            return  # a child's own exit hooks
        seen = len(rows)
        exiting.set()
        forking.join(PARENT_LIMIT / 2)
        ends["rows after the module's exit hook"] = len(rows) - seen
        print("RESULT", json.dumps(ends), flush=True)

    atexit.register(after_the_modules_hook)
    import orvia_sdk as sdk

    def fork_while_exiting():
        exiting.wait()
        pid = os.fork()
        if pid == 0:
            try:
                spectrum_and_filter()
                atexit._run_exitfuncs()  # the module's exit hook among them
            except BaseException:  # noqa: BLE001 - reported by the exit status
                traceback.print_exc()
                os._exit(3)
            os._exit(0)
        ends["os.fork"] = reap(pid)
        worker = multiprocessing.get_context("fork").Process(target=spectrum_and_filter)
        worker.start()
        worker.join(CHILD_LIMIT)
        if worker.exitcode is None:
            worker.kill()
            worker.join()
        ends["fork worker"] = "hung" if worker.exitcode == -signal.SIGKILL else worker.exitcode

    forking = threading.Thread(target=fork_while_exiting, daemon=True)
    forking.start()
    if stream:
        sdk.set_eeg_data_callback(lambda batch: rows.extend(batch["sequence_numbers"]))
        KEPT.append(sdk.OrviaClient("127.0.0.1", port))

        async def start():
            await KEPT[0].start_stream(sdk.MessageParser("parent", sdk.MsgType.Orvia))

        asyncio.run(start())
        wait_for(lambda: len(rows) >= 250)
    return "exiting"


def records_counted(path):
    with open(path, "rb") as f:
        return int(f.read(244)[236:] or 0)


# ---- in the test process ------------------------------------------------------------------------

def run_parent(function, *args, module="test_forked_child"):
    """Runs `function(port, *args)` of `module` (this file unless named) in a new Python process
    while the simulated headset serves at `port`; returns its result and the headset."""
    async def main():
        async with sim.SimulatedHeadset(seed=3) as headset:
            code = (f"import json, sys; sys.path[:0] = {[HERE, os.path.abspath(TOOLS)]!r}; "
                    f"import {module} as t; "
                    f"print('RESULT', json.dumps(t.{function}(*{(headset.port, *args)!r})), "
                    f"flush=True)")
            proc = await asyncio.create_subprocess_exec(sys.executable, "-c", code,
                                                        stdout=asyncio.subprocess.PIPE,
                                                        stderr=asyncio.subprocess.PIPE)
            try:
                stdout, stderr = await asyncio.wait_for(proc.communicate(), PARENT_LIMIT)
            except asyncio.TimeoutError:
                proc.kill()
                await proc.wait()
                pytest.fail(f"{function} did not finish within {PARENT_LIMIT} s")
            lines = [line for line in stdout.decode().splitlines() if line.startswith("RESULT ")]
            assert proc.returncode == 0 and lines, stderr.decode()[-4000:]
            return json.loads(lines[-1][len("RESULT "):]), headset
    return asyncio.run(main())


@pytest.fixture(scope="module")
def after_threads(tmp_path_factory):
    return run_parent("parent_after_threads", str(tmp_path_factory.mktemp("forked")))


@pytest.mark.parametrize("name", CALLS)
def test_a_call_that_needs_the_threads_refuses_at_once(after_threads, name):
    child = after_threads[0]["calls"][name]
    assert child["sent"] == ["raised at the call", "RuntimeError", REFUSAL]
    assert child["exit"] == 0


def test_a_fork_pool_worker_gets_the_error_and_a_child_after_the_disconnect_refuses(after_threads):
    out = after_threads[0]
    assert out["pool"] == ["RuntimeError", REFUSAL]
    assert out["after_disconnect"]["sent"] == ["raised at the call", "RuntimeError", REFUSAL]


def test_the_thread_free_calls_work(after_threads):
    child = after_threads[0]["thread_free"]
    assert child["sent"] == "all worked" and child["exit"] == 0


def test_inherited_objects_are_inert_and_the_parent_streams_on(after_threads):
    out, headset = after_threads
    for (body, exit_with), child in zip(INERT_CHILDREN * 2, out["inert"]):
        assert child["exit"] == {"_exit": 0, "sys.exit": 0, "raise": 1}[exit_with], (body, child)
        assert child["logged"] == [], (body, exit_with)
    # One connection, the parent's; every byte of it in a frame; after the parent's start
    # commands (ids in order from one sender) its stop alone.
    (inbound,) = headset.inbound
    frames = sim.FrameReader().feed(bytes(inbound))
    assert b"".join(f.raw for f in frames) == inbound
    commands = [sim.messages()["AppMain"].FromString(f.payload) for f in frames]
    assert [c.msg_id for c in commands] == list(range(1, len(commands) + 1))
    stops = [i for i, c in enumerate(commands)
             if c.HasField("eeg") and c.eeg.HasField("enable") and not c.eeg.enable.value]
    assert stops == [len(commands) - 1]
    # No gap in the parent's rows, before, during and after the children.
    sequences = out["sequences"]
    assert sequences == list(range(sequences[0], sequences[0] + len(sequences)))
    # The recording, read back whole.
    pyedflib = pytest.importorskip("pyedflib")
    path = out["edf"]
    with pyedflib.EdfReader(path) as edf:
        records = edf.datarecords_in_file
        assert records >= 3 and edf.getNSamples()[0] == records * 250
    assert os.path.getsize(path) == 8704 + records * (64 * 250 + 120)


def test_a_child_forked_by_a_callable_ends_when_the_callable_returns(after_threads):
    # Its one thread, a copy of the module's, would go on with the parent's work; the parent's
    # connection and stream are checked above.
    assert after_threads[0]["callable_fork"] == 0


def test_before_the_threads_a_child_streams_and_so_does_a_spawn_worker():
    out, headset = run_parent("parent_before_threads")
    for rows in (out["child"]["sent"], out["spawn"]):
        assert len(rows) >= 500 and rows == list(range(rows[0], rows[0] + len(rows)))
    # The child's own fork, once the child's threads run, refuses.
    assert out["grandchild"]["sent"]["sent"] == ["raised at the call", "RuntimeError", REFUSAL]
    assert headset.accepted == 3


@pytest.fixture(scope="module")
def forking_code(tmp_path_factory):
    return run_parent("parent_forking_code", str(tmp_path_factory.mktemp("forking")))[0]


@pytest.mark.parametrize("statement, status, stderr", ENDINGS)
@pytest.mark.parametrize("place", PLACES)
def test_a_child_forked_on_the_modules_thread_ends_as_its_code_leaves(forking_code, place,
                                                                       statement, status, stderr):
    got_status, got_stderr = forking_code[f"{place}: {statement}"]
    # Python itself, ending a program that runs the statement.
    peer = subprocess.run([sys.executable, "-c", f"import os, sys\n{statement}"],
                          capture_output=True, text=True, timeout=CHILD_LIMIT)
    assert got_status == status == peer.returncode
    if stderr.startswith("Traceback"):
        lines = got_stderr.splitlines()
        assert lines[0] == "Traceback (most recent call last):", got_stderr
        assert all(line.startswith("  ") for line in lines[1:-1]), got_stderr
        assert lines[-1] == peer.stderr.splitlines()[-1] == "ValueError: boom"
    else:
        # Nothing else: no line logged for the parent either.
        assert got_stderr == stderr == peer.stderr


@pytest.mark.parametrize("stream", [False, True], ids=["idle", "streaming"])
def test_a_child_forked_while_the_parent_runs_its_exit_hooks_works(stream):
    ends, _ = run_parent("parent_forking_at_exit", stream)
    # The parent's exit goes on as before: no callable runs after the module's exit hook.
    assert ends == {"os.fork": 0, "fork worker": 0, "rows after the module's exit hook": 0}
