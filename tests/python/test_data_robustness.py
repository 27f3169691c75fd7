"""Slow, raising and re-entrant Python callables never stall or break the data paths."""

import logging
import os
import random
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import device_frames as dev
from test_data_path import Collector, eeg_stream, mod, wait_until  # noqa: F401  (fixture)


def test_raising_eeg_callable_is_logged_and_called_again(mod, caplog):
    rng = random.Random(1)
    calls = []

    def raising(batch):
        calls.append(batch["rows"])
        raise ValueError("boom")

    mod.set_cfg(10, 100, 250)
    mod.set_eeg_data_callback(raising)
    parser = mod.MessageParser("dev-raise", mod.MsgType.Orvia)
    with caplog.at_level(logging.ERROR, logger="orvia_sdk.python.callback"):
        data, _ = eeg_stream(rng, 0, 30)
        dev.feed(parser, data, rng)
        assert wait_until(lambda: len(calls) == 3)
        assert wait_until(lambda: len([r for r in caplog.records if "boom" in r.getMessage()]) == 3)
    messages = [r.getMessage() for r in caplog.records if r.name == "orvia_sdk.python.callback"]
    assert all(m.startswith("Error calling EEG data callback: ") for m in messages)


def test_slow_callables_never_stall_the_feeding_thread(mod):
    rng = random.Random(2)
    release = threading.Event()
    eeg_seen, msg_seen = [], []

    def slow_eeg(batch):
        eeg_seen.append(batch["sequence_numbers"][0])
        release.wait(30)

    def slow_msg(device_id, text):
        msg_seen.append(text)
        release.wait(30)

    mod.set_cfg(10, 100, 250)
    mod.set_eeg_data_callback(slow_eeg)
    mod.set_msg_resp_callback(slow_msg)
    parser = mod.MessageParser("dev-slow", mod.MsgType.Orvia)
    data, _ = eeg_stream(rng, 0, 200)
    answers = b"".join(dev.mcu_frame(dev.main_app(msg_id=i + 1)) for i in range(20))
    dev.feed(parser, data + answers, rng, max_chunk=3000)
    # Every byte was parsed while both callables were still blocked on their first item.
    assert not release.is_set()
    assert len(eeg_seen) <= 1 and len(msg_seen) <= 1
    release.set()
    assert wait_until(lambda: len(eeg_seen) == 20 and len(msg_seen) == 20)
    assert eeg_seen == list(range(0, 200, 10))


def test_full_message_dispatcher_drops_with_warning(mod, caplog):
    rng = random.Random(3)
    release = threading.Event()
    entered = threading.Event()
    got = []

    def blocked(device_id, text):
        # The dispatcher outlives a test: what an earlier test left queued goes by unblocked.
        if device_id != "dev-full":
            return
        entered.set()
        release.wait(30)
        got.append(text)

    mod.set_msg_resp_callback(blocked)
    parser = mod.MessageParser("dev-full", mod.MsgType.Orvia)
    dev.feed(parser, dev.mcu_frame(dev.main_app(msg_id=1)), rng)
    assert entered.wait(10)
    with caplog.at_level(logging.WARNING, logger="orvia_sdk.utils.callback_dispatcher"):
        frames = b"".join(dev.mcu_frame(dev.main_app(msg_id=i)) for i in range(2, 1030))
        dev.feed(parser, frames, rng, max_chunk=5000)
    warnings = [r.getMessage() for r in caplog.records if r.name == "orvia_sdk.utils.callback_dispatcher"]
    assert warnings == [
        "⚠️  message callback dispatcher is full (lagging callback). Dropping sample to prevent "
        "memory overflow!"
    ] * 4
    release.set()
    assert wait_until(lambda: len(got) == 1025)
    assert [int(t.split(":")[-1].rstrip("}")) for t in got] == list(range(1, 1026))


STRESS = textwrap.dedent(
    """
    import random, sys, threading, time
    sys.path.insert(0, {tests!r})
    import _orvia_testing as mod
    import device_frames as dev

    rng = random.Random(7)
    mod.set_cfg(20, 8, 20)
    calls = {{"eeg": 0, "imu": 0, "imp": 0, "msg": 0}}

    def on_eeg(batch):
        calls["eeg"] += 1
        mod.get_eeg_buffer(1, False)
        mod.clear_imp_eeg_buffers()
        if calls["eeg"] % 3 == 0:
            raise RuntimeError("eeg")

    def on_imu(rows):
        calls["imu"] += 1
        mod.get_imu_buffer(1, False)

    def on_imp(chip, values):
        calls["imp"] += 1
        mod.clear_imp_eeg_buffers()
        mod.get_eeg_buffer(2, False)

    def on_msg(device_id, text):
        calls["msg"] += 1
        mod.clear_imp_eeg_buffers()
        time.sleep(0.0005)

    mod.set_eeg_data_callback(on_eeg)
    mod.set_imu_data_callback(on_imu)
    mod.set_imp_data_callback(on_imp)
    mod.set_msg_resp_callback(on_msg)
    mod.begin_leadoff_check(True, 3, 1)
    mod.install_recording_switch_callback()

    def stream(kind, seed):
        r = random.Random(seed)
        frames = []
        for i in range(300):
            if kind == "eeg":
                frames.append(dev.eeg_message([(i * 10 + k, dev.random_block(r), 0) for k in range(10)]))
            elif kind == "imu":
                frames.append(dev.imu_message(i, accel=(1, 2, 3)))
            elif kind == "leadoff":
                frames.append(dev.eeg_message([(i * 10 + k, dev.random_block(r), 0) for k in range(10)],
                                              lead_off_chip=1 + i // 2 % 4))
            else:
                frames.append(dev.main_app(msg_id=i))
        return b"".join(dev.mcu_frame(f) for f in frames)

    kinds = ["eeg", "imu", "leadoff", "msg", "eeg", "leadoff"]
    data = [stream(kind, n) for n, kind in enumerate(kinds)]

    def feeder(n):
        parser = mod.MessageParser(f"dev-{{n}}", mod.MsgType.Orvia)
        r = random.Random(n)
        for _ in range(3):
            dev.feed(parser, data[n], r, max_chunk=700)

    stop = threading.Event()

    def poller():
        while not stop.is_set():
            mod.get_eeg_buffer(0, False)
            mod.get_imu_buffer(1, False)
            mod.clear_imp_eeg_buffers()
            mod.set_cfg(20 + rng.randrange(3), 8, 20)

    threads = [threading.Thread(target=feeder, args=(n,)) for n in range(len(kinds))]
    threads.append(threading.Thread(target=poller))
    for t in threads:
        t.start()
    for t in threads[:-1]:
        t.join()
    stop.set()
    threads[-1].join()
    deadline = time.time() + 20
    while time.time() < deadline and (calls["eeg"] == 0 or calls["imp"] == 0 or calls["msg"] < 500):
        time.sleep(0.05)
    print(calls, len(mod.switch_calls()))
    assert calls["eeg"] > 0 and calls["imu"] > 0 and calls["imp"] > 0 and calls["msg"] > 0, calls
    assert len(mod.switch_calls()) > 0
    # Exit with no callable in flight: exiting while one waits inside the module is the exit
    # hook's concern, tested with the callback slots.
    for setter in (mod.set_eeg_data_callback, mod.set_imu_data_callback,
                   mod.set_imp_data_callback, mod.set_msg_resp_callback):
        setter(None)
    before = None
    while before != calls:
        before = dict(calls)
        time.sleep(0.2)
    """
)


def test_stress_many_feeders_and_reentrant_callables_never_deadlock(testing):
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    script = STRESS.format(tests=tests_dir)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(testing.__file__), tests_dir])
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                            text=True, timeout=240)
    assert result.returncode == 0, result.stdout + result.stderr
