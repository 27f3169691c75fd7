"""Firmware update of the main controller over TCP, end to end against the simulated headset."""

import asyncio
import logging
import os
import random
import time

import pytest

import simulated_headset as sim
import simulated_ota as ota
from collecting import Collector, log_records, until
from special_files import special_file

STATES = ["Starting", "Transferring", "TransferFinished", "Rebooting", "Completed"]
DFU_TARGET = "orvia_sdk.dfu.dfu_manager"
TCP_TARGET = "orvia_sdk.utils.tcp_client"
REBOOTING_END = "The connection ended while the device reboots"
# The log bridge reads a target's level at its first record: let the update's INFO lines through
# from the start.
logging.getLogger(DFU_TARGET).setLevel(logging.INFO)


def run(coro, limit=90):
    return asyncio.run(asyncio.wait_for(coro, limit))


def distinct(states):
    """The states without immediate repetitions (the driver reports changes only)."""
    return [s for i, s in enumerate(states) if i == 0 or states[i - 1] != s]


@pytest.fixture()
def mod(testing):
    testing.reset_data_paths()
    base = testing.mcu_dfu_running()
    yield testing
    testing.set_dfu_state_py_callback(None)
    testing.set_dfu_progress_py_callback(None)
    testing.set_eeg_data_callback(None)
    testing.set_dfu_inactivity_timeout_ms(30_000)
    testing.reset_data_paths()
    assert testing.mcu_dfu_running() == base


@pytest.fixture()
def image(tmp_path):
    def make(size, seed=1):
        data = random.Random(seed).randbytes(size)
        path = tmp_path / f"image-{size}.ota"
        path.write_bytes(data)
        return str(path), data

    return make


async def connected(mod, headset):
    client = mod.PyTcpClient("127.0.0.1", headset.port)
    assert await client.start_data_stream(mod.MessageParser("dev", mod.MsgType.Orvia)) == ()
    await headset.wait_until(lambda: headset.connections)
    return client


async def update(mod, headset, path, states):
    """Runs one update over a new connection to its end; what the device saw."""
    client = await connected(mod, headset)
    assert await mod.tcp_start_dfu_on(client, path) == ()
    await until(lambda: states.snapshot()[-1:] == ["Completed"])
    await client.disconnect_tcp()
    return ota.ota_session(headset)


def test_random_image_arrives_byte_for_byte(mod, image):
    path, data = image(200_000)
    states, progress = Collector(), Collector()
    mod.set_dfu_state_py_callback(states)
    mod.set_dfu_progress_py_callback(progress)

    async def main():
        async with sim.SimulatedHeadset() as headset:
            ota.ota_script(headset).repeat_offset = 512 * 100
            return await update(mod, headset, path, states)

    session = run(main())
    assert session.errors == []
    assert bytes(session.image) == data and session.file_size == len(data)
    assert session.descriptor == data[:40]
    assert session.reboots == 1
    assert distinct(states.snapshot()) == STATES
    # The repeated request 0.1 s after the chunk is dropped; the one 0.6 s after it is answered.
    repeated = [t for t, offset, _, _ in session.chunks if offset == 512 * 100]
    assert len(repeated) == 2 and repeated[1] - repeated[0] >= 0.5
    reports = progress.snapshot()
    assert reports[0] == (0.0, 0, len(data))
    # Each step once (the answered repeat adds none), up to the whole image.
    assert [u for _, u, _ in reports] == [*range(0, len(data), 512), len(data)]
    assert all(total == len(data) for _, _, total in reports)


# How the device answers the last chunk: DOWNLOAD_FINISHED, or a request for the image's end.
@pytest.mark.parametrize("after_last_chunk", ["finished", "request"])
def test_progress_reports_each_step_once_up_to_the_whole_image(mod, image, after_last_chunk):
    size = 20_480  # its last chunk starts at 97.5 %
    path, data = image(size)
    states, progress = Collector(), Collector()
    mod.set_dfu_state_py_callback(states)
    mod.set_dfu_progress_py_callback(progress)

    async def main():
        async with sim.SimulatedHeadset() as headset:
            ota.ota_script(headset).after_last_chunk = after_last_chunk
            return await update(mod, headset, path, states)

    session = run(main())
    assert session.errors == [] and bytes(session.image) == data and session.reboots == 1
    reports = progress.snapshot()
    assert [uploaded for _, uploaded, _ in reports] == [*range(0, size, 512), size]
    assert reports[0] == (0.0, 0, size) and reports[-1] == (100.0, size, size)
    assert all(total == size for _, _, total in reports)


def test_device_silence_during_the_transfer_does_not_end_the_read_loop(mod, image):
    path, data = image(20_000)
    states = Collector()
    mod.set_dfu_state_py_callback(states)

    async def main():
        async with sim.SimulatedHeadset() as headset:
            script = ota.ota_script(headset)
            script.pause_at, script.pause = 512 * 8, 6.0  # longer than the 5 s read time-out
            return await update(mod, headset, path, states)

    session = run(main())
    assert session.errors == [] and bytes(session.image) == data
    (asked,) = [t for t, offset in session.requests if offset == 512 * 8]
    (arrived,) = [t for t, offset, _, _ in session.chunks if offset == 512 * 8]
    assert arrived - asked >= 6.0


@pytest.mark.parametrize("fault", ["abort", "silence", "close"])
def test_faults_end_the_update_in_error(mod, image, fault):
    path, _ = image(20_000)
    states = Collector()
    mod.set_dfu_state_py_callback(states)
    # Only silence waits for the inactivity time-out; an ABORT or a closed connection end the
    # update at once.
    mod.set_dfu_inactivity_timeout_ms(500 if fault == "silence" else 600_000)

    async def main():
        async with sim.SimulatedHeadset() as headset:
            script = ota.ota_script(headset)
            setattr(script, {"abort": "abort_at", "silence": "pause_at", "close": "close_at"}[fault],
                    512 * 4)
            client = await connected(mod, headset)
            started = time.monotonic()
            assert await mod.tcp_start_dfu_on(client, path) == ()
            await until(lambda: states.snapshot()[-1:] == ["Error"], timeout=10)
            await asyncio.sleep(0.1)
            await client.disconnect_tcp()
            return time.monotonic() - started

    elapsed = run(main())
    assert distinct(states.snapshot()) == ["Starting", "Transferring", "Error"]
    if fault == "abort":
        assert elapsed < 0.5  # at once, not by the inactivity time-out


# How the device ends an update: (script settings, last state). A device that restarts drops the
# connection or falls silent (the read loop then ends at its time-out) without saying REBOOTED.
ENDINGS = {
    "rebooted": ({}, "Completed"),
    "rebooting, then the device closes": ({"after_rebooting": "close"}, "Rebooting"),
    "rebooting, then silence": ({"after_rebooting": "silent"}, "Rebooting"),
    "the device closes during the transfer": ({"close_at": 512 * 4}, "Error"),
}


@pytest.mark.parametrize("ending", ENDINGS)
def test_endings_of_an_update(mod, image, ending):
    settings, last = ENDINGS[ending]
    path, data = image(20_000)
    states = Collector()
    mod.set_dfu_state_py_callback(states)
    mod.set_dfu_inactivity_timeout_ms(600_000)  # the connection's end, not this, ends the update

    async def main(records):
        async with sim.SimulatedHeadset() as headset:
            for name, value in settings.items():
                setattr(ota.ota_script(headset), name, value)
            client = await connected(mod, headset)
            assert await mod.tcp_start_dfu_on(client, path) == ()

            def ended():
                said = [r.getMessage() for r in records]
                return (states.snapshot()[-1:] == ["Completed"] or REBOOTING_END in said
                        or any(m.startswith("Failed to start TCP DFU: ") for m in said))

            await until(ended)
            await client.disconnect_tcp()
            return ota.ota_session(headset)

    with log_records(DFU_TARGET, TCP_TARGET) as records:
        session = run(main(records))
    assert distinct(states.snapshot())[-1] == last
    errors = [r.getMessage() for r in records if r.levelno >= logging.ERROR]
    said = [r.getMessage() for r in records]
    if last == "Error":
        assert errors == ["Failed to start TCP DFU: DFU 流程错误，状态: Error"] or errors == [
            "Failed to start TCP DFU: DFU 流程未完成，状态: Error"]
        return
    assert errors == []
    assert said.count(REBOOTING_END) == (last == "Rebooting")
    assert session.errors == [] and bytes(session.image) == data and session.reboots == 1
    assert distinct(states.snapshot()) == STATES[: STATES.index(last) + 1]


# How the running update ends before the next one on the same client: (script settings, last
# state).
UPDATE_ENDS = {
    "rebooted": ({}, "Completed"),
    "abort": ({"abort_at": 512 * 6}, "Error"),
    "rebooting, then the device closes": ({"after_rebooting": "close"}, "Rebooting"),
}


@pytest.mark.parametrize("ending", UPDATE_ENDS)
def test_a_second_update_is_refused_while_one_runs_and_accepted_after_its_end(mod, image, ending):
    settings, last = UPDATE_ENDS[ending]
    path, data = image(20_000)
    next_path, next_data = image(9_000, seed=2)
    states, next_states = Collector(), Collector()
    mod.set_dfu_state_py_callback(states)
    mod.set_dfu_inactivity_timeout_ms(600_000)

    async def main(records):
        async with sim.SimulatedHeadset() as headset:
            script = ota.ota_script(headset)
            script.pause_at, script.pause = 512 * 4, 2.0  # the first update still runs meanwhile
            for name, value in settings.items():
                setattr(script, name, value)
            client = await connected(mod, headset)
            assert await mod.tcp_start_dfu_on(client, path) == ()
            await until(lambda: "Transferring" in states.snapshot())
            with pytest.raises(RuntimeError,
                               match="^DFU failed: An update is already running on this client$"):
                await mod.tcp_start_dfu_on(client, next_path)
            await until(lambda: states.snapshot()[-1:] in (["Completed"], ["Error"])
                        or REBOOTING_END in [r.getMessage() for r in records])
            first = ota.ota_session(headset)
            # The same client (connected anew: the device may have closed it) takes the next one.
            headset.ota_script = ota.OtaScript()
            await client.disconnect_tcp()
            assert await client.start_data_stream(mod.MessageParser("dev", mod.MsgType.Orvia)) == ()
            mod.set_dfu_state_py_callback(next_states)
            assert await mod.tcp_start_dfu_on(client, next_path) == ()
            await until(lambda: next_states.snapshot()[-1:] == ["Completed"])
            await client.disconnect_tcp()
            return first, ota.ota_session(headset)

    with log_records(DFU_TARGET, TCP_TARGET) as records:
        first, second = run(main(records))
    # The refused start left the running update alone: it went on to its own end.
    assert distinct(states.snapshot())[-1] == last
    assert first.errors == []
    if last != "Error":
        assert bytes(first.image) == data and first.reboots == 1
    assert second.errors == [] and bytes(second.image) == next_data and second.reboots == 1


def test_refusals_start_nothing(mod, image, tmp_path):
    small, _ = image(1024)
    path, _ = image(2000)
    states = Collector()
    mod.set_dfu_state_py_callback(states)

    async def main():
        async with sim.SimulatedHeadset() as headset:
            client = mod.PyTcpClient("127.0.0.1", headset.port)
            missing = str(tmp_path / "absent.ota")
            with pytest.raises(RuntimeError, match="^DFU failed: OTA file does not exist: " + missing):
                await mod.tcp_start_dfu_on(client, missing)
            with pytest.raises(RuntimeError, match="^DFU failed: File size is too small$"):
                await mod.tcp_start_dfu_on(client, small)
            with pytest.raises(RuntimeError, match="^DFU failed: No active connection$"):
                await mod.tcp_start_dfu_on(client, path)
            return headset.received

    assert run(main()) == []
    assert states.snapshot() == []


@pytest.mark.parametrize("kind", ["fifo", "directory", "device", "socket"])
def test_an_image_path_of_no_regular_file_is_refused_and_the_client_stays_usable(mod, tmp_path, kind):
    async def main(path):
        async with sim.SimulatedHeadset() as headset:
            client = mod.OrviaClient("127.0.0.1", headset.port)
            assert await client.start_data_stream(mod.MessageParser("dev", mod.MsgType.Orvia)) == ()
            with pytest.raises(RuntimeError) as refused:
                await asyncio.wait_for(mod.tcp_start_dfu(client, path), 10)
            # The client's other operations do not wait for the refused update.
            await asyncio.wait_for(client.get_device_info(), 10)
            assert await asyncio.wait_for(client.disconnect_tcp(), 10) == ()
            return str(refused.value)

    with special_file(tmp_path, kind) as path:
        assert run(main(path)) == f"DFU failed: Not a regular file: {path}"


def test_streaming_on_the_same_client_delivers_every_sample_once(mod, image):
    path, data = image(60_000)
    mod.set_cfg(50, 100, 250)
    states, batches = Collector(), Collector()
    mod.set_dfu_state_py_callback(states)
    mod.set_eeg_data_callback(batches)

    async def main():
        async with sim.SimulatedHeadset() as headset:
            client = await connected(mod, headset)
            headset.connections[0].set_eeg_enabled(True)
            await until(lambda: len(batches.snapshot()) >= 2)
            assert await mod.tcp_start_dfu_on(client, path) == ()
            await until(lambda: states.snapshot()[-1:] == ["Completed"])
            await asyncio.sleep(0.3)
            headset.connections[0].set_eeg_enabled(False)
            await asyncio.sleep(0.2)
            session = ota.ota_session(headset)
            await client.disconnect_tcp()
            return session

    session = run(main())
    assert session.errors == [] and bytes(session.image) == data
    counters = [n for batch in batches.snapshot() for n in batch["sequence_numbers"]]
    assert len(counters) >= 150
    assert counters == list(range(counters[0], counters[0] + len(counters)))


def test_signature_and_help(testing):
    f = testing.tcp_start_dfu_on
    assert f.__text_signature__ == "(client, ota_path)"
    with pytest.raises(TypeError, match="client"):
        f(b"not a client", "x.ota")


def test_update_through_the_device_client(mod, image):
    path, data = image(30_000)
    states = Collector()
    mod.set_dfu_state_py_callback(states)

    async def main():
        async with sim.SimulatedHeadset() as headset:
            client = mod.OrviaClient("127.0.0.1", headset.port)
            assert await client.start_data_stream(mod.MessageParser("dev", mod.MsgType.Orvia)) == ()
            assert await mod.tcp_start_dfu(client, path) == ()
            await until(lambda: states.snapshot()[-1:] == ["Completed"])
            await client.disconnect_tcp()
            return ota.ota_session(headset)

    session = run(main())
    assert session.errors == [] and bytes(session.image) == data
    assert distinct(states.snapshot()) == STATES


def test_device_client_function_signature_help_and_argument_types(testing):
    f = testing.tcp_start_dfu
    assert f.__text_signature__ == "(client, ota_path)"
    assert f.__doc__.startswith("Start a TCP (WiFi) DFU update using an existing OrviaClient connection.\n\nArgs:\n")
    assert f.__doc__.endswith("``set_dfu_state_py_callback`` / ``set_dfu_progress_py_callback``.")
    with pytest.raises(TypeError, match="client"):
        f(testing.PyTcpClient("127.0.0.1", 9), "x.ota")
    with pytest.raises(TypeError, match="ota_path"):
        f(testing.OrviaClient("127.0.0.1", 9), 5)
