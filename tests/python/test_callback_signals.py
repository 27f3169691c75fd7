"""Python code that the module runs on its own threads (the callables, log handlers, and what
they start) runs with the application's signal mask, as on a thread of `threading`: a process it
starts ends on SIGTERM, a multiprocessing server it starts reaps its children, and a signal it
raises reaches the main thread's handler. The module's threads themselves keep the signals
blocked outside such code (test_exit_reliability.py checks that Ctrl-C still reaches a sleeping
main thread).

Each case runs in its own Python process, which feeds a stream of frames so that the callables
and log handlers run on the module's threads.
"""
import os
import subprocess
import sys
import textwrap

import pytest

import device_frames as dev

RUN_TIMEOUT = 60  # a hang fails the case instead of blocking the suite


@pytest.fixture(scope="module")
def stream_file(tmp_path_factory):
    """EEG samples whose status word changes once (a log line on the EDF recorder's thread),
    with IMU readings."""
    path = tmp_path_factory.mktemp("frames") / "stream.bin"
    path.write_bytes(dev.eeg_and_imu_stream(38, 100, status_from=50))
    return path


# argv: where the code runs, what it starts. Prints what the main thread then sees.
CHILD = """
    import logging, multiprocessing, os, queue, re, signal, subprocess, sys, tempfile, threading
    import time
    import orvia_sdk

    where, what = sys.argv[1:]
    # Ctrl-C raises KeyboardInterrupt, as in a terminal, even where the test runs with SIGINT
    # ignored (a background job of a shell), which this process would otherwise inherit.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    handled = threading.Event()
    signal.signal(signal.SIGUSR1, lambda number, frame: handled.set())
    main_thread = threading.get_ident()
    started = queue.Queue()

    def start():
        if what == "sleep process":
            return subprocess.Popen(["sleep", "30"])
        if what in ("fork worker", "forkserver worker"):
            context = multiprocessing.get_context(what.split()[0])
            worker = context.Process(target=time.sleep, args=(30 if what == "fork worker" else 0,))
            worker.start()
            return worker
        signal.raise_signal(getattr(signal, what.split()[1]))

    def in_a_thread():
        box = []
        thread = threading.Thread(target=lambda: box.append(start()))
        thread.start()
        thread.join()
        return box[0]

    def once(run):
        # Runs `run` on the first call from a thread that is not the main one.
        done = []
        def call(*args):
            if not done and threading.get_ident() != main_thread:
                done.append(True)
                started.put(run())
        return call

    if where == "EEG callable":
        orvia_sdk.set_eeg_data_callback(once(start))
    elif where == "thread of the EEG callable":
        orvia_sdk.set_eeg_data_callback(once(in_a_thread))
    elif where == "IMU callable":
        orvia_sdk.set_imu_data_callback(once(start))
    elif where == "log handler":
        handler = logging.Handler(logging.INFO)
        handler.emit = once(start)
        logging.getLogger().addHandler(handler)
        logging.getLogger().setLevel(logging.INFO)
    orvia_sdk.set_cfg(10, 10, 250)
    orvia_sdk.start_edf_recording(tempfile.mkdtemp(), "P001", "M", "01-JAN-1990", "Signals")
    data = open(os.environ["STREAM_FILE"], "rb").read()
    parser = orvia_sdk.MessageParser("dev", orvia_sdk.MsgType.Orvia)
    try:
        for at in range(0, len(data), 4000):
            parser.receive_data(data[at:at + 4000])
        child = started.get(timeout=30)
        if what == "sleep process":
            status = open(f"/proc/{child.pid}/status").read()
            blocked = int(re.search(r"SigBlk:\\s*([0-9a-f]+)", status).group(1), 16)
            print("blocks", [s.name for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
                             if blocked >> (s - 1) & 1])
            child.terminate()
            try:
                print("ended by", signal.Signals(-child.wait(5)).name)
            except subprocess.TimeoutExpired:
                print("still running")
                child.kill()
        elif what == "fork worker":
            child.terminate()
            child.join(5)
            print("ended by", signal.Signals(-child.exitcode).name if child.exitcode else None)
            if child.exitcode is None:
                child.kill()
        elif what == "forkserver worker":
            child.join(10)
            print("exit code", child.exitcode)
            later = multiprocessing.get_context("forkserver").Process(target=time.sleep, args=(0,))
            later.start()  # from the main thread, through the same server
            later.join(10)
            print("exit code", later.exitcode)
        else:
            deadline = time.monotonic() + 10
            while not handled.is_set() and time.monotonic() < deadline:
                time.sleep(0.05)
            print("handled" if handled.is_set() else "not handled")
    except KeyboardInterrupt:
        print("interrupted")
    orvia_sdk.stop_edf_recording()
"""

SIGTERM_ENDS_IT = ["blocks []", "ended by SIGTERM"]

CASES = [
    ("EEG callable", "sleep process", SIGTERM_ENDS_IT),
    ("thread of the EEG callable", "sleep process", SIGTERM_ENDS_IT),
    ("IMU callable", "sleep process", SIGTERM_ENDS_IT),
    ("log handler", "sleep process", SIGTERM_ENDS_IT),  # the EDF recorder's lines
    ("EEG callable", "fork worker", ["ended by SIGTERM"]),
    ("EEG callable", "forkserver worker", ["exit code 0", "exit code 0"]),
    ("EEG callable", "raise SIGUSR1", ["handled"]),
    ("EEG callable", "raise SIGINT", ["interrupted"]),
    ("log handler", "raise SIGUSR1", ["handled"]),
]


@pytest.mark.parametrize("where, what, expected", CASES)
def test_code_run_on_the_modules_threads_keeps_the_applications_signals(
        stream_file, where, what, expected):
    env = dict(os.environ, STREAM_FILE=str(stream_file))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), where, what],
                            capture_output=True, text=True, timeout=RUN_TIMEOUT, env=env)
    assert result.returncode == 0, result.stderr[-1500:]
    assert result.stdout.splitlines() == expected, result.stderr[-1500:]
