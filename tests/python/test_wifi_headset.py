"""The simulated headset on its own: frames, answers, streaming rates and scripted faults, seen
by a plain asyncio client that speaks the protocol with the headset's own codec."""

import asyncio
import time

import numpy as np
import pytest

import simulated_headset as sim


def run(coro, limit=60):
    return asyncio.run(asyncio.wait_for(coro, limit))


class Client:
    """A bare protocol client: writes AppMain frames, collects MainApp messages."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.frames = sim.FrameReader()
        self.inbox = []

    @classmethod
    async def open(cls, headset, host="127.0.0.1"):
        return cls(*await asyncio.open_connection(host, headset.port))

    async def command(self, **fields):
        msg = sim.messages()["AppMain"](**fields)
        self.writer.write(sim.build_frame(msg.SerializeToString(), sim.APP, sim.MCU))
        await self.writer.drain()

    async def pump(self, seconds):
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            try:
                data = await asyncio.wait_for(self.reader.read(65536), left)
            except asyncio.TimeoutError:
                break
            if not data:
                break
            for f in self.frames.feed(data):
                self.inbox.append(sim.messages()["MainApp"].FromString(f.payload))

    async def answer(self, msg_id, limit=5):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            for m in self.inbox:
                if m.msg_id == msg_id:
                    return m
            await self.pump(0.05)
        raise AssertionError(f"no answer to {msg_id}")

    async def pump_to_end(self):
        """Takes in everything until the headset closes the connection."""
        while data := await self.reader.read(65536):
            for f in self.frames.feed(data):
                self.inbox.append(sim.messages()["MainApp"].FromString(f.payload))

    def close(self):
        self.writer.close()


class DeviceClock:
    """The headset's clock, moved on by the test only: a stream paced by it owes the same samples
    however late a loaded machine lets the headset run."""

    def __init__(self):
        self.now = 1000.0
        self.reads = 0

    def monotonic(self):
        self.reads += 1
        return self.now

    async def advance(self, seconds):
        """Moves the clock on, then waits until the stream loop has read it twice: the first
        read sends what became due, the second comes once that send has been written."""
        self.now += seconds
        seen = self.reads
        while self.reads < seen + 2:
            await asyncio.sleep(0.001)


def test_frame_codec_round_trip_and_resynchronisation():
    a = sim.build_frame(b"\x08\x05")
    b = sim.build_frame(b"", sim.APP, sim.MCU)
    broken = bytearray(sim.build_frame(b"\x08\x07"))
    broken[-1] ^= 1
    reader = sim.FrameReader()
    got = []
    for piece in (b"junk" + a[:5], a[5:] + bytes(broken) + b[:1], b[1:]):
        got += reader.feed(piece)
    assert [(f.source, f.destination, f.payload) for f in got] == [(0, 2, b"\x08\x05"), (2, 0, b"")]
    assert reader.bad_frames == 1
    assert sim.crc16_modbus(b"123456789") == 0x4B37


def test_queries_are_answered_with_the_same_msg_id():
    async def main():
        m = sim.messages()
        async with sim.SimulatedHeadset() as headset:
            client = await Client.open(headset)
            await client.command(msg_id=7, device_info_req=m["BoolValue"](value=True))
            await client.command(msg_id=8, hw_info_req=m["BoolValue"](value=True))
            await client.command(msg_id=9, eeg=m["EegAcqRequest"](config_req=m["BoolValue"](value=True)))
            await client.command(msg_id=10, imu=m["ImuAcqRequest"](config_req=m["BoolValue"](value=True)))
            info = await client.answer(7)
            assert info.device_info.sn == headset.state.sn
            assert (await client.answer(8)).hw_info.bat_level == headset.state.battery
            assert (await client.answer(9)).eeg.config.freq == headset.state.eeg_freq
            assert (await client.answer(10)).imu.config.freq == headset.state.imu_freq
            assert [c.msg_id for c in headset.commands()] == [7, 8, 9, 10]
            times = [r.time for r in headset.received]
            assert times == sorted(times)
            client.close()

    run(main())


@pytest.mark.parametrize("sr,rate", [(1, 250), (2, 500), (3, 1000), (4, 2000)])
def test_eeg_streams_at_the_configured_rate_with_a_running_counter(sr, rate, monkeypatch):
    clock = DeviceClock()
    monkeypatch.setattr(sim, "time", clock)

    async def main():
        m = sim.messages()
        async with sim.SimulatedHeadset() as headset:
            client = await Client.open(headset)
            await client.command(msg_id=1, eeg=m["EegAcqRequest"](config=m["EegConfig"](freq=sr, gain=4, source=1)))
            await client.command(msg_id=2, eeg=m["EegAcqRequest"](enable=m["BoolValue"](value=True), mode=1))
            await client.answer(2)
            client.inbox.clear()
            # One second of the headset's own clock, in steps; then everything it sent is read.
            reading = asyncio.ensure_future(client.pump_to_end())
            start = clock.now
            for _ in range(8):
                await clock.advance(0.125)
            elapsed = clock.now - start
            headset.close_connections()
            await reading
            samples = []
            for msg in client.inbox:
                if msg.eeg.HasField("data"):
                    for i in range(1, 11):
                        s = getattr(msg.eeg.data, f"sample_{i}")
                        if s.data:
                            samples.append(s)
            counters = [s.timestamp for s in samples]
            assert counters == list(range(counters[0], counters[0] + len(counters)))
            # Rate: within a generous band (the loop is paced by the clock, not asserted tightly).
            assert 0.5 * rate * elapsed < len(samples) < 1.5 * rate * elapsed + 20
            codes = sim.decode_block(samples[0].data)
            assert len(samples[0].data) == 108 and codes.shape == (32,)
            client.close()

    run(main())


@pytest.mark.parametrize("sr,rate", [(1, 50), (2, 100)])
def test_imu_streams_while_enabled(sr, rate):
    async def main():
        m = sim.messages()
        async with sim.SimulatedHeadset() as headset:
            client = await Client.open(headset)
            await client.command(msg_id=1, imu=m["ImuAcqRequest"](config=m["ImuConfig"](freq=sr, acc_type=1, gyro_type=2, mag_type=1)))
            await client.command(msg_id=2, imu=m["ImuAcqRequest"](enable=m["BoolValue"](value=True)))
            await client.answer(2)
            client.inbox.clear()
            start = time.monotonic()
            await client.pump(1.0)
            elapsed = time.monotonic() - start
            data = [x.imu.data for x in client.inbox if x.imu.HasField("data")]
            assert 0.5 * rate * elapsed < len(data) < 1.5 * rate * elapsed + 5
            assert [d.timestamp for d in data] == list(range(data[0].timestamp, data[0].timestamp + len(data)))
            assert data[0].gyro.type == 2 and abs(data[0].accel.cord_z - 1.0) < 0.2
            await client.command(msg_id=3, imu=m["ImuAcqRequest"](enable=m["BoolValue"](value=False)))
            await client.answer(3)
            client.inbox.clear()
            await client.pump(0.3)
            assert not [x for x in client.inbox if x.imu.HasField("data")]
            client.close()

    run(main())


def test_lead_off_mode_streams_the_chosen_chip_with_its_excitation():
    async def main():
        m = sim.messages()
        async with sim.SimulatedHeadset() as headset:
            client = await Client.open(headset)
            # As the SDK switches chips: disable, then lead-off configuration, enable and mode.
            await client.command(msg_id=1, eeg=m["EegAcqRequest"](enable=m["BoolValue"](value=False)))
            await client.command(msg_id=2, eeg=m["EegAcqRequest"](
                lead_off=m["EegLeadOffConfig"](chip=3, ac_freq=3, current=1, gain=1),
                enable=m["BoolValue"](value=True), mode=2))
            answer = await client.answer(2)
            assert answer.eeg.lead_off.chip == 3
            await client.pump(1.0)
            data = [x.eeg.data for x in client.inbox if x.eeg.HasField("data")]
            assert data and all(d.lead_off_chip == 3 for d in data)
            blocks = np.array([sim.decode_block(getattr(d, f"sample_{i}").data) for d in data for i in range(1, 11)
                               if getattr(d, f"sample_{i}").data], dtype=float)
            # The chip's eight channels carry the 31.2 Hz excitation on top of the EEG.
            spread = blocks.std(axis=0)
            assert spread[16:24].min() > 3 * spread[:16].max()
            client.close()

    run(main())


def test_scripted_faults_close_silence_drops_and_garbage():
    async def main():
        m = sim.messages()
        async with sim.SimulatedHeadset() as headset:
            client = await Client.open(headset)
            query = dict(hw_info_req=m["BoolValue"](value=True))
            headset.go_silent()
            await client.command(msg_id=1, **query)
            await client.pump(0.3)
            assert client.inbox == [] and [c.msg_id for c in headset.commands()] == [1]
            headset.go_silent(False)
            headset.cut_frames = True
            await headset.send_garbage(50)
            await client.command(msg_id=2, **query)
            assert (await client.answer(2)).hw_info.bat_level == headset.state.battery
            headset.cut_frames = False
            headset.drop_bytes(3)
            await client.command(msg_id=3, **query)
            await client.command(msg_id=4, **query)
            await client.answer(4)
            assert 3 not in [x.msg_id for x in client.inbox]
            headset.close_connections()
            await client.pump(1.0)
            assert client.reader.at_eof()
            client.close()

    run(main())


def test_runs_as_a_program(tmp_path):
    import subprocess
    import sys

    proc = subprocess.Popen([sys.executable, str(sim.ROOT / "tools" / "simulated_headset.py"), "--port", "0"],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        port = int(line.split("port ")[1].split()[0])

        async def main():
            m = sim.messages()
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            client = Client(reader, writer)
            await client.command(msg_id=11, device_info_req=m["BoolValue"](value=True))
            assert (await client.answer(11)).device_info.model
            client.close()

        run(main())
    finally:
        proc.terminate()
        proc.wait(10)


def test_a_registered_handler_answers_and_follows_up():
    async def main():
        m = sim.messages()

        def ota(conn, request, reply):
            reply.ota_resp.CopyFrom(m["OtaConfigResp"](state=1, offset=0))

            async def pull():
                await conn.reply(m["MainApp"](msg_id=0, ota_resp=m["OtaConfigResp"](state=1, offset=4096)))

            return pull()

        saved = dict(sim.HANDLERS)
        sim.register_handler("ota_cfg", ota)
        try:
            async with sim.SimulatedHeadset() as headset:
                client = await Client.open(headset)
                await client.command(msg_id=5, ota_cfg=m["OtaConfig"](cmd=1, file_size=8192))
                first = await client.answer(5)
                assert first.ota_resp.state == 1
                await client.answer(0)
                assert [x.ota_resp.offset for x in client.inbox] == [0, 4096]
                client.close()
        finally:
            sim.HANDLERS.clear()
            sim.HANDLERS.update(saved)

    run(main())


def test_cut_frames_of_concurrent_writers_never_interleave():
    async def main():
        m = sim.messages()
        async with sim.SimulatedHeadset() as headset:
            headset.cut_frames = True
            client = await Client.open(headset)
            await client.command(msg_id=1, eeg=m["EegAcqRequest"](
                config=m["EegConfig"](freq=3, gain=4, source=1), enable=m["BoolValue"](value=True), mode=1))
            for i in range(2, 12):
                await client.command(msg_id=i, hw_info_req=m["BoolValue"](value=True))
                await client.pump(0.03)
            await client.pump(0.3)
            # Every query is answered, however long a loaded machine takes.
            for i in range(2, 12):
                await client.answer(i, limit=30)
            assert client.frames.bad_frames == 0
            assert {x.msg_id for x in client.inbox if x.HasField("hw_info")} == set(range(2, 12))
            counters = [getattr(x.eeg.data, f"sample_{k}").timestamp for x in client.inbox
                        if x.eeg.HasField("data") for k in range(1, 11) if getattr(x.eeg.data, f"sample_{k}").data]
            assert counters == list(range(len(counters))) and len(counters) > 100
            client.close()

    run(main())
