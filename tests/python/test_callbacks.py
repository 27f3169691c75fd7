"""User callables called from worker threads, and the exit of a process while they flow."""

import gc
import logging
import subprocess
import sys
import textwrap
import threading
import typing

import pytest

from collecting import log_records

TARGET = "orvia_sdk.python.callback"


@pytest.fixture
def errors():
    """Records of the callback target (configured before its first record)."""
    with log_records(TARGET) as records:
        yield records


@pytest.fixture(autouse=True)
def clear_slots(testing):
    yield
    for setter in (testing.set_eeg_data_callback, testing.set_imu_data_callback,
                   testing.set_msg_resp_callback, testing.set_imp_data_callback):
        setter(None)


def test_eeg_batches_reach_the_callable_from_worker_threads(testing):
    got = []
    testing.set_eeg_data_callback(lambda d: got.append((threading.get_ident(), d)))
    testing.fire_eeg([1, 4294967295], [0.5, 1.5], [[1.5, -2.0, 3.25], [4.0]], [0, 7],
                     times=3, threads=2)
    assert len(got) == 6
    assert all(ident != threading.get_ident() for ident, _ in got)
    d = got[0][1]
    assert list(d) == ["sequence_numbers", "lsl_timestamps", "channels", "rows", "cols", "stats"]
    assert d == {"sequence_numbers": [1, 4294967295], "lsl_timestamps": [0.5, 1.5],
                 "channels": [1.5, -2.0, 3.25, 4.0], "rows": 2, "cols": 3, "stats": [0, 7]}


def test_eeg_batch_annotation_works_at_run_time(testing):
    import orvia_sdk as sdk
    got = []

    def on_eeg(batch: sdk.EegBatch) -> None:  # the annotation is evaluated here
        got.append(batch)

    testing.set_eeg_data_callback(on_eeg)
    testing.fire_eeg([1, 2], [0.5, 1.5], [[1.5, -2.0], [4.0, 3.0]], [0, 7], times=1, threads=1)
    assert typing.get_type_hints(on_eeg)["batch"] is sdk.EegBatch
    assert typing.is_typeddict(sdk.EegBatch)
    hints = typing.get_type_hints(sdk.EegBatch)
    assert list(hints) == list(got[0]) and sdk.EegBatch.__required_keys__ == set(got[0])
    for key, value in got[0].items():
        kind = typing.get_origin(hints[key]) or hints[key]
        assert isinstance(value, kind), key
        for item in value if kind is list else []:
            assert isinstance(item, typing.get_args(hints[key])[0]), key
    # A name of the package, not one the extension registers.
    assert "EegBatch" not in sdk.__all__
    assert not hasattr(sdk._orvia_sdk, "EegBatch")


def test_empty_eeg_batch(testing):
    got = []
    testing.set_eeg_data_callback(got.append)
    testing.fire_eeg([], [], [], [], times=1, threads=1)
    assert got == [{"sequence_numbers": [], "lsl_timestamps": [], "channels": [], "rows": 0,
                    "cols": 0, "stats": []}]


def test_imu_message_and_impedance_callables(testing):
    imu, messages, impedance = [], [], []
    testing.set_imu_data_callback(imu.append)
    testing.set_msg_resp_callback(lambda device, text: messages.append((device, text)))
    assert testing.fire_impedance(2, [1.0] * 32) is False
    testing.set_imp_data_callback(lambda chip, values: impedance.append((chip, values)))
    testing.fire_imu([[1.0, 2.5], [3.0]], times=1, threads=1)
    testing.fire_message("AA:BB", '{"msgId":1}', times=2, threads=1)
    assert testing.fire_impedance(3, [0.5] * 32) is True
    assert imu == [[[1.0, 2.5], [3.0]]]
    assert messages == [("AA:BB", '{"msgId":1}')] * 2
    assert impedance == [(3, [0.5] * 32)]


@pytest.mark.parametrize("raised", [ValueError("boom"), SystemExit(3)], ids=repr)
@pytest.mark.parametrize("setter,fire,text", [
    ("set_eeg_data_callback", lambda t: t.fire_eeg([1], [0.0], [[1.0]], [0], 2, 1),
     "Error calling EEG data callback: "),
    ("set_imu_data_callback", lambda t: t.fire_imu([[1.0]], 2, 1), "Error calling callback: "),
    ("set_msg_resp_callback", lambda t: t.fire_message("d", "{}", 2, 1),
     "Error calling message response callback: "),
    ("set_imp_data_callback", lambda t: [t.fire_impedance(1, [0.0] * 32) for _ in range(2)],
     "Error calling callback: "),
])
def test_exceptions_are_logged_and_the_callable_stays(testing, errors, setter, fire, text, raised):
    calls = []

    def broken(*args):
        calls.append(args)
        raise raised

    getattr(testing, setter)(broken)
    fire(testing)
    assert len(calls) == 2  # called again after raising
    assert len(errors) == 2
    record = errors[0]
    assert record.levelno == logging.ERROR
    message = record.getMessage()
    kind = type(raised).__name__
    assert message.startswith(text + f"PyErr {{ type: <class '{kind}'>, value: {raised!r}"
                              ", traceback: Some(\"Traceback (most recent call last):\\n  File ")
    assert "in broken" in message and message.endswith("\") }")


class NotCallable:
    """Has a __call__ attribute on the instance only, which Python does not call."""
    def __init__(self):
        self.__call__ = lambda *args: None


NOT_CALLABLE = [42, "print", [print], b"\x00", NotCallable()]


def test_every_setter_refuses_what_cannot_be_called(testing):
    setters = [name for name in dir(testing)
               if name.startswith("set_") and name.endswith("_callback")]
    assert len(setters) == 13
    for name in setters:
        for value in NOT_CALLABLE:
            with pytest.raises(TypeError, match=r"^argument 'func': must be callable or None, "
                               f"not {type(value).__name__}$"):
                getattr(testing, name)(value)
        getattr(testing, name)(None)
        getattr(testing, name)(print)  # any callable: a builtin, a class, a bound method
        getattr(testing, name)(NotCallable)
        getattr(testing, name)(None)


def test_a_refused_value_leaves_the_slot_as_it_was(testing, errors):
    got = []
    testing.set_imu_data_callback(got.append)
    for value in NOT_CALLABLE:
        with pytest.raises(TypeError):
            testing.set_imu_data_callback(value)
    testing.fire_imu([[1.0]], 2, 1)
    assert got == [[[1.0]], [[1.0]]] and errors == []
    testing.set_imu_data_callback(None)
    with pytest.raises(TypeError):
        testing.set_imu_data_callback(42)
    testing.fire_imu([[1.0]], 1, 1)  # still empty: nothing is called, nothing is logged
    assert len(got) == 2 and errors == []


def test_none_clears_and_replacing_releases_the_previous_callable(testing, errors):
    got = []

    class Callable:
        def __call__(self, d):
            got.append(d)

    first = Callable()
    testing.set_eeg_data_callback(first)
    count = sys.getrefcount(first)
    testing.set_eeg_data_callback(lambda d: None)
    assert sys.getrefcount(first) == count - 1
    testing.set_eeg_data_callback(first)
    testing.set_eeg_data_callback(None)
    testing.fire_eeg([1], [0.0], [[1.0]], [0], 3, 1)
    assert got == [] and errors == []


def test_clearing_the_slot_from_inside_the_call(testing):
    got = []

    def once(d):
        got.append(d)
        testing.set_eeg_data_callback(None)  # the running call completes

    testing.set_eeg_data_callback(once)
    testing.fire_eeg([1], [0.0], [[1.0]], [0], 3, 1)
    assert len(got) == 1


def test_finaliser_that_sets_the_slot_does_not_deadlock(testing):
    class Resets:
        def __call__(self, d):
            pass

        def __del__(self):
            testing.set_eeg_data_callback(None)

    testing.set_eeg_data_callback(Resets())
    testing.set_eeg_data_callback(lambda d: None)  # drops Resets, whose finaliser sets again
    gc.collect()


def test_process_exits_cleanly_while_callbacks_and_log_records_flow(testing_dir):
    code = textwrap.dedent("""
        import asyncio, logging, sys, time
        sys.path.insert(0, %r)
        logging.basicConfig(level=logging.INFO, stream=open("/dev/null", "w"))
        import _orvia_testing as t
        seen = []
        t.set_eeg_data_callback(lambda d: seen.append(1))
        t.set_imu_data_callback(lambda rows: None)
        t.set_msg_resp_callback(lambda device, text: 1 / 0)
        t.start_flood(4)
        async def pending():
            futures = [t.sleep_then(ms, "int", ms) for ms in range(0, 2000, 10)]
            await asyncio.sleep(0.05)
        asyncio.run(pending())  # the work of the pending awaitables outlives its loop
        while len(seen) < 200:
            time.sleep(0.01)
        print("exiting")
    """ % testing_dir)
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                timeout=60)
        assert result.returncode == 0, result.stderr[-2000:]
        assert result.stdout == "exiting\n"


def test_exit_while_a_callable_waits_inside_the_module(testing_dir):
    """A user callable on a worker thread that waits in a module call (lock released) when the
    interpreter exits: the exit hook does not wait for it. If the call comes back before the hook
    is done, the callable ends in Python; if later, it never returns into Python. Either way the
    process exits."""
    code = textwrap.dedent("""
        import sys, time
        sys.path.insert(0, %r)
        import _orvia_testing as t
        entered = []
        def callback(batch):
            if not entered:
                entered.append(1)
                t.wait_until_finalizing()
                print("came back into Python", flush=True)
        t.set_eeg_data_callback(callback)
        t.start_flood(2)
        while not entered:
            time.sleep(0.01)
        print("exiting")
    """ % testing_dir)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout in ("exiting\n", "exiting\ncame back into Python\n")


@pytest.mark.parametrize("call,expected", [
    ("t.block_on_logging_task(41)", "42"),
    ("t.contended_lock_with_logging()", "None"),
])
def test_waits_release_the_interpreter_lock(testing_dir, call, expected):
    """A background task that logs (needing the interpreter lock) finishes while a Python-facing
    call waits for it; holding the lock through the wait would deadlock."""
    code = textwrap.dedent("""
        import logging, sys
        sys.path.insert(0, %r)
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record.getMessage())
        logging.getLogger().addHandler(Keep())
        import _orvia_testing as t
        print(%s, len(records))
    """ % (testing_dir, call))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [expected, "1"]


def test_logging_module_missing_ends_the_import_with_the_panic_exception():
    code = textwrap.dedent("""
        import sys
        sys.modules["logging"] = None
        try:
            import orvia_sdk
        except BaseException as e:
            print(type(e).__name__, str(e).startswith("Failed to initialize python logging"))
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=30)
    assert result.stdout.strip() == "PanicException True", result.stderr


def test_threads_waiting_in_the_module_at_exit_never_take_the_lock_again(testing_dir):
    code = textwrap.dedent("""
        import sys, threading
        sys.path.insert(0, %r)
        import _orvia_testing as t
        def waiter():
            t.wait_until_finalizing()
            print("came back into Python", flush=True)
        for _ in range(4):
            threading.Thread(target=waiter, daemon=True).start()
        print("exiting")
    """ % testing_dir)
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                timeout=60)
        assert result.returncode == 0, result.stderr[-2000:]
        assert result.stdout == "exiting\n"
