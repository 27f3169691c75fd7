"""What the module releases or formats on its own threads runs with the application's signal mask,
as the callables and log handlers themselves do (test_callback_signals.py): a finalizer, or an
exception's text, that starts a process gives it the application's mask, so SIGTERM ends it.
The releases: what a callable raised (with its frames' locals), the callable's own reference once
it was replaced during its call, the exception's text for the error line, logging's look-up of
the logger and what its filters raised, the futures that the awaitables' completion thread
releases, the releases left for the next thread that takes the interpreter lock, and what the
application's code stored in a thread's `threading.local`, released when the thread ends.

Each case runs in its own Python process, which feeds a stream of frames so that the callables
and log handlers run on the module's threads; the code under test records the signals that its
thread blocks.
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
    path.write_bytes(dev.eeg_and_imu_stream(41, 100, status_from=50))
    return path


# argv: the case. Prints the signals blocked where the code under test first ran off the main
# thread.
CHILD = """
    import asyncio, logging, os, queue, re, signal, sys, tempfile, threading

    where = sys.argv[1]
    main_thread = threading.get_ident()
    seen = queue.Queue()

    def record():
        if threading.get_ident() == main_thread:
            return
        status = open("/proc/thread-self/status").read()
        blocked = int(re.search(r"SigBlk:\\s*([0-9a-f]+)", status).group(1), 16)
        seen.put([s.name for s in (signal.SIGINT, signal.SIGTERM) if blocked >> (s - 1) & 1])

    class Recorder:
        def __del__(self):
            record()

    def once(run):
        # Runs `run` on the first call from a thread that is not the main one.
        done = []
        def call(*args):
            if not done and threading.get_ident() != main_thread:
                done.append(True)
                run()
        return call

    def raise_with_a_local():
        local = Recorder()
        raise ValueError("raised with a local")

    class Loud(Exception):
        def __repr__(self):
            record()
            return "Loud()"

    def raise_loud():
        raise Loud()

    class RecordingLogger(logging.Logger):
        def isEnabledFor(self, level):
            record()
            return super().isEnabledFor(level)

    if where == "logger's isEnabledFor":
        logging.setLoggerClass(RecordingLogger)  # before the module looks up its loggers

    import orvia_sdk

    if where == "EEG callable raising":
        orvia_sdk.set_eeg_data_callback(once(raise_with_a_local))
    elif where == "IMU callable raising":
        orvia_sdk.set_imu_data_callback(once(raise_with_a_local))
    elif where == "callable's own reference":
        class Callable:
            def __call__(self, *args):
                if threading.get_ident() != main_thread:
                    orvia_sdk.set_eeg_data_callback(None)  # the module holds the last reference
            def __del__(self):
                record()
        orvia_sdk.set_eeg_data_callback(Callable())
    elif where == "exception's text":
        orvia_sdk.set_eeg_data_callback(once(raise_loud))
    elif where == "log handler's filter raising":
        handler = logging.Handler(logging.INFO)
        handler.emit = lambda record: None
        raise_once = once(raise_with_a_local)
        handler.addFilter(lambda record: raise_once() or True)
        logging.getLogger().addHandler(handler)
    elif where == "pending release":
        def replace():
            # Replaced on a thread of the application's: the release of the first callable waits
            # for the next thread that takes the interpreter lock through the module, the EEG
            # callable's next call here.
            for scan_callable in (Recorder(), print):
                try:
                    orvia_sdk.mdns_start_scan_multi(scan_callable)
                except RuntimeError:  # no running loop: the callable is replaced all the same
                    pass
        def in_a_thread():
            thread = threading.Thread(target=replace)
            thread.start()
            thread.join()
        orvia_sdk.set_eeg_data_callback(once(in_a_thread))
    logging.getLogger().setLevel(logging.INFO)

    through_testing = where in ("completion thread", "thread's end")  # the test-only module's
    if through_testing:
        sys.path.insert(0, os.environ["ORVIA_TESTING_DIR"])
        import _orvia_testing as testing

    if where == "completion thread":
        class RecordingFuture(asyncio.Future):
            def __del__(self):
                record()

        class Loop(asyncio.SelectorEventLoop):
            def create_future(self):
                return RecordingFuture(loop=self)

        async def start():
            stream.__anext__()  # the future is left to the awaitable alone

        stream = testing.open_tcp_stream()
        loop = Loop()
        loop.run_until_complete(start())
        loop.close()
        del loop
        testing.publish_chunks([b"x"])  # delivered to a closed loop, refused, released
    elif where == "thread's end":
        stored = threading.local()
        def store(*args):
            stored.value = Recorder()  # released with the thread's state, when the thread ends
        testing.set_eeg_data_callback(store)
        testing.fire_eeg([1], [0.0], [[1.0]], [0], 1, 1)  # on a thread that ends before it returns
    else:
        orvia_sdk.set_cfg(10, 10, 250)
        orvia_sdk.start_edf_recording(tempfile.mkdtemp(), "P001", "M", "01-JAN-1990", "Signals")
        data = open(os.environ["STREAM_FILE"], "rb").read()
        parser = orvia_sdk.MessageParser("dev", orvia_sdk.MsgType.Orvia)
        for at in range(0, len(data), 4000):
            parser.receive_data(data[at:at + 4000])
    print("blocks", seen.get(timeout=30))
    if not through_testing:
        orvia_sdk.stop_edf_recording()
"""

CASES = [
    "EEG callable raising",
    "IMU callable raising",
    "callable's own reference",
    "exception's text",
    "logger's isEnabledFor",  # the EDF recorder's lines
    "log handler's filter raising",
    "pending release",
]
TESTING_CASES = ["completion thread", "thread's end"]  # driven through the test-only module


@pytest.mark.parametrize("where", CASES + TESTING_CASES)
def test_what_the_module_releases_on_its_threads_keeps_the_applications_signals(
        stream_file, where):
    if where in TESTING_CASES and not os.environ.get("ORVIA_TESTING_DIR"):
        pytest.skip("the test-only module is not built (ORVIA_TESTING_MODULE=ON)")
    env = dict(os.environ, STREAM_FILE=str(stream_file))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), where],
                            capture_output=True, text=True, timeout=RUN_TIMEOUT, env=env)
    assert result.returncode == 0, result.stderr[-1500:]
    assert result.stdout.splitlines() == ["blocks []"], result.stderr[-1500:]
