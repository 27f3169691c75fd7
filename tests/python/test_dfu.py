"""Firmware update: the state and progress callables, and their texts."""

import logging

import numpy as np
import pytest

from collecting import log_records

TARGET = "orvia_sdk.python.dfu.py_mod_dfu"


@pytest.fixture
def errors():
    """ERROR records of the firmware update's Python target."""
    with log_records(TARGET) as records:
        yield records


@pytest.fixture(autouse=True)
def clear_slots(testing):
    yield
    testing.set_dfu_state_py_callback(None)
    testing.set_dfu_progress_py_callback(None)


# State value reported by the driver -> text the callable receives.
STATE_TEXTS = [
    (-2, "Completed"), (-1, "Error"), (1, "Starting"), (2, "Idle"), (3, "Transferring"),
    (4, "TransferFinished"), (5, "Rebooting"), (6, "Idle"), (-3, "Idle"), (0, "Idle"),
]


def test_state_texts(testing):
    got = []
    testing.set_dfu_state_py_callback(lambda *args: got.append(args))
    testing.dfu_report(0, [value for value, _ in STATE_TEXTS], [])
    assert got == [(text,) for _, text in STATE_TEXTS]


def test_progress_arguments(testing):
    got = []
    testing.set_dfu_progress_py_callback(lambda *args: got.append(args))
    testing.dfu_report(1, [], [[0, 0], [1, 3], [1500, 1500], [2**33, 2**34]])
    third = float(np.float32(1) / np.float32(3) * np.float32(100))  # single precision, widened
    assert third == 33.333335876464844
    assert got == [(0.0, 0, 0), (third, 1, 3), (100.0, 1500, 1500),
                   (50.0, 2**33, 2**34)]
    assert all(type(pct) is float and type(total) is int for pct, _, total in got)


def test_cleared_slot_calls_nothing(testing):
    got = []
    testing.set_dfu_state_py_callback(got.append)
    testing.dfu_report(0, [1], [])
    testing.set_dfu_state_py_callback(None)
    testing.dfu_report(0, [1, 3], [])
    assert got == ["Starting"]


def test_failing_callables_log_each_report_and_stay(testing, errors):
    def boom(*args):
        raise ValueError("no")

    def wrong_arity():
        pass

    testing.set_dfu_state_py_callback(boom)
    testing.set_dfu_progress_py_callback(wrong_arity)  # fails on every report
    testing.dfu_report(0, [1, 3, -2], [[1, 2]])
    messages = [r.getMessage() for r in errors if r.levelno == logging.ERROR]
    assert len(messages) == 4
    assert all(m.startswith("DFU state callback error: PyErr { type: <class 'ValueError'>")
               for m in messages[:3])
    assert messages[3].startswith("DFU progress callback error: PyErr { type: <class 'TypeError'>")
    errors.clear()
    testing.dfu_report(0, [1], [])
    assert len(errors) == 1


def test_exiting_callables_are_logged(testing, errors):
    def exits(*args):
        raise SystemExit(2)

    testing.set_dfu_state_py_callback(exits)
    testing.set_dfu_progress_py_callback(exits)
    testing.dfu_report(0, [1], [[1, 2]])
    messages = [r.getMessage() for r in errors if r.levelno == logging.ERROR]
    assert [m.split("PyErr")[0] for m in messages] == ["DFU state callback error: ",
                                                         "DFU progress callback error: "]
    assert all("type: <class 'SystemExit'>, value: SystemExit(2)" in m for m in messages)


def test_callable_may_replace_itself(testing):
    got = []

    def first(text):
        got.append(("first", text))
        testing.set_dfu_state_py_callback(lambda t: got.append(("second", t)))

    testing.set_dfu_state_py_callback(first)
    testing.dfu_report(0, [1, 3], [])
    assert got == [("first", "Starting"), ("second", "Transferring")]


def test_main_controller_updates_are_counted(testing):
    base = testing.mcu_dfu_running()
    testing.dfu_report(1, [1, 3, 4], [])  # dropped while transferring: its share is given back
    assert testing.mcu_dfu_running() == base


def test_signatures_and_help(testing):
    assert testing.set_dfu_state_py_callback.__text_signature__ == "(func)"
    assert testing.set_dfu_state_py_callback.__doc__ == (
        "Register a Python callback for DFU state changes.\n\n"
        "Callback signature: ``fn(state: str)``\n"
        'where state is one of: "Idle", "Starting", "Transferring", \n'
        '"TransferFinished", "Rebooting", "Completed", "Error"')
    assert testing.set_dfu_progress_py_callback.__doc__ == (
        "Register a Python callback for DFU transfer progress.\n\n"
        "Callback signature: ``fn(pct: float, uploaded: int, total: int)``")


def test_module_registers_the_setters_after_the_device_functions():
    import orvia_sdk

    names = orvia_sdk._orvia_sdk.__all__
    assert names.index("set_dfu_progress_py_callback") == names.index("set_dfu_state_py_callback") + 1
    assert names.index("set_dfu_progress_py_callback") < names.index("start_lsl_outlet")
