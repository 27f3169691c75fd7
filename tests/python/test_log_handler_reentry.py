"""A Python logging handler runs on the thread that writes the record: when it calls back into the
module, the data path that wrote the record must not hold the locks that the call takes."""
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import logging, random, sys, threading
    import orvia_sdk as mod
    import device_frames as dev

    rng = random.Random(5)
    trigger, action = {trigger!r}, {action!r}
    done = []

    def batch_of(first):
        return dev.mcu_frame(dev.eeg_message(
            [(first + i, dev.random_block(rng), 0) for i in range(10)]))

    def feed_other():
        other = mod.MessageParser("other", mod.MsgType.Orvia)
        for k in range(3):
            other.receive_data(batch_of(5000 + 10 * k))

    actions = {{
        "poll_eeg": lambda: mod.get_eeg_buffer(0, False),
        "poll_imu": lambda: mod.get_imu_buffer(0, False),
        "feed_other": feed_other,
        "stop_lsl": mod.stop_lsl_outlet,
    }}

    class CallsBack(logging.Handler):
        def emit(self, record):
            if not done and record.getMessage().startswith(trigger):
                done.append("running")
                try:
                    actions[action]()
                    done[0] = "handler ran"
                except BaseException as error:  # the panic exception included
                    done[0] = repr(error)

    logging.getLogger().addHandler(CallsBack())
    logging.getLogger().setLevel(logging.DEBUG if action == "stop_lsl" else logging.INFO)
    if action == "stop_lsl":
        mod.start_lsl_outlet()

    release = threading.Event()
    mod.set_cfg(10, 1, 250)
    mod.set_eeg_data_callback(lambda batch: None)
    mod.set_imu_data_callback(lambda rows: release.wait(30))
    parser = mod.MessageParser("dev", mod.MsgType.Orvia)
    frames = [dev.mcu_frame(dev.eeg_config_message(freq=2, gain=3))]
    frames.append(dev.mcu_frame(dev.eeg_message(
        [(i, dev.random_block(rng) if i < 9 else b"short", 0) for i in range(10)])))
    frames += [dev.mcu_frame(dev.imu_message(i, accel=(1, 2, 3))) for i in range(1100)]
    for data in frames:
        parser.receive_data(data)
    release.set()
    for _ in range(1000):  # the LSL worker logs on its own thread
        if done and done[0] != "running":
            break
        threading.Event().wait(0.01)
    print(done[0] if done else "handler not triggered")
    """
)

CASES = {
    "configuration change polls the EEG buffer": ("Updated eeg config", "poll_eeg"),
    "worker start feeds another parser": ("AFE/EEG user callback worker started", "feed_other"),
    "malformed block feeds another parser": ("Invalid EEG data length", "feed_other"),
    "full dispatcher polls the IMU buffer": ("⚠️  IMU callback dispatcher is full", "poll_imu"),
    "row skipped for LSL stops the outlet": ("Skipping EEG row", "stop_lsl"),
}


# liblsl kept on the local host.
LSL_CONFIG = "[ports]\nIPv6 = disable\n[multicast]\nResolveScope = machine\n"


@pytest.mark.parametrize("trigger,action", CASES.values(), ids=CASES.keys())
def test_log_handler_may_call_back_into_the_module(trigger, action, tmp_path):
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ)
    if action == "stop_lsl":
        pytest.importorskip("mne_lsl")  # bundles the liblsl that the outlet needs
        (tmp_path / "lsl_api.cfg").write_text(LSL_CONFIG)
        env["LSLAPICFG"] = str(tmp_path / "lsl_api.cfg")
    env["PYTHONPATH"] = os.pathsep.join([tests_dir, env.get("PYTHONPATH", "")])
    script = SCRIPT.format(trigger=trigger, action=action)
    try:
        result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                                text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the feeding thread deadlocked on its own lock")
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "handler ran"
