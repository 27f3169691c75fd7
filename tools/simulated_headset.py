"""A simulated headset on TCP: speaks the device's framed protobuf protocol, independently of the
SDK's C++ code (its own frame codec and CRC-16/MODBUS, google.protobuf classes compiled from
tests/proto/orvia.proto).

It listens on 127.0.0.1 (and on [::1] at the same port when it can), records every frame it
receives with its arrival time, and acts on each `AppMain` command like a device: queries are
answered with a `MainApp` carrying the request's `msg_id`; EEG is streamed at the configured rate
(a 10 Hz alpha sine plus noise per channel, a running sample counter, status words), IMU at 50 or
100 Hz while enabled, lead-off data while lead-off mode is on (the lead-off current through the
electrode impedances `impedance_ohms`, sampled at the lead-off gain), and firmware updates are
answered (`simulated_ota`, scripted through `simulated_ota.ota_script(headset)`).

Driving it (methods of `SimulatedHeadset`): `close_connections()`, `go_silent()`,
`drop_bytes(n)`, `cut_frames = True`, `garbage_every = p`, `send_garbage(n)`, `send_raw(data)`,
`send_message(m)`; `announce_mdns()` announces it by multicast DNS (python-zeroconf).

Commands are dispatched through `HANDLERS`, one handler per `AppMain` field; another module adds
one with `register_handler`. From the command line:

    python tools/simulated_headset.py --port 7000 [--host ADDR] [--seed N] [--mdns] [--sn SN]
"""

from __future__ import annotations

import argparse
import asyncio
import ipaddress
import math
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from functools import lru_cache
from pathlib import Path
from typing import Callable

import numpy as np
from google.protobuf.message import DecodeError

import simulated_ota

ROOT = Path(__file__).resolve().parents[1]
PROTO_DIR = ROOT / "tests" / "proto"

# ---- frames ----------------------------------------------------------------------------------

MCU, BLE, APP = 0, 1, 2
MDNS_SERVICE_TYPE = "_veldran-eeg._tcp.local."  # the type the SDK browses for
PREFIX = b"VLDR\x02\x0b"  # magic, header version 2, project id 11
HEADER_LENGTH = 11  # prefix, payload length (u16 LE), source, destination, reserved byte
CRC_LENGTH = 2
MAX_PAYLOAD = 0xFFFF


@lru_cache(maxsize=None)
def messages() -> dict:
    """The message classes of orvia.proto, by name (compiled with protoc at first use)."""
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

    protoc = shutil.which("protoc")
    if protoc is None:
        raise RuntimeError("protoc is missing (Debian package protobuf-compiler)")
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "orvia.pb"
        subprocess.run(
            [protoc, f"-I{PROTO_DIR}", f"--descriptor_set_out={out}", str(PROTO_DIR / "orvia.proto")],
            check=True,
        )
        files = descriptor_pb2.FileDescriptorSet.FromString(out.read_bytes())
    pool = descriptor_pool.DescriptorPool()
    for file in files.file:
        pool.Add(file)
    package = pool.FindFileByName("orvia.proto")
    return {name: message_factory.GetMessageClass(desc) for name, desc in package.message_types_by_name.items()}


def crc16_modbus(data: bytes) -> int:
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def build_frame(payload: bytes, source: int = MCU, destination: int = APP) -> bytes:
    if len(payload) > MAX_PAYLOAD:
        raise ValueError("payload too long for one frame")
    body = PREFIX + struct.pack("<H", len(payload)) + bytes([source, destination, 0]) + payload
    return body + struct.pack("<H", crc16_modbus(body))


@dataclass
class Frame:
    source: int
    destination: int
    payload: bytes
    raw: bytes


class FrameReader:
    """Cuts frames out of a byte stream; skips garbage and frames whose CRC fails."""

    def __init__(self) -> None:
        self.buffer = bytearray()
        self.bad_frames = 0

    def feed(self, data: bytes) -> list[Frame]:
        self.buffer += data
        frames = []
        while True:
            start = self.buffer.find(PREFIX)
            if start < 0:
                # Keep a tail that may be the start of a prefix.
                keep = len(PREFIX) - 1
                del self.buffer[: max(0, len(self.buffer) - keep)]
                return frames
            del self.buffer[:start]
            if len(self.buffer) < HEADER_LENGTH:
                return frames
            (length,) = struct.unpack_from("<H", self.buffer, len(PREFIX))
            total = HEADER_LENGTH + length + CRC_LENGTH
            if len(self.buffer) < total:
                return frames
            raw = bytes(self.buffer[:total])
            (crc,) = struct.unpack_from("<H", raw, total - CRC_LENGTH)
            if crc != crc16_modbus(raw[:-CRC_LENGTH]):
                self.bad_frames += 1
                del self.buffer[: len(PREFIX)]
                continue
            del self.buffer[:total]
            frames.append(Frame(raw[8], raw[9], raw[HEADER_LENGTH:-CRC_LENGTH], raw))


# ---- signals ---------------------------------------------------------------------------------

EEG_RATES = {0: 250, 1: 250, 2: 500, 3: 1000, 4: 2000}  # EegSr -> Hz
IMU_RATES = {0: 50, 1: 50, 2: 100}  # ImuSr -> Hz
GAINS = {0: 6, 1: 1, 2: 2, 3: 4, 4: 6, 5: 8, 6: 12, 7: 24}  # EegGain -> gain
LEAD_OFF_FREQ_HZ = {0: 31.2, 1: 0.0, 2: 7.8, 3: 31.2, 4: 62.5}  # LeadOffAcFreq -> Hz
LEAD_OFF_CURRENT_A = {0: 6e-9, 1: 6e-9, 2: 24e-9, 3: 6e-6, 4: 24e-6}  # LeadOffCur -> A
CHANNELS = 32
STATUS_GROUPS = (0, 9, 18, 27)  # one 24-bit status word per chip, then its eight channels
CHANNEL_GROUPS = tuple(g for g in range(36) if g not in STATUS_GROUPS)
STATUS_WORD = 0xC00000
SAMPLES_PER_MESSAGE = 10


def microvolts_per_code(gain_index: int) -> float:
    return (9.0 / GAINS.get(gain_index, 6)) * 5.960464477539063e-08 * 1e6


def eeg_blocks(first: int, count: int, rate: int, gain_index: int, rng: np.random.Generator,
               extra: Callable[[np.ndarray], np.ndarray] | None = None) -> list[bytes]:
    """`count` 108-byte sample blocks from sample number `first` on: per channel a 10 Hz alpha
    sine (amplitude and phase by channel) plus white noise, as 24-bit big-endian codes."""
    t = (first + np.arange(count)) / rate
    channel = np.arange(CHANNELS)
    amplitude = 10.0 + channel * 0.5  # microvolts
    phase = channel * (2 * math.pi / CHANNELS)
    uv = amplitude * np.sin(2 * math.pi * 10.0 * t[:, None] + phase) + rng.normal(0.0, 2.0, (count, CHANNELS))
    if extra is not None:
        uv = uv + extra(t)
    codes = np.clip(np.round(uv / microvolts_per_code(gain_index)), -(1 << 23), (1 << 23) - 1).astype(np.int64)
    words = np.zeros((count, 36), dtype=np.int64)
    words[:, list(STATUS_GROUPS)] = STATUS_WORD
    words[:, list(CHANNEL_GROUPS)] = codes & 0xFFFFFF
    raw = np.empty((count, 36, 3), dtype=np.uint8)
    raw[:, :, 0] = (words >> 16) & 0xFF
    raw[:, :, 1] = (words >> 8) & 0xFF
    raw[:, :, 2] = words & 0xFF
    return [row.tobytes() for row in raw.reshape(count, 108)]


def decode_block(block: bytes) -> np.ndarray:
    """The 32 signed 24-bit codes of one block (for tests)."""
    raw = np.frombuffer(block, dtype=np.uint8).reshape(36, 3)[list(CHANNEL_GROUPS)].astype(np.int32)
    codes = (raw[:, 0] << 16) | (raw[:, 1] << 8) | raw[:, 2]
    return np.where(codes >= 1 << 23, codes - (1 << 24), codes)


# ---- device state and command handlers -------------------------------------------------------


@dataclass
class Received:
    """One frame that reached the headset."""

    time: float  # time.monotonic() at arrival
    frame: Frame
    message: object | None  # the decoded AppMain, or None for another module pair


@dataclass
class DeviceState:
    eeg_freq: int = 1  # EegSr
    eeg_gain: int = 4  # EegGain
    eeg_source: int = 1  # EegSource
    eeg_enabled: bool = False
    eeg_mode: int = 1  # EegMode
    lead_off: dict = field(default_factory=lambda: {"chip": 1, "ac_freq": 3, "current": 1, "freq": 0, "gain": 1})
    imu_freq: int = 1  # ImuSr
    imu_enabled: bool = False
    imu_types: tuple = (1, 1, 1)  # acc, gyro, mag ImuDataType
    battery: int = 87
    model: str = "OrviaHeadset-32"
    sn: str = "SIM00000001"
    mac: bytes = b"\x02\x00\x00\x00\x00\x01"
    hw_version: str = "1.0"
    fw_version: str = "1.2.3"

    @property
    def eeg_rate(self) -> int:
        return EEG_RATES.get(self.eeg_freq, 250)

    @property
    def imu_rate(self) -> int:
        return IMU_RATES.get(self.imu_freq, 50)

    @property
    def lead_off_on(self) -> bool:
        return self.eeg_enabled and self.eeg_mode == 2


# A handler takes (connection, the AppMain's sub-message or wrapper, the reply MainApp) and fills
# the reply, which is sent after every handler of the command ran (unless a handler set
# `connection.suppress_reply`). A handler may return a coroutine: it is awaited after the reply
# went out, for work that goes on (further messages through `connection.reply`).
Handler = Callable[["Connection", object, object], object]
HANDLERS: dict[str, Handler] = {}


def register_handler(field_name: str, handler: Handler) -> None:
    """Dispatches the `AppMain` field `field_name` to `handler` (replaces an earlier one)."""
    HANDLERS[field_name] = handler


def handles(field_name: str):
    def register(handler: Handler) -> Handler:
        register_handler(field_name, handler)
        return handler

    return register


@handles("eeg")
def handle_eeg(conn: "Connection", request, reply) -> None:
    m = messages()
    state = conn.headset.state
    response = m["EegAcqResponse"]()
    if request.HasField("config"):
        state.eeg_freq, state.eeg_gain, state.eeg_source = request.config.freq, request.config.gain, request.config.source
        conn.restart_clocks()  # a new rate counts from now
    if request.HasField("lead_off"):
        lo = request.lead_off
        state.lead_off = {"chip": lo.chip, "ac_freq": lo.ac_freq, "current": lo.current, "freq": lo.freq, "gain": lo.gain}
    if request.mode:
        state.eeg_mode = request.mode
    if request.HasField("config") or (request.HasField("config_req") and request.config_req.value):
        response.config.CopyFrom(m["EegConfig"](freq=state.eeg_freq, gain=state.eeg_gain, source=state.eeg_source))
    if request.HasField("lead_off") or (request.HasField("lead_off_req") and request.lead_off_req.value):
        response.lead_off.CopyFrom(m["EegLeadOffConfig"](**state.lead_off))
    if request.HasField("mode_req") and request.mode_req.value:
        response.mode = state.eeg_mode
    if request.HasField("enable"):
        conn.set_eeg_enabled(request.enable.value)
    reply.eeg.CopyFrom(response)


@handles("imu")
def handle_imu(conn: "Connection", request, reply) -> None:
    m = messages()
    state = conn.headset.state
    if request.HasField("config"):
        cfg = request.config
        state.imu_freq = cfg.freq or state.imu_freq
        conn.restart_clocks()
        state.imu_types = (cfg.acc_type, cfg.gyro_type, cfg.mag_type)
    if request.HasField("config") or (request.HasField("config_req") and request.config_req.value):
        reply.imu.config.CopyFrom(
            m["ImuConfig"](freq=state.imu_freq, acc_type=state.imu_types[0],
                           gyro_type=state.imu_types[1], mag_type=state.imu_types[2])
        )
    if request.HasField("enable"):
        conn.set_imu_enabled(request.enable.value)
        reply.imu.SetInParent()


@handles("device_info_req")
def handle_device_info(conn: "Connection", request, reply) -> None:
    if request.value:
        s = conn.headset.state
        reply.device_info.CopyFrom(
            messages()["DeviceInfo"](model=s.model, sn=s.sn, mac=s.mac, hw_version=s.hw_version, fw_version=s.fw_version)
        )


@handles("hw_info_req")
def handle_hw_info(conn: "Connection", request, reply) -> None:
    if request.value:
        reply.hw_info.CopyFrom(messages()["HardwareInfo"](bat_level=conn.headset.state.battery))


register_handler("ota_cfg", simulated_ota.handle_ota)


# ---- connections -----------------------------------------------------------------------------


class Connection:
    """One client: reads and dispatches its commands, streams while enabled, writes through the
    headset's scripted faults."""

    def __init__(self, headset: "SimulatedHeadset", reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self.headset = headset
        self.reader = reader
        self.writer = writer
        self.frames = FrameReader()
        self.rng = np.random.default_rng(headset.seed)
        self.eeg_sent = 0  # samples sent since the device was powered (the running counter)
        self.eeg_started: float | None = None
        self.eeg_base = 0
        self.imu_sent = 0
        self.imu_started: float | None = None
        self.imu_base = 0
        self.closed = asyncio.Event()
        self.write_lock = asyncio.Lock()
        self.suppress_reply = False
        self.inbound = bytearray()  # every byte read from the client, in order
        headset.inbound.append(self.inbound)

    # -- streaming state
    def set_eeg_enabled(self, on: bool) -> None:
        state = self.headset.state
        if on and not state.eeg_enabled:
            self.eeg_started, self.eeg_base = time.monotonic(), self.eeg_sent
        state.eeg_enabled = on

    def set_imu_enabled(self, on: bool) -> None:
        state = self.headset.state
        if on and not state.imu_enabled:
            self.imu_started, self.imu_base = time.monotonic(), self.imu_sent
        state.imu_enabled = on

    def restart_clocks(self) -> None:
        """Paces the running streams from now on (after a change of rate)."""
        now = time.monotonic()
        if self.eeg_started is not None:
            self.eeg_started, self.eeg_base = now, self.eeg_sent
        if self.imu_started is not None:
            self.imu_started, self.imu_base = now, self.imu_sent

    # -- output
    async def send(self, data: bytes) -> None:
        """Writes `data` as the headset's faults allow; a connection the client has closed takes
        nothing more."""
        try:
            async with self.write_lock:  # pieces of two writers never interleave
                await self._send(data)
        except (ConnectionError, OSError):
            self.writer.close()

    async def _send(self, data: bytes) -> None:
        h = self.headset
        if h.silent or self.writer.is_closing():
            return
        if h.drop_pending:
            dropped = min(h.drop_pending, len(data))
            h.drop_pending -= dropped
            data = data[dropped:]
        if h.garbage_every and random.random() < h.garbage_every:
            data = bytes(random.randrange(256) for _ in range(random.randint(1, 40))) + data
        if h.cut_frames and len(data) > 1:
            at = 0
            while at < len(data):
                size = random.randint(1, min(13, len(data) - at))
                self.writer.write(data[at : at + size])
                await self.writer.drain()
                at += size
            return
        self.writer.write(data)
        await self.writer.drain()

    async def reply(self, message) -> None:
        await self.send(build_frame(message.SerializeToString()))

    # -- input
    async def dispatch(self, frame: Frame) -> None:
        m = messages()
        message = None
        if frame.source == APP and frame.destination == MCU:
            try:
                message = m["AppMain"].FromString(frame.payload)
            except DecodeError:  # a frame whose payload does not decode is only recorded
                message = None
        self.headset.received.append(Received(time.monotonic(), frame, message))
        self.headset.changed.set()
        if message is None:
            return
        reply = m["MainApp"](msg_id=message.msg_id)
        self.suppress_reply = False
        follow_ups = []
        for field_descriptor, value in message.ListFields():
            handler = HANDLERS.get(field_descriptor.name)
            if handler is not None:
                follow_up = handler(self, value, reply)
                if asyncio.iscoroutine(follow_up):
                    follow_ups.append(follow_up)
        if not self.suppress_reply:
            await self.reply(reply)
        for follow_up in follow_ups:
            await follow_up

    async def read_loop(self) -> None:
        while True:
            limit = self.headset.stop_reading_after
            if limit is not None and len(self.inbound) >= limit:
                break
            data = await self.reader.read(65536 if limit is None else limit - len(self.inbound))
            if not data:
                return
            self.inbound += data
            for frame in self.frames.feed(data):
                await self.dispatch(frame)
        # Deaf from here on, as a device whose firmware stopped reading: the socket's buffers fill
        # and the client's writes stall, while the streams go on until the connection closes.
        self.writer.transport.pause_reading()
        await self.writer.wait_closed()

    async def stream_loop(self) -> None:
        m = messages()
        period = 0.004
        while True:
            await asyncio.sleep(period)
            state = self.headset.state
            now = time.monotonic()
            if state.eeg_enabled and self.eeg_started is not None:
                due = self.eeg_base + int((now - self.eeg_started) * state.eeg_rate) - self.eeg_sent
                # A headset sends whole messages of ten samples, never a part of one.
                due -= due % SAMPLES_PER_MESSAGE
                if due > 0:
                    await self.send(self.eeg_frames(due))
            if state.imu_enabled and self.imu_started is not None:
                due = self.imu_base + int((now - self.imu_started) * state.imu_rate) - self.imu_sent
                out = bytearray()
                for _ in range(max(0, due)):
                    out += self.imu_frame(m)
                if out:
                    await self.send(bytes(out))

    def eeg_frames(self, count: int) -> bytes:
        """Frames carrying the next `count` EEG (or lead-off) samples, ten to a message."""
        m = messages()
        state = self.headset.state
        extra = None
        chip = 0
        gain = state.eeg_gain
        if state.lead_off_on:
            chip = state.lead_off["chip"] or 1
            extra = self.lead_off_signal(chip)
            # Lead-off samples are taken at the lead-off configuration's gain, not the stream's.
            gain = state.lead_off["gain"]
        blocks = eeg_blocks(self.eeg_sent, count, state.eeg_rate, gain, self.rng, extra)
        out = bytearray()
        for at in range(0, count, SAMPLES_PER_MESSAGE):
            data = m["EegData"](lead_off_chip=chip, freq=state.eeg_freq, gain=gain)
            for i, block in enumerate(blocks[at : at + SAMPLES_PER_MESSAGE]):
                sample = m["EegSample"](timestamp=(self.eeg_sent + at + i) & 0xFFFFFFFF, data=block, stat=STATUS_WORD)
                getattr(data, f"sample_{i + 1}").CopyFrom(sample)
            out += build_frame(m["MainApp"](eeg=m["EegAcqResponse"](data=data)).SerializeToString())
        if self.headset.record_eeg:
            self.headset.eeg_log.extend(
                ((self.eeg_sent + i) & 0xFFFFFFFF, block, gain) for i, block in enumerate(blocks))
        self.eeg_sent += count
        return bytes(out)

    def lead_off_signal(self, chip: int):
        """The excitation seen on the chip's eight channels: current times a per-channel impedance."""
        state = self.headset.state
        freq = LEAD_OFF_FREQ_HZ.get(state.lead_off["ac_freq"], 31.2)
        current = LEAD_OFF_CURRENT_A.get(state.lead_off["current"], 6e-9)
        impedance = self.headset.impedance_ohms  # 32 values
        mask = np.zeros(CHANNELS)
        mask[(chip - 1) * 8 : chip * 8] = 1.0

        def extra(t: np.ndarray) -> np.ndarray:
            amplitude_uv = current * impedance * 1e6 * mask
            return amplitude_uv * np.sin(2 * math.pi * freq * t[:, None])

        return extra

    def imu_frame(self, m) -> bytes:
        state = self.headset.state
        n = self.imu_sent
        wobble = math.sin(2 * math.pi * 0.5 * n / state.imu_rate)
        rnd = self.rng.normal(0.0, 0.01, 9)
        values = {
            "accel": (0.02 * wobble + rnd[0], rnd[1], 1.0 + rnd[2]),
            "gyro": (0.5 + rnd[3], -0.3 + rnd[4], 0.1 + rnd[5]),
            "mag": (30.0 + 5 * wobble + rnd[6], -10.0 + rnd[7], 40.0 + rnd[8]),
        }
        data = m["ImuData"](timestamp=n & 0xFFFFFFFF, freq=state.imu_freq)
        for name, kind in zip(("accel", "gyro", "mag"), state.imu_types):
            x, y, z = values[name]
            getattr(data, name).CopyFrom(m["ImuValue"](cord_x=x, cord_y=y, cord_z=z, type=kind or 1))
        self.imu_sent += 1
        return build_frame(m["MainApp"](imu=m["ImuAcqResponse"](data=data)).SerializeToString())

    async def run(self) -> None:
        streamer = asyncio.create_task(self.stream_loop())
        try:
            await self.read_loop()
        except (ConnectionError, OSError):
            pass
        finally:
            streamer.cancel()
            try:
                await streamer
            except (asyncio.CancelledError, ConnectionError, OSError):
                pass
            self.headset.state.eeg_enabled = False
            self.headset.state.imu_enabled = False
            self.writer.close()
            self.closed.set()


class SimulatedHeadset:
    """The headset's TCP server. Use `async with SimulatedHeadset() as headset:` (or `start` and
    `stop`); `headset.port` is the port it listens on."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0, *, seed: int = 0, also_ipv6: bool = True):
        self.host = host
        self.requested_port = port
        self.seed = seed
        self.also_ipv6 = also_ipv6
        self.state = DeviceState()
        self.impedance_ohms = np.linspace(5e3, 40e3, CHANNELS)
        self.received: list[Received] = []
        # Every byte read, one buffer per connection in the order they were accepted.
        self.inbound: list[bytearray] = []
        # With `record_eeg` set, every EEG sample sent: (sample counter, 108-byte block, EegGain).
        self.record_eeg = False
        self.eeg_log: list[tuple[int, bytes, int]] = []
        self.changed = asyncio.Event()
        self.connections: list[Connection] = []
        self.accepted = 0
        self.servers: list[asyncio.base_events.Server] = []
        # Scripted faults.
        self.silent = False
        self.drop_pending = 0
        self.cut_frames = False
        self.garbage_every = 0.0
        self.stop_reading_after: int | None = None  # bytes each connection is read for, then none
        self._tasks: set[asyncio.Task] = set()
        self._mdns: tuple | None = None  # (AsyncZeroconf, ServiceInfo) while announced

    @property
    def port(self) -> int:
        return self.servers[0].sockets[0].getsockname()[1]

    @property
    def ipv6(self) -> bool:
        return len(self.servers) > 1

    async def start(self) -> "SimulatedHeadset":
        self.servers.append(await asyncio.start_server(self._serve, self.host, self.requested_port))
        if self.also_ipv6 and self.host == "127.0.0.1" and socket.has_ipv6:
            try:
                self.servers.append(await asyncio.start_server(self._serve, "::1", self.port))
            except OSError:
                pass  # no IPv6 loopback here, or the port is taken there
        return self

    async def announce_mdns(self, instance: str | None = None) -> str:
        """Announces the headset by multicast DNS (python-zeroconf, on every multicast interface)
        as a service of `MDNS_SERVICE_TYPE` at the address and port it listens on, with the TXT
        keys "sn" and "model" of `state`; `stop()` unregisters it (goodbye). Returns the service's
        full name."""
        from zeroconf import ServiceInfo
        from zeroconf.asyncio import AsyncZeroconf

        address = ipaddress.ip_address(self.host)
        if address.is_unspecified:
            raise ValueError("announce a concrete address, not " + self.host)
        instance = instance or f"Simulated headset {self.state.sn}"
        host_label = "".join(c if c.isalnum() else "-" for c in self.state.sn.lower())
        info = ServiceInfo(MDNS_SERVICE_TYPE, f"{instance}.{MDNS_SERVICE_TYPE}",
                           addresses=[address.packed], port=self.port,
                           properties={"sn": self.state.sn, "model": self.state.model},
                           server=f"simulated-headset-{host_label}.local.")
        zc = AsyncZeroconf()
        await zc.async_register_service(info)
        self._mdns = (zc, info)
        return info.name

    async def stop(self) -> None:
        if self._mdns is not None:
            zc, info = self._mdns
            self._mdns = None
            await (await zc.async_unregister_service(info))  # returns once the goodbyes are out
            await zc.async_close()
        for server in self.servers:
            server.close()
        self.close_connections()
        # A closed connection ends its own task; cancel only what does not end by itself.
        if self._tasks:
            _, pending = await asyncio.wait(set(self._tasks), timeout=5)
            for task in pending:
                task.cancel()
            await asyncio.gather(*pending, return_exceptions=True)
        for server in self.servers:
            await server.wait_closed()

    async def __aenter__(self) -> "SimulatedHeadset":
        return await self.start()

    async def __aexit__(self, *exc) -> None:
        await self.stop()

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        conn = Connection(self, reader, writer)
        self.connections.append(conn)
        self.accepted += 1
        self.changed.set()
        task = asyncio.current_task()
        self._tasks.add(task)
        try:
            await conn.run()
        finally:
            self._tasks.discard(task)
            self.connections.remove(conn)
            self.changed.set()

    # -- what the headset saw
    def commands(self) -> list:
        """The decoded `AppMain` commands received so far, in order."""
        return [r.message for r in self.received if r.message is not None]

    async def wait_until(self, predicate: Callable[[], bool], timeout: float = 10.0) -> None:
        """Waits until `predicate()` holds (checked whenever a frame or connection arrives)."""
        deadline = time.monotonic() + timeout
        while not predicate():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("condition not reached in time")
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), min(remaining, 0.05))
            except asyncio.TimeoutError:
                pass

    # -- scripted behaviour
    def close_connections(self) -> None:
        """Closes every open connection now."""
        for conn in list(self.connections):
            conn.writer.close()

    def go_silent(self, silent: bool = True) -> None:
        """Stops (or resumes) writing anything; connections stay open."""
        self.silent = silent

    def drop_bytes(self, count: int) -> None:
        """The next `count` bytes that would be written are lost."""
        self.drop_pending += count

    async def send_raw(self, data: bytes) -> None:
        """Writes `data` unchanged to every connection (garbage, half frames, anything)."""
        for conn in list(self.connections):
            try:
                async with conn.write_lock:
                    conn.writer.write(data)
                    await conn.writer.drain()
            except (ConnectionError, OSError):
                conn.writer.close()

    async def send_garbage(self, count: int = 64) -> None:
        await self.send_raw(bytes(random.randrange(256) for _ in range(count)))

    async def send_message(self, message) -> None:
        """Frames a `MainApp` (or any message) and writes it through the faults."""
        for conn in list(self.connections):
            await conn.reply(message)


async def _main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description="Simulated headset on TCP")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: any free one)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the EEG noise")
    parser.add_argument("--mdns", action="store_true",
                        help=f"announce the headset by multicast DNS ({MDNS_SERVICE_TYPE})")
    parser.add_argument("--sn", default=DeviceState.sn, help="serial number (device info, mDNS TXT)")
    parser.add_argument("--ota-end", choices=simulated_ota.AFTER_REBOOTING, default="rebooted",
                        help="what follows REBOOTING in a firmware update")
    parser.add_argument("--impedance-kohm", type=float, metavar="KOHM",
                        help="every electrode's impedance in kilo-ohms, as lead-off data shows it "
                             "(default: 5 to 40 across the 32 channels)")
    parser.add_argument("--stop-reading-after", type=int, metavar="BYTES",
                        help="read only the first BYTES bytes of each connection, then nothing more "
                             "(streams go on): a client's writes stall, as to a headset whose "
                             "firmware stopped reading")
    args = parser.parse_args(argv)
    if args.impedance_kohm is not None and not 0 <= args.impedance_kohm < math.inf:
        parser.error("--impedance-kohm must be a finite number >= 0")
    if args.stop_reading_after is not None and args.stop_reading_after < 0:
        parser.error("--stop-reading-after must be >= 0")
    headset = SimulatedHeadset(args.host, args.port, seed=args.seed)
    headset.state.sn = args.sn
    if args.impedance_kohm is not None:
        headset.impedance_ohms = np.full(CHANNELS, args.impedance_kohm * 1e3)
    headset.stop_reading_after = args.stop_reading_after
    simulated_ota.ota_script(headset).after_rebooting = args.ota_end
    await headset.start()
    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(signum, stop.set)
    try:
        print(f"simulated headset listening on {args.host} port {headset.port}"
              + (" and [::1]" if headset.ipv6 else ""), flush=True)
        if args.mdns:
            name = await headset.announce_mdns()
            print(f"announced by mDNS as {name}", flush=True)
        await stop.wait()
    finally:
        await headset.stop()


def main() -> None:
    try:
        asyncio.run(_main(sys.argv[1:]))
    except KeyboardInterrupt:  # before the signal handlers are in place
        pass


if __name__ == "__main__":
    main()
