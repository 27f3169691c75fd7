"""OrviaClient against the simulated headset (tools/simulated_headset.py), whose google.protobuf
decoder is the independent reading of every frame the client writes."""

import asyncio
import faulthandler
import math
import re
import threading
import time

import numpy as np
import pytest

import device_frames
import simulated_headset as sim
from collecting import Collector, until

LIMIT = 60
# Pauses are measured where the frames arrive, from the call that sends them: a loaded headset
# may take two frames in at once, but no frame arrives before the pauses ahead of it have passed.
SLACK = 0.01


def run(coro, limit=LIMIT):
    return asyncio.run(asyncio.wait_for(coro, limit))


def _clear(testing):
    for setter in ("set_eeg_data_callback", "set_imu_data_callback", "set_imp_data_callback",
                   "set_msg_resp_callback", "set_dfu_state_py_callback", "set_dfu_progress_py_callback"):
        getattr(testing, setter)(None)
    testing.reset_data_paths()


@pytest.fixture()
def mod(testing):
    _clear(testing)
    yield testing
    _clear(testing)
    # Leave no calibration collection running for the next test.
    client = testing.OrviaClient("127.0.0.1", 9)
    client.pop_imu_mag_calibration_raw_samples()

    async def stop_gyro():
        await client.stop_imu_gyro_calibration()

    try:
        asyncio.run(stop_gyro())
    except RuntimeError:
        pass


def m():
    return sim.messages()


def true():
    return m()["BoolValue"](value=True)


def false():
    return m()["BoolValue"](value=False)


def app_main(**fields):
    return m()["AppMain"](**fields)


def eeg(**fields):
    return m()["EegAcqRequest"](**fields)


def imu(**fields):
    return m()["ImuAcqRequest"](**fields)


def assert_every_frame_decoded(headset):
    assert headset.received
    assert all(r.message is not None for r in headset.received)
    assert all(conn.frames.bad_frames == 0 for conn in headset.connections)


async def connected(mod, headset, device_id="dev"):
    client = mod.OrviaClient("127.0.0.1", headset.port)
    parser = mod.MessageParser(device_id, mod.MsgType.Orvia)
    assert await client.start_data_stream(parser) == ()
    await headset.wait_until(lambda: headset.accepted >= 1)
    return client


# ---- the class -----------------------------------------------------------------------------------

METHODS = [
    ("start_data_stream", "($self, py_parser)", False),
    ("start_stream", "($self, py_parser, fs=None, gain=None, signal=None)", True),
    ("disconnect_tcp", "($self)", True),
    ("disconnect_tcp_blocking", "($self)", True),
    ("send_command", "($self, msg_id, data)", False),
    ("get_battery_level", "($self)", False),
    ("get_device_info", "($self)", False),
    ("enable_eeg_stream_mode", "($self, fs=None, gain=None, signal=None)", True),
    ("enable_impedance_detection_mode", "($self, loop_check=False, freq=..., current=...)", True),
    ("disable_impedance_detection_mode", "($self)", True),
    ("start_leadoff_check", "($self, loop_check, freq, current)", False),
    ("stop_leadoff_check", "($self)", False),
    ("start_eeg_stream", "($self)", False),
    ("stop_eeg_stream", "($self)", False),
    ("start_imu_stream", "($self)", False),
    ("stop_imu_stream", "($self)", False),
    ("get_eeg_config", "($self)", False),
    ("get_imu_config", "($self)", False),
    ("set_eeg_config", "($self, fs, gain, signal)", False),
    ("update_eeg_config", "($self, fs, gain, signal)", True),
    ("set_imu_config", "($self, fs)", False),
    ("start_imu_gyro_calibration", "($self)", True),
    ("stop_imu_gyro_calibration", "($self)", True),
    ("get_imu_calibration_sample_count", "($self)", True),
    ("start_imu_mag_calibration", "($self)", True),
    ("stop_imu_mag_calibration", "($self)", True),
    ("get_imu_mag_calibration_sample_count", "($self)", True),
    ("pop_imu_mag_calibration_raw_samples", "($self)", True),
    ("set_imu_mag_calibration_advanced",
     "($self, h_x, h_y, h_z, s_a_x, s_a_y, s_a_z, s_b_x, s_b_y, s_b_z, s_c_x, s_c_y, s_c_z)", True),
]


def test_class_offers_the_29_methods_in_order(mod):
    cls = mod.OrviaClient
    assert cls.__module__ == "orvia_sdk._orvia_sdk"
    assert cls.__text_signature__ == "(addr, port)"
    assert not cls.__doc__.strip()
    names = [n for n in vars(cls) if not n.startswith("__")]
    assert names == [name for name, _, _ in METHODS]
    for name, signature, has_doc in METHODS:
        method = getattr(cls, name)
        assert method.__text_signature__ == signature, name
        assert bool(method.__doc__) == has_doc, name
    assert cls.disconnect_tcp_blocking.__doc__ == (
        "Blocking disconnect. Does NOT require a running Python asyncio event loop.")
    assert cls.stop_imu_gyro_calibration.__doc__.splitlines() == [
        "Stop IMU gyro calibration, compute offset, and send it to the device.", "",
        "Returns `[x, y, z]` offset on success, or `None` if fewer than 10 samples",
        "were collected."]


def test_constructor_arguments(mod):
    mod.OrviaClient("::1", 0)
    with pytest.raises(TypeError, match="addr"):
        mod.OrviaClient(b"127.0.0.1", 1)
    with pytest.raises(OverflowError, match="port"):
        mod.OrviaClient("127.0.0.1", 65536)
    with pytest.raises(OverflowError, match="port"):
        mod.OrviaClient("127.0.0.1", -1)
    for addr in ["localhost", "[::1]", "127.0.0.1:7000", "fe80::1%lo", ""]:
        with pytest.raises(ValueError, match=f"^argument 'addr': '{re.escape(addr)}' is not an "
                           "IP address .*host names are not resolved"):
            mod.OrviaClient(addr, 7000)


def test_enum_arguments_are_checked_before_anything_is_sent(mod):
    client = mod.OrviaClient("127.0.0.1", 9)

    async def main():
        with pytest.raises(TypeError, match="fs"):
            client.set_imu_config(2)
        with pytest.raises(TypeError, match="gain"):
            client.set_eeg_config(mod.EegSampleRate.SR_500Hz, None, mod.EegSignalSource.NORMAL)
        with pytest.raises(TypeError, match="freq"):
            client.start_leadoff_check(True, 3, mod.LeadOffCurrent.Cur6nA)
        with pytest.raises(TypeError, match="loop_check"):
            client.enable_impedance_detection_mode(loop_check=1)
        with pytest.raises(TypeError, match="s_b_y"):
            client.set_imu_mag_calibration_advanced(1, 2, 3, 1, 0, 0, 0, "x", 0, 0, 0, 1)
        with pytest.raises(TypeError):
            client.get_battery_level(1)

    run(main())


# ---- single frames -----------------------------------------------------------------------------


def single_frame_cases(mod):
    """(method, arguments, the AppMain it must send) for every single-frame command."""
    return [
        ("get_eeg_config", (), app_main(eeg=eeg(config_req=true(), lead_off_req=true(), mode_req=true()))),
        ("start_eeg_stream", (), app_main(eeg=eeg(enable=true(), mode=1))),
        ("stop_eeg_stream", (), app_main(eeg=eeg(enable=false()))),
        ("stop_leadoff_check", (), app_main(eeg=eeg(enable=false()))),
        ("start_imu_stream", (), app_main(imu=imu(enable=true()))),
        ("stop_imu_stream", (), app_main(imu=imu(enable=false()))),
        ("get_imu_config", (), app_main(imu=imu(config_req=true()))),
        ("set_imu_config", (mod.ImuSampleRate.SR_100Hz,), app_main(imu=imu(config=m()["ImuConfig"](freq=2)))),
        ("set_imu_config", (mod.ImuSampleRate.SR_NONE,), app_main(imu=imu(config=m()["ImuConfig"]()))),
        ("get_device_info", (), app_main(device_info_req=true())),
        ("get_battery_level", (), app_main(hw_info_req=true())),
    ]


def test_each_single_frame_command_writes_exactly_its_message(mod):
    async def main():
        async with sim.SimulatedHeadset() as headset:
            client = await connected(mod, headset)
            cases = single_frame_cases(mod)
            ids = []
            for name, args, _ in cases:
                ids.append(await getattr(client, name)(*args))
            await headset.wait_until(lambda: len(headset.received) >= len(cases))
            assert ids == list(range(ids[0], ids[0] + len(cases)))
            for (name, _, expected), msg_id, received in zip(cases, ids, headset.received):
                expected.msg_id = msg_id
                assert received.message == expected, name
                # The payload is byte for byte what google.protobuf writes for the message.
                assert received.frame.payload == expected.SerializeToString(), name
                assert (received.frame.source, received.frame.destination) == (sim.APP, sim.MCU)
            assert headset.state.imu_freq == 2
            assert_every_frame_decoded(headset)
            await client.disconnect_tcp()

    run(main())


def test_ids_are_taken_at_the_call_even_without_a_loop_or_a_connection(mod):
    async def failing_send(client):
        with pytest.raises(RuntimeError) as error:
            await client.get_battery_level()
        return str(error.value)

    async def main():
        async with sim.SimulatedHeadset() as headset:
            client = await connected(mod, headset)
            first = await client.start_eeg_stream()
            unconnected = mod.OrviaClient("127.0.0.1", headset.port)
            assert (await failing_send(unconnected)) == (
                "Failed to send command to TCP server: No active connection")
            no_loop = []
            thread = threading.Thread(target=lambda: no_loop.append(_call_without_loop(client)))
            thread.start()
            thread.join()
            assert no_loop == ["RuntimeError"]
            # Two ids went to the failed send and to the call without a loop.
            assert await client.stop_eeg_stream() == first + 3
            await headset.wait_until(lambda: len(headset.received) >= 2)
            assert [c.msg_id for c in headset.commands()] == [first, first + 3]
            await client.disconnect_tcp()

    run(main())


def _call_without_loop(client):
    try:
        client.get_device_info()
    except RuntimeError:
        return "RuntimeError"
    return "no error"


def test_send_command_writes_the_bytes_unchanged_and_takes_no_id(mod):
    async def main():
        async with sim.SimulatedHeadset() as headset:
            client = await connected(mod, headset)
            before = await client.start_imu_stream()
            frame = sim.build_frame(app_main(msg_id=7, hw_info_req=true()).SerializeToString(), sim.APP, sim.MCU)
            assert await client.send_command(7, bytearray(frame)) == 7
            assert await client.send_command(8, b"") == 8
            assert await client.stop_imu_stream() == before + 1
            await headset.wait_until(lambda: len(headset.received) >= 3)
            assert headset.received[1].frame.raw == frame
            assert await client.disconnect_tcp() == ()
            assert client.disconnect_tcp_blocking() is None

    run(main())


# ---- sequences -----------------------------------------------------------------------------------


def arrival(headset, predicate):
    return [r for r in headset.received if r.message is not None and predicate(r.message)]


def test_start_stream_sequence_and_its_pauses(mod):
    async def main():
        async with sim.SimulatedHeadset() as headset:
            client = mod.OrviaClient("127.0.0.1", headset.port)
            parser = mod.MessageParser("dev", mod.MsgType.Orvia)
            called = time.monotonic()
            start_id = await client.start_stream(parser, gain=mod.EegSignalGain.GAIN_12)
            await headset.wait_until(lambda: len(headset.received) >= 4)
            got = headset.received
            expected = [
                app_main(eeg=eeg(config=m()["EegConfig"](freq=1, gain=6, source=1), enable=false())),
                app_main(eeg=eeg(enable=true(), mode=1)),
                app_main(imu=imu(config=m()["ImuConfig"](freq=1))),
                app_main(imu=imu(enable=true())),
            ]
            for e, r in zip(expected, got):
                e.msg_id = r.message.msg_id
                assert r.message == e
            assert start_id == got[1].message.msg_id == got[0].message.msg_id + 1
            assert got[1].time - called >= 0.15 - SLACK
            assert got[3].time - called >= 0.15 + 0.10 - SLACK
            # A second start replaces the parser and writes the frames again; nothing is configured.
            await client.start_stream(mod.MessageParser("dev", mod.MsgType.Orvia))
            await headset.wait_until(lambda: len(headset.received) >= 7)
            assert [r.message.HasField("eeg") for r in got[4:7]] == [True, False, False]
            assert headset.accepted == 1
            assert_every_frame_decoded(headset)
            await client.disconnect_tcp()

    run(main())


def test_update_holds_the_lock_across_its_pauses(mod):
    async def main():
        async with sim.SimulatedHeadset() as headset:
            client = await connected(mod, headset)
            called = time.monotonic()
            update = asyncio.ensure_future(client.update_eeg_config(
                mod.EegSampleRate.SR_1000Hz, mod.EegSignalGain.GAIN_24, mod.EegSignalSource.TEST_SIGNAL))
            await asyncio.sleep(0.05)
            battery = await client.get_battery_level()
            start_id = await update
            await headset.wait_until(lambda: len(headset.received) >= 4)
            got = headset.commands()
            assert [c.msg_id for c in got][-1] == battery
            assert got[2].msg_id == start_id and got[2].eeg.enable.value
            assert got[1].eeg.config == m()["EegConfig"](freq=3, gain=7, source=4)
            times = [r.time for r in headset.received]
            assert times[1] - called >= 0.15 - SLACK and times[2] - called >= 0.30 - SLACK
            # Taken at the call, the battery query's id is older than the sequence's later ones.
            assert battery < start_id
            await client.disconnect_tcp()

    run(main())


def test_enable_eeg_stream_mode_frames(mod):
    async def main():
        async with sim.SimulatedHeadset() as headset:
            client = await connected(mod, headset)
            first = await client.enable_eeg_stream_mode()
            second = await client.enable_eeg_stream_mode(fs=mod.EegSampleRate.SR_2000Hz)
            await headset.wait_until(lambda: len(headset.received) >= 5)
            got = headset.commands()
            assert [c.eeg.enable.value for c in got] == [False, True, False, False, True]
            assert got[1].msg_id == first and got[4].msg_id == second
            assert got[3].eeg.config == m()["EegConfig"](freq=4, gain=4, source=1)
            assert headset.state.eeg_rate == 2000
            await client.disconnect_tcp()

    run(main())


def test_sequences_fail_with_their_step_text_without_a_connection(mod):
    sr, gain, src = mod.EegSampleRate.SR_500Hz, mod.EegSignalGain.GAIN_1, mod.EegSignalSource.NORMAL
    cases = [
        (lambda c: c.set_eeg_config(sr, gain, src), "Failed to send EEG configuration: "),
        (lambda c: c.update_eeg_config(sr, gain, src), "Failed to stop EEG stream: "),
        (lambda c: c.enable_eeg_stream_mode(), "Failed to stop impedance detection: "),
        (lambda c: c.enable_impedance_detection_mode(), "Failed to stop EEG stream: "),
        (lambda c: c.disable_impedance_detection_mode(), "Failed to stop impedance detection: "),
        (lambda c: c.start_leadoff_check(False, mod.LeadOffFreq.Dc, mod.LeadOffCurrent.Cur6nA),
         "Failed to send command to TCP server: "),
        (lambda c: c.start_imu_mag_calibration(), "Failed to send command to TCP server: "),
        (lambda c: c.set_imu_mag_calibration_advanced(*range(12)), "Failed to send advanced mag calibration matrix: "),
    ]

    async def main():
        client = mod.OrviaClient("127.0.0.1", 9)
        for call, prefix in cases:
            with pytest.raises(RuntimeError) as error:
                await call(client)
            assert str(error.value) == prefix + "No active connection"
        client.pop_imu_mag_calibration_raw_samples()

    run(main())


def test_connect_failure_and_a_peer_that_closes_mid_sequence(mod):
    async def main():
        async with sim.SimulatedHeadset() as headset:
            port = headset.port
        client = mod.OrviaClient("127.0.0.1", port)
        with pytest.raises(RuntimeError, match="^Failed to connect to TCP server: "):
            await client.start_stream(mod.MessageParser("dev", mod.MsgType.Orvia))
        await client.disconnect_tcp()

        async with sim.SimulatedHeadset() as headset:
            client = await connected(mod, headset)
            update = asyncio.ensure_future(client.update_eeg_config(
                mod.EegSampleRate.SR_500Hz, mod.EegSignalGain.GAIN_1, mod.EegSignalSource.NORMAL))
            await headset.wait_until(lambda: len(headset.received) >= 1)
            headset.close_connections()
            with pytest.raises(RuntimeError) as error:
                await update
            assert str(error.value).startswith(
                ("Failed to send EEG configuration: ", "Failed to resume EEG stream: "))
            await client.disconnect_tcp()

    run(main())


# ---- lead-off and impedance ----------------------------------------------------------------------


def lead_off_chips(headset):
    return [c.eeg.lead_off.chip for c in headset.commands() if c.HasField("eeg") and c.eeg.HasField("lead_off")]


def test_impedance_mode_polls_the_chips_in_turn(mod):
    async def main():
        impedances = Collector()
        mod.set_imp_data_callback(impedances)
        mod.set_cfg(250, 100, 50)
        async with sim.SimulatedHeadset() as headset:
            client = await connected(mod, headset)
            called = time.monotonic()
            started = await client.enable_impedance_detection_mode(
                loop_check=True, freq=mod.LeadOffFreq.Ac31p2hz, current=mod.LeadOffCurrent.Cur6nA)
            await headset.wait_until(lambda: len(headset.received) >= 3)
            got = headset.received
            assert got[0].message == app_main(msg_id=got[0].message.msg_id, eeg=eeg(enable=false()))
            assert got[1].time - called >= 0.15 - SLACK
            assert got[2].message.msg_id == started == got[1].message.msg_id + 1
            assert got[2].message.eeg.mode == 2
            assert got[2].message.eeg.lead_off == m()["EegLeadOffConfig"](chip=1, ac_freq=3, current=1, gain=1)
            await headset.wait_until(lambda: lead_off_chips(headset)[:5] == [1, 2, 3, 4, 1], timeout=30)
            chips = [item[0] for item in impedances.snapshot()]
            assert chips[:4] == [1, 2, 3, 4]
            chip, values = impedances.snapshot()[1]
            assert len(values) == 32 and all(v != 0 for v in values[8:16])
            resumed = await client.disable_impedance_detection_mode()
            await headset.wait_until(lambda: any(c.msg_id == resumed for c in headset.commands()))
            last = next(c for c in headset.commands() if c.msg_id == resumed)
            assert last == app_main(msg_id=resumed, eeg=eeg(enable=true(), mode=1))
            assert_every_frame_decoded(headset)
            await client.disconnect_tcp()

    run(main())


def test_a_switch_asked_for_in_the_disable_pause_is_not_sent_after_it(mod):
    """A chip-1 window completes while the disable pauses between its stop and start commands.
    The switch to chip 2 it asks for is not written after the start command: once the disable
    has returned the headset streams EEG and no impedance value follows. Lead-off data that
    arrives later still moves the polling on."""
    async def main():
        impedances = Collector()
        mod.set_imp_data_callback(lambda chip, values: impedances((time.monotonic(), chip)))
        batches = Collector()
        mod.set_eeg_data_callback(batches)
        mod.set_cfg(25, 100, 20)
        async with sim.SimulatedHeadset() as headset:
            headset.go_silent()  # the only lead-off samples are those written below
            client = await connected(mod, headset)
            await client.enable_impedance_detection_mode(loop_check=True)
            await headset.wait_until(lambda: len(headset.commands()) == 3)
            disable = asyncio.ensure_future(client.disable_impedance_detection_mode())
            await headset.wait_until(lambda: len(headset.commands()) == 4)  # its stop command
            await headset.send_raw(lead_off_frames(1, 20))
            started = await disable
            await headset.wait_until(lambda: any(c.msg_id == started for c in headset.commands()))
            at = next(i for i, c in enumerate(headset.commands()) if c.msg_id == started)
            start_arrived = next(
                r.time for r in headset.received if r.message and r.message.msg_id == started)
            # The window completed in the pause (before the start command arrived).
            await until(lambda: impedances.snapshot())
            assert impedances.snapshot()[0][0] < start_arrived

            # A later command lands after anything queued before it.
            battery = await client.get_battery_level()
            await headset.wait_until(lambda: headset.commands()[-1].msg_id == battery)
            assert [c.msg_id for c in headset.commands()[at:]] == [started, battery]
            assert headset.state.eeg_enabled and headset.state.eeg_mode == 1

            headset.go_silent(False)
            await until(lambda: len(batches.snapshot()) >= 4)  # 100 rows: five windows' time
            assert [chip for _, chip in impedances.snapshot()] == [1]

            await headset.send_raw(lead_off_frames(2, 20))
            await headset.wait_until(lambda: len(lead_off_chips(headset)) >= 2)
            assert lead_off_chips(headset) == [1, 3]
            await client.disconnect_tcp()

    run(main())


def test_without_loop_check_the_measurement_stays_on_chip_one(mod):
    async def main():
        impedances = Collector()
        mod.set_imp_data_callback(impedances)
        mod.set_cfg(250, 100, 50)
        async with sim.SimulatedHeadset() as headset:
            client = await connected(mod, headset)
            pair_id = await client.start_leadoff_check(False, mod.LeadOffFreq.Ac31p2hz, mod.LeadOffCurrent.Cur6nA)
            await until(lambda: len(impedances.snapshot()) >= 3)
            assert {item[0] for item in impedances.snapshot()} == {1}
            assert lead_off_chips(headset) == [1]
            # Two frames in one write: the stop command, then the lead-off frame.
            stop, pair = headset.commands()[:2]
            assert pair.msg_id == pair_id == stop.msg_id + 1
            assert stop == app_main(msg_id=stop.msg_id, eeg=eeg(enable=false()))
            await client.disconnect_tcp()

    run(main())


def test_a_simulated_electrode_impedance_reads_back_as_itself(mod):
    """Lead-off samples come at the lead-off gain (1), whatever the stream's gain: each simulated
    impedance reads back as itself, less the fixed 10 kOhm of the conversion."""
    async def main():
        impedances = Collector()
        mod.set_imp_data_callback(impedances)
        async with sim.SimulatedHeadset() as headset:
            ohms = np.array([5e3, 10e3, 20e3, 40e3, 80e3, 160e3, 2e3, 15e3])
            headset.impedance_ohms = np.tile(ohms, 4)
            assert sim.GAINS[headset.state.eeg_gain] != 1
            client = await connected(mod, headset)
            await client.start_leadoff_check(False, mod.LeadOffFreq.Ac31p2hz, mod.LeadOffCurrent.Cur6nA)
            # The band-pass has settled by the third window.
            await until(lambda: len(impedances.snapshot()) >= 3)
            chip, values = impedances.snapshot()[2]
            assert chip == 1
            # Within a few percent (a window varies a little with the pace of the stream); a wrong
            # gain is off at least twofold.
            assert [v + 10 for v in values[:8]] == pytest.approx((ohms / 1000).tolist(), rel=0.1)
            await client.disconnect_tcp()

    run(main())


def test_chip_switch_driven_by_a_python_thread_feeding_a_parser(mod):
    """Lead-off data parsed on a plain Python thread: the switch task runs on a run time of the
    module all the same, and the next chip's command reaches the headset."""
    async def main():
        mod.set_cfg(250, 100, 20)
        async with sim.SimulatedHeadset() as headset:
            headset.go_silent()
            client = await connected(mod, headset)
            await client.start_leadoff_check(True, mod.LeadOffFreq.Ac31p2hz, mod.LeadOffCurrent.Cur6nA)
            parser = mod.MessageParser("py", mod.MsgType.Orvia)
            thread = threading.Thread(target=parser.receive_data, args=(lead_off_frames(1, 40),))
            thread.start()
            thread.join()
            await headset.wait_until(lambda: lead_off_chips(headset) == [1, 2])
            await client.disconnect_tcp()

    run(main())


def test_starting_a_measurement_while_impedances_are_delivered_never_deadlocks(mod):
    # A deadlock would hold the interpreter lock for good: end the process rather than hang.
    faulthandler.dump_traceback_later(120, exit=True)

    async def main():
        calls = []

        def slow(chip, values):
            calls.append(chip)
            time.sleep(0.02)

        mod.set_imp_data_callback(slow)
        mod.set_cfg(250, 100, 10)
        async with sim.SimulatedHeadset() as headset:
            client = await connected(mod, headset)
            await client.start_leadoff_check(True, mod.LeadOffFreq.Ac31p2hz, mod.LeadOffCurrent.Cur6nA)
            await until(lambda: len(calls) >= 2)
            for _ in range(50):
                await client.start_leadoff_check(True, mod.LeadOffFreq.Ac31p2hz, mod.LeadOffCurrent.Cur6nA)
                await asyncio.sleep(0.005)
            await client.disconnect_tcp()

    try:
        run(main())
    finally:
        faulthandler.cancel_dump_traceback_later()


def lead_off_frames(chip, count, rate=250):
    blocks = sim.eeg_blocks(0, count, rate, 1, np.random.default_rng(1))
    return b"".join(
        device_frames.mcu_frame(device_frames.eeg_message(
            [(i + k, blocks[i + k], 0) for k in range(10)], lead_off_chip=chip))
        for i in range(0, count, 10))


def test_lead_off_methods_without_a_loop_change_nothing(mod):
    mod.set_cfg(250, 100, 20)
    mod.begin_leadoff_check(True, 3, 1)
    mod.install_recording_switch_callback()
    client = mod.OrviaClient("127.0.0.1", 9)
    with pytest.raises(RuntimeError):
        client.start_leadoff_check(True, mod.LeadOffFreq.Dc, mod.LeadOffCurrent.Cur24uA)
    with pytest.raises(RuntimeError):
        client.enable_impedance_detection_mode(loop_check=True, freq=mod.LeadOffFreq.Dc)
    # Settings and callback are those from before: chip 1's window ends in a switch to chip 2
    # with freq 3 and current 1, seen by the recording callback.
    mod.MessageParser("py", mod.MsgType.Orvia).receive_data(lead_off_frames(1, 40))
    deadline = time.monotonic() + 10
    while not mod.switch_calls() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert mod.switch_calls() == [[2, 3, 1]]


# ---- IMU calibration -----------------------------------------------------------------------------


async def stream_imu(headset, samples, sensor):
    """Exactly these samples: the headset's own IMU stream (which the raw-output command turns on)
    is kept silent, and these frames are written past it."""
    headset.go_silent()
    await headset.send_raw(b"".join(
        device_frames.mcu_frame(device_frames.imu_message(i, **{sensor: value}))
        for i, value in enumerate(samples)))


async def collect_mag(client, headset, samples):
    await client.start_imu_mag_calibration()
    await stream_imu(headset, samples, "mag")
    await until(lambda: client.get_imu_mag_calibration_sample_count() == len(samples))


def test_gyro_calibration_tables(mod):
    cases = [(55, None), (59, None), (60, "first10"), (300, "first250")]

    async def main():
        async with sim.SimulatedHeadset() as headset:
            client = await connected(mod, headset)
            for n, expect in cases:
                headset.received.clear()
                samples = [(float(i), 2.0 * i, -0.5 * i) for i in range(n)]
                start_id = await client.start_imu_gyro_calibration()
                await stream_imu(headset, samples, "gyro")
                await until(lambda: client.get_imu_calibration_sample_count() == n)
                stopped = time.monotonic()
                offset = await client.stop_imu_gyro_calibration()
                assert client.get_imu_calibration_sample_count() == 0
                raw = headset.commands()[0]
                assert raw == app_main(msg_id=start_id, imu=imu(config=m()["ImuConfig"](gyro_type=1), enable=true()))
                if expect is None:
                    assert offset is None
                    assert len(headset.commands()) == 1
                    continue
                usable = n - 50
                mean = np.mean(np.array(samples[:usable], dtype=np.float64), axis=0).astype(np.float32)
                assert offset == tuple(float(v) for v in mean)
                await headset.wait_until(lambda: len(headset.received) >= 3)
                correction, output = headset.commands()[1:3]
                assert correction.imu.config.correction.gyro == m()["Xyz"](x=mean[0], y=mean[1], z=mean[2])
                assert not correction.imu.HasField("enable")
                assert output.imu.config.gyro_type == 2 and output.imu.enable.value
                assert headset.received[2].time - stopped >= 0.5 - SLACK
            await client.disconnect_tcp()

    run(main())


def test_mag_calibration_tables(mod):
    async def main():
        async with sim.SimulatedHeadset() as headset:
            client = await connected(mod, headset)
            # 49 samples: too few, nothing sent.
            await collect_mag(client, headset, [(1.0, 1.0, 1.0)] * 49)
            assert await client.stop_imu_mag_calibration() is None
            assert len(headset.commands()) == 1
            # 50 samples with x from -30 to 10 and a NaN: the midpoint ignores the NaN.
            headset.received.clear()
            xs = np.linspace(-30.0, 10.0, 50)
            samples = [(float(x), 5.0, -float(x)) for x in xs]
            samples[7] = (math.nan, 5.0, 30.0)
            await collect_mag(client, headset, samples)
            offset = await client.stop_imu_mag_calibration()
            assert offset == (-10.0, 5.0, 10.0)
            await headset.wait_until(lambda: len(headset.received) >= 3)
            raw, correction, output = headset.commands()
            assert raw.imu.config.mag_type == 1 and raw.imu.enable.value
            assert correction.imu.config.correction.mag_hard_iron == m()["Xyz"](x=-10.0, y=5.0, z=10.0)
            assert output.imu.config.mag_type == 2
            await client.disconnect_tcp()

    run(main())


def test_pop_and_advanced_soft_iron(mod):
    async def main():
        async with sim.SimulatedHeadset() as headset:
            client = await connected(mod, headset)
            samples = [(float(i), -float(i), 0.5) for i in range(120)]
            await collect_mag(client, headset, samples)
            popped = client.pop_imu_mag_calibration_raw_samples()
            assert popped == samples
            assert client.get_imu_mag_calibration_sample_count() == 0
            # Collection is off: later samples are not kept.
            await stream_imu(headset, samples[:5], "mag")
            await asyncio.sleep(0.2)
            assert client.get_imu_mag_calibration_sample_count() == 0
            headset.received.clear()
            assert await client.set_imu_mag_calibration_advanced(1, 2, 3, 1, 0, 0, 0, 1, 0, 0, 0, 1) == ()
            await headset.wait_until(lambda: len(headset.received) >= 2)
            soft, output = headset.commands()
            xyz = m()["Xyz"]
            expected = m()["ImuCalibrationConfig"](
                mag_hard_iron=xyz(x=1, y=2, z=3), mag_soft_iron_a=xyz(x=1), mag_soft_iron_b=xyz(y=1),
                mag_soft_iron_c=xyz(z=1))
            assert soft.imu.config.correction == expected
            assert soft.imu.config.correction.HasField("mag_soft_iron_b")
            assert not soft.imu.config.correction.HasField("acc")
            assert output.imu.config.mag_type == 2 and output.imu.enable.value
            assert output.msg_id == soft.msg_id + 1
            await client.disconnect_tcp()

    run(main())


def test_calibration_without_a_loop_keeps_the_stores(mod):
    client = mod.OrviaClient("127.0.0.1", 9)

    async def collect():
        async with sim.SimulatedHeadset() as headset:
            c = await connected(mod, headset)
            await c.start_imu_gyro_calibration()
            await stream_imu(headset, [(1.0, 2.0, 3.0)] * 70, "gyro")
            await until(lambda: c.get_imu_calibration_sample_count() == 70)
            await c.disconnect_tcp()

    run(collect())
    with pytest.raises(RuntimeError):
        client.stop_imu_gyro_calibration()
    assert client.get_imu_calibration_sample_count() == 70  # nothing lost
    with pytest.raises(RuntimeError):
        client.start_imu_mag_calibration()
    assert client.get_imu_mag_calibration_sample_count() == 0

    async def stop():
        return await client.stop_imu_gyro_calibration()

    # The store is intact; the stop now fails only for the missing connection.
    with pytest.raises(RuntimeError, match="^Failed to send gyro calibration correction: No active connection$"):
        run(stop())
    assert client.get_imu_calibration_sample_count() == 0


# ---- end to end ----------------------------------------------------------------------------------


@pytest.mark.parametrize("rate_name,hz", [("SR_250Hz", 250), ("SR_2000Hz", 2000)])
def test_every_sample_sent_reaches_the_eeg_callable_once_in_order(mod, rate_name, hz):
    async def main():
        batches = Collector()
        mod.set_eeg_data_callback(batches)
        async with sim.SimulatedHeadset(seed=3) as headset:
            headset.record_eeg = True
            client = mod.OrviaClient("127.0.0.1", headset.port)
            parser = mod.MessageParser("dev", mod.MsgType.Orvia)
            await client.start_stream(parser, fs=getattr(mod.EegSampleRate, rate_name))
            # A loaded machine slows the headset down: stream until it has sent 2.5 s of samples.
            await until(lambda: len(headset.eeg_log) >= hz * 2.5, timeout=LIMIT)
            await client.stop_eeg_stream()
            await headset.wait_until(lambda: not headset.state.eeg_enabled, timeout=LIMIT)
            # Nothing is sent after the stop: wait for every whole batch of it to reach the callable.
            await until(lambda: sum(b["rows"] for b in batches.snapshot()) > len(headset.eeg_log) - 250)
            await client.disconnect_tcp()
            sent = list(headset.eeg_log)
        rows_seq = np.concatenate([np.asarray(b["sequence_numbers"], dtype=np.int64) for b in batches.snapshot()])
        values = np.concatenate([np.asarray(b["channels"], dtype=np.float32).reshape(b["rows"], b["cols"])
                                 for b in batches.snapshot()])
        assert len(sent) >= hz * 2.5
        # Only whole batches of 250 are delivered; everything before the last partial batch is.
        assert len(sent) - 250 < len(rows_seq) <= len(sent)
        sent_seq = np.array([seq for seq, _, _ in sent[: len(rows_seq)]])
        assert np.array_equal(rows_seq, sent_seq)
        assert np.array_equal(rows_seq, np.arange(len(rows_seq)))
        expected = np.stack([device_frames.microvolts(block, gain) for _, block, gain in sent[: len(rows_seq)]])
        assert np.array_equal(values, expected)

    run(main(), limit=3 * LIMIT)


# ---- disconnects from inside the callables --------------------------------------------------------

# Each callable that a connection's data reaches: its setter, the call that makes the headset
# send such data, and which of its calls disconnects (the first one that carries device data).
CALLABLES = {
    "impedance": ("set_imp_data_callback",
                  lambda mod, c, _: c.start_leadoff_check(True, mod.LeadOffFreq.Ac31p2hz, mod.LeadOffCurrent.Cur6nA),
                  lambda *args: True),
    "message": ("set_msg_resp_callback", lambda mod, c, _: c.get_device_info(), lambda *args: True),
    "eeg": ("set_eeg_data_callback", lambda mod, c, _: c.start_eeg_stream(), lambda *args: True),
    "dfu state": ("set_dfu_state_py_callback", lambda mod, c, path: mod.tcp_start_dfu(c, path),
                  lambda state, *_: state == "Transferring"),
    "dfu progress": ("set_dfu_progress_py_callback", lambda mod, c, path: mod.tcp_start_dfu(c, path),
                     lambda pct, uploaded, total: uploaded > 0),
}


def disconnect_from_callable(client, how, loop):
    async def disconnect():
        return await client.disconnect_tcp()

    if how == "blocking":
        return client.disconnect_tcp_blocking()
    if how == "the caller's loop":
        return asyncio.run_coroutine_threadsafe(disconnect(), loop).result(LIMIT)
    return asyncio.run(disconnect())  # a loop of the callable's own


async def streams_again(mod, client, headset):
    """The client connects anew and EEG arrives over the new connection."""
    batches = Collector()
    mod.set_eeg_data_callback(batches)
    accepted = headset.accepted
    await client.start_stream(mod.MessageParser("again", mod.MsgType.Orvia))
    assert headset.accepted == accepted + 1
    await until(lambda: batches.snapshot())
    await client.disconnect_tcp()


@pytest.fixture()
def ota_image(tmp_path):
    path = tmp_path / "image.ota"
    path.write_bytes(bytes(range(256)) * 200)
    return str(path)


@pytest.mark.parametrize("how", ["blocking", "the caller's loop", "a loop of its own"])
@pytest.mark.parametrize("name", list(CALLABLES))
def test_a_callable_may_disconnect_its_client_which_then_streams_again(mod, ota_image, name, how):
    setter, start, disconnects = CALLABLES[name]
    base = mod.mcu_dfu_running()
    mod.set_dfu_inactivity_timeout_ms(3000)  # an update cut off by the disconnect ends soon

    async def main():
        loop = asyncio.get_running_loop()
        outcome = []

        def callable_(*args):
            if outcome or not disconnects(*args):
                return
            outcome.append("disconnecting")
            try:
                outcome.append(("returned", disconnect_from_callable(client, how, loop)))
            except BaseException as error:  # noqa: BLE001  (reported by the test)
                outcome.append(("raised", error))

        getattr(mod, setter)(callable_)
        mod.set_cfg(250, 100, 10)
        async with sim.SimulatedHeadset() as headset:
            client = await connected(mod, headset)
            await start(mod, client, ota_image)
            await until(lambda: len(outcome) == 2)
            assert outcome[1] == ("returned", None if how == "blocking" else ())
            await headset.wait_until(lambda: not headset.connections, timeout=LIMIT)
            getattr(mod, setter)(None)
            await streams_again(mod, client, headset)

    try:
        run(main())
    finally:
        mod.set_dfu_inactivity_timeout_ms(30_000)
    deadline = time.monotonic() + LIMIT
    while mod.mcu_dfu_running() != base and time.monotonic() < deadline:
        time.sleep(0.01)
    assert mod.mcu_dfu_running() == base


def test_a_disconnect_returns_while_the_impedance_callable_still_runs(mod):
    """The impedance callable runs on the task that parses the connection's bytes: a disconnect
    neither waits for it nor keeps the client from connecting again meanwhile."""
    inside, release = threading.Event(), threading.Event()

    def slow(chip, values):
        inside.set()
        release.wait(LIMIT)

    async def main():
        mod.set_imp_data_callback(slow)
        mod.set_cfg(250, 100, 10)
        async with sim.SimulatedHeadset() as headset:
            client = await connected(mod, headset)
            await client.start_leadoff_check(True, mod.LeadOffFreq.Ac31p2hz, mod.LeadOffCurrent.Cur6nA)
            await until(inside.is_set)
            try:
                # Each step is reached only while the callable still waits for `release`.
                await client.disconnect_tcp()
                await headset.wait_until(lambda: not headset.connections, timeout=LIMIT)
                await client.start_data_stream(mod.MessageParser("again", mod.MsgType.Orvia))
                sent = await client.get_device_info()
                await headset.wait_until(lambda: any(c.msg_id == sent for c in headset.commands()),
                                         timeout=LIMIT)
            finally:
                release.set()
            await client.disconnect_tcp()

    run(main())
