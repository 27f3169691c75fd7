"""Update of the BLE module over a BLE connection, against the fake central's headset (and, where
the platform's own answer matters, python-dbusmock's BlueZ)."""

import asyncio
import json
import logging
import os
import random
import time

import pytest

import device_frames as dev
from bluez_mock import HEADSET
from collecting import Collector, log_records
from special_files import special_file
from test_ble_bluez_module import bluez, module  # noqa: F401  (fixtures: BlueZ, the module in its process)

ADDRESS = "C0:FF:EE:12:34:56"
COMMAND = "4de50002-a20c-ae01-bf63-0242ac130002"
DFU_TARGET = "orvia_sdk.dfu.dfu_manager"
# The log bridge reads a target's level at its first record: let the update's INFO lines through
# from the start.
logging.getLogger(DFU_TARGET).setLevel(logging.INFO)
STATES = ["Starting", "Transferring", "TransferFinished", "Rebooting", "Completed"]


def wait_for(predicate, timeout=3.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.002)


def run(factory):
    async def main():
        return await factory()
    return asyncio.run(main())


@pytest.fixture
def ble(testing):
    testing.ble_fake_reset()
    run(testing.init_adapter)
    wait_for(lambda: testing.ble_fake_event_streams() == 1)
    testing.ble_fake_add_headset(ADDRESS, "x")
    run(lambda: testing.ble_connect(ADDRESS))
    yield testing
    testing.set_dfu_inactivity_timeout_ms(30000)
    testing.ble_fake_reset()


def image_file(tmp_path, size):
    image = os.urandom(size)
    path = tmp_path / "image.ota"
    path.write_bytes(image)
    return str(path), image


def update_writes(ble):
    return [bytes(w[2]) for w in ble.ble_fake_writes() if w[1] == COMMAND]


@pytest.mark.timeout(60)
def test_image_arrives_whole_in_twenty_byte_writes_beside_other_requests(ble, tmp_path):
    ble.ble_fake_answer_updates(ADDRESS)
    path, image = image_file(tmp_path, 5005)

    async def main():
        update = asyncio.ensure_future(ble.ble_start_dfu(ADDRESS, path))
        models = []
        while not update.done():
            model = f"M{len(models):03d}" * 8
            models.append(model)
            await ble.set_ble_device_info(ADDRESS, model, "S" * 30)
            await asyncio.sleep(0.001)
        return await update, models

    result, models = asyncio.run(main())
    assert result == ()
    received, errors, reboots = ble.ble_fake_update_seen(ADDRESS)
    assert errors == []
    assert bytes(received) == image
    assert reboots == 1
    writes = update_writes(ble)
    assert all(len(w) <= 20 for w in writes)
    # Every frame goes out as 20-byte writes and its rest, never cut by another frame's writes.
    stream = b"".join(writes)
    assert len(models) > 1
    assert all(model.encode() in stream for model in models)
    assert image[:180] in stream and image[-(5005 % 180):] in stream


@pytest.mark.timeout(60)
def test_abort_fails_with_the_flow_text(ble, tmp_path):
    ble.ble_fake_answer_updates(ADDRESS, abort_at=360)
    path, _ = image_file(tmp_path, 2000)
    with pytest.raises(RuntimeError, match=r"^BLE DFU failed: DFU 流程(错误|未完成)，状态: Error$"):
        run(lambda: ble.ble_start_dfu(ADDRESS, path))


# How the BLE module ends an update: (answerer options, last state, whether the awaitable fails).
ENDINGS = {
    "rebooted": ({}, "Completed", False),
    "rebooting, then the link drops": ({"after_rebooting": "drop"}, "Rebooting", False),
    "rebooting, then silence": ({"after_rebooting": "silent"}, "Rebooting", False),
    "the link drops during the transfer": ({"drop_at": 360}, "Error", True),
}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("ending", ENDINGS)
def test_endings_of_an_update(ble, tmp_path, ending):
    options, last, fails = ENDINGS[ending]
    ble.ble_fake_answer_updates(ADDRESS, **options)
    ble.set_dfu_inactivity_timeout_ms(300)  # a module that is gone says nothing more
    path, image = image_file(tmp_path, 2000)
    states = Collector()
    ble.set_dfu_state_py_callback(states)
    try:
        with log_records(DFU_TARGET) as records:
            if fails:
                with pytest.raises(RuntimeError, match=r"^BLE DFU failed: DFU 流程(错误|未完成)，状态: Error$"):
                    run(lambda: ble.ble_start_dfu(ADDRESS, path))
            else:
                assert run(lambda: ble.ble_start_dfu(ADDRESS, path)) == ()
    finally:
        ble.set_dfu_state_py_callback(None)
    assert states.snapshot()[-1] == last
    info = [r.getMessage() for r in records if r.levelno == logging.INFO]
    assert info.count("The connection ended while the device reboots") == (last == "Rebooting")
    if not fails:
        received, errors, reboots = ble.ble_fake_update_seen(ADDRESS)
        assert errors == [] and bytes(received) == image and reboots == 1
        assert [r.getMessage() for r in records if r.levelno >= logging.WARNING] == []
    # Whichever way it ended, the device takes a next update; a module that dropped its link is
    # no longer connected, which the next update says at once.
    if options.get("after_rebooting") == "drop" or "drop_at" in options:
        with pytest.raises(RuntimeError, match="^BLE DFU failed: Not connected$"):
            run(lambda: ble.ble_start_dfu(ADDRESS, path))
    else:
        assert run(lambda: ble.ble_start_dfu(ADDRESS, path)) == ()


@pytest.mark.timeout(90)
def test_a_second_update_of_a_device_is_refused_while_one_runs(ble, tmp_path):
    ble.ble_fake_answer_updates(ADDRESS)
    path, image = image_file(tmp_path, 60_000)

    async def main():
        update = asyncio.ensure_future(ble.ble_start_dfu(ADDRESS, path))
        while len(ble.ble_fake_update_seen(ADDRESS)[0]) < 1000:
            assert not update.done()
            await asyncio.sleep(0.002)
        with pytest.raises(RuntimeError,
                           match=f"^BLE DFU failed: An update is already running on {ADDRESS}$"):
            await ble.ble_start_dfu(ADDRESS, path)
        return await update

    assert asyncio.run(main()) == ()
    # The running update went on untouched.
    received, errors, reboots = ble.ble_fake_update_seen(ADDRESS)
    assert errors == [] and bytes(received) == image and reboots == 1


# Why an update cannot reach the BLE module, and what it then says at once.
UNREACHABLE = {
    "no adapter": "No central adapter available.",
    "a device the adapter never saw": "Device not found",
    "a device seen, never connected": "Not connected",
    "a device disconnected": "Not connected",
}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("case", UNREACHABLE)
def test_an_update_that_cannot_reach_the_module_fails_at_once_saying_why(testing, tmp_path, case):
    adapter = case != "no adapter"
    testing.ble_fake_reset(adapters=int(adapter))
    run(testing.init_adapter)
    if case in ("a device seen, never connected", "a device disconnected"):
        testing.ble_fake_add_headset(ADDRESS, "x")
    if case == "a device disconnected":
        run(lambda: testing.ble_connect(ADDRESS))
        run(lambda: testing.ble_disconnect(ADDRESS))
    path, _ = image_file(tmp_path, 2000)
    try:
        with pytest.raises(RuntimeError) as refused:
            run(lambda: testing.ble_start_dfu(ADDRESS, path))
        assert str(refused.value) == "BLE DFU failed: " + UNREACHABLE[case]
        assert not adapter or update_writes(testing) == []
    finally:
        testing.ble_fake_reset()


@pytest.mark.timeout(60)
def test_missing_image_and_silent_device(ble, tmp_path):
    with pytest.raises(RuntimeError, match="^Failed to load OTA file: "):
        run(lambda: ble.ble_start_dfu(ADDRESS, str(tmp_path / "absent.ota")))
    assert update_writes(ble) == []
    ble.set_dfu_inactivity_timeout_ms(200)
    path, _ = image_file(tmp_path, 2000)
    with pytest.raises(RuntimeError, match="^BLE DFU failed: "):
        run(lambda: ble.ble_start_dfu(ADDRESS, path))


@pytest.mark.timeout(60)
def test_a_fifo_as_image_is_refused_at_once(ble, tmp_path):
    with special_file(tmp_path, "fifo") as path:
        with pytest.raises(RuntimeError) as refused:
            run(lambda: asyncio.wait_for(ble.ble_start_dfu(ADDRESS, path), 10))
    assert str(refused.value) == f"Failed to load OTA file: Not a regular file: {path}"
    assert update_writes(ble) == []


@pytest.mark.timeout(90)
def test_a_cancelled_update_still_completes_on_the_device(ble, tmp_path):
    ble.ble_fake_answer_updates(ADDRESS)
    path, image = image_file(tmp_path, 60_000)
    states = Collector()

    async def main():
        update = asyncio.ensure_future(ble.ble_start_dfu(ADDRESS, path))
        while len(ble.ble_fake_update_seen(ADDRESS)[0]) < 1000:
            assert not update.done()
            await asyncio.sleep(0.002)
        update.cancel()  # the caller gives up halfway
        with pytest.raises(asyncio.CancelledError):
            await update

    try:
        ble.set_dfu_state_py_callback(states)
        asyncio.run(main())
        wait_for(lambda: states.snapshot()[-1:] == ["Completed"], timeout=30)
    finally:
        ble.set_dfu_state_py_callback(None)
    received, errors, reboots = ble.ble_fake_update_seen(ADDRESS)
    assert errors == [] and bytes(received) == image and reboots == 1


@pytest.mark.timeout(60)
def test_eeg_on_the_same_characteristic_reaches_its_callable_once_while_an_update_runs(ble, tmp_path):
    """The headset streams EEG frames between its update answers on one data characteristic: the
    user's parser delivers every sample once, in order, and the update's state and progress
    callables see the update go through."""
    ble.ble_fake_answer_updates(ADDRESS)
    ble.reset_data_paths()
    ble.set_cfg(10, 100, 250)
    batches, states, progress = Collector(), Collector(), Collector()
    parser = ble.MessageParser("ble-dev", ble.MsgType.Orvia)
    rng = random.Random(11)
    samples = [(seq, dev.random_block(rng), 0) for seq in range(300)]
    frames = [dev.mcu_frame(dev.eeg_message(samples[i : i + 10])) for i in range(0, len(samples), 10)]
    path, image = image_file(tmp_path, 5005)

    async def main():
        update = asyncio.ensure_future(ble.ble_start_dfu(ADDRESS, path))
        await asyncio.sleep(0.01)
        ble.ble_fake_stream_frames(ADDRESS, frames)
        return await update

    try:
        ble.set_eeg_data_callback(batches)
        ble.set_dfu_state_py_callback(states)
        ble.set_dfu_progress_py_callback(progress)
        ble.set_received_data_callback(lambda _id, data: parser.receive_data(data))
        assert asyncio.run(main()) == ()
        wait_for(lambda: sum(b["rows"] for b in batches.snapshot()) >= len(samples))
    finally:
        ble.set_received_data_callback(None)
        ble.set_eeg_data_callback(None)
        ble.set_dfu_state_py_callback(None)
        ble.set_dfu_progress_py_callback(None)
        ble.reset_data_paths()

    received, errors, reboots = ble.ble_fake_update_seen(ADDRESS)
    assert errors == [] and bytes(received) == image and reboots == 1
    assert [n for b in batches.snapshot() for n in b["sequence_numbers"]] == list(range(len(samples)))
    seen = states.snapshot()
    assert [s for i, s in enumerate(seen) if i == 0 or seen[i - 1] != s] == STATES
    reports = progress.snapshot()
    assert reports[0] == (0.0, 0, len(image))
    assert [u for _, u, _ in reports] == [*range(0, len(image), 180), len(image)]
    assert all(t == len(image) for _, _, t in reports)


@pytest.mark.timeout(60)
def test_bluez_says_which_headset_is_not_connected_at_once(bluez, module, tmp_path):
    path, _ = image_file(tmp_path, 2000)

    def start():
        return json.loads(module(f"await sdk.ble_start_dfu({HEADSET!r}, {path!r})"))

    assert start() == ["error", "RuntimeError", "BLE DFU failed: Device not found"]
    bluez.add_headset()
    assert start() == ["error", "RuntimeError", "BLE DFU failed: Not connected"]
    module.ok(f"await sdk.ble_connect({HEADSET!r})")
    module.ok(f"await sdk.ble_disconnect({HEADSET!r})")
    assert start() == ["error", "RuntimeError", "BLE DFU failed: Not connected"]


# How the module answers the last chunk: DOWNLOAD_FINISHED, or a request for the image's end.
@pytest.mark.timeout(60)
@pytest.mark.parametrize("after_last_chunk", ["finished", "request"])
def test_progress_reports_each_step_once_up_to_the_whole_image(ble, tmp_path, after_last_chunk):
    ble.ble_fake_answer_updates(ADDRESS, after_last_chunk=after_last_chunk)
    size = 4096
    path, image = image_file(tmp_path, size)
    progress = Collector()
    ble.set_dfu_progress_py_callback(progress)
    try:
        assert run(lambda: ble.ble_start_dfu(ADDRESS, path)) == ()
    finally:
        ble.set_dfu_progress_py_callback(None)
    received, errors, reboots = ble.ble_fake_update_seen(ADDRESS)
    assert errors == [] and bytes(received) == image and reboots == 1
    reports = progress.snapshot()
    assert [uploaded for _, uploaded, _ in reports] == [*range(0, size, 180), size]
    assert reports[0] == (0.0, 0, size) and reports[-1] == (100.0, size, size)
    assert all(total == size for _, _, total in reports)
