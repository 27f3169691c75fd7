"""A test-side device: builds the frames a headset sends, independently of the C++ code.

Messages, frames and the CRC-16/MODBUS come from the simulated headset (tools/), which compiles
tests/proto/orvia.proto for google.protobuf. Sample blocks are converted to microvolts with numpy,
as the reference for the SDK's conversion.
"""

import random
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT / "tools") not in sys.path:
    sys.path.insert(0, str(ROOT / "tools"))

# The simulated headset's message classes, CRC and framing: one independent codec for both.
from simulated_headset import APP, BLE, MCU, crc16_modbus, messages  # noqa: E402,F401
from simulated_headset import build_frame as frame  # noqa: E402,F401


def main_app(**fields):
    return messages()["MainApp"](**fields)


def mcu_frame(message) -> bytes:
    return frame(message.SerializeToString(), MCU, APP)


def chunked(data: bytes, rng: random.Random, max_chunk=97):
    """Splits `data` at random places (chunks of 1 to max_chunk bytes)."""
    at = 0
    while at < len(data):
        size = rng.randint(1, max_chunk)
        yield data[at : at + size]
        at += size


def feed(parser, data: bytes, rng: random.Random, max_chunk=97):
    for piece in chunked(data, rng, max_chunk):
        parser.receive_data(piece)


# ---- EEG sample blocks ---------------------------------------------------------------------------

GAINS = {0: 6, 1: 1, 2: 2, 3: 4, 4: 6, 5: 8, 6: 12, 7: 24}
STATUS_GROUPS = [0, 9, 18, 27]
CHANNEL_GROUPS = [g for g in range(36) if g not in STATUS_GROUPS]


def random_block(rng: random.Random) -> bytes:
    return bytes(rng.randrange(256) for _ in range(108))


def block_from_codes(codes) -> bytes:
    """A 108-byte block whose 32 channels hold the given 24-bit codes (status words random-free 0)."""
    out = bytearray(108)
    for code, group in zip(codes, CHANNEL_GROUPS):
        out[3 * group : 3 * group + 3] = (int(code) & 0xFFFFFF).to_bytes(3, "big")
    return bytes(out)


def microvolts(block: bytes, gain_index: int) -> np.ndarray:
    """The reference conversion: 32 float32 microvolt values of one block."""
    raw = np.frombuffer(block, dtype=np.uint8).reshape(36, 3)[CHANNEL_GROUPS].astype(np.int32)
    codes = (raw[:, 0] << 16) | (raw[:, 1] << 8) | raw[:, 2]
    codes = np.where(codes >= 1 << 23, codes - (1 << 24), codes)
    scale = ((9.0 / GAINS.get(gain_index, 6)) * 5.960464477539063e-08) * 1000000.0
    return (codes.astype(np.float64) * scale).astype(np.float32)


def eeg_message(samples, lead_off_chip=0, freq=0):
    """A MainApp carrying EegData with `samples`: (counter, block, stat) tuples, at most ten."""
    m = messages()
    data = m["EegData"](lead_off_chip=lead_off_chip, freq=freq)
    for i, (seq, block, stat) in enumerate(samples):
        getattr(data, f"sample_{i + 1}").CopyFrom(m["EegSample"](timestamp=seq, data=block, stat=stat))
    return main_app(eeg=m["EegAcqResponse"](data=data))


def eeg_config_message(freq, gain, source=1):
    m = messages()
    return main_app(eeg=m["EegAcqResponse"](config=m["EegConfig"](freq=freq, gain=gain, source=source)))


def imu_message(timestamp, accel=None, gyro=None, mag=None):
    m = messages()
    data = m["ImuData"](timestamp=timestamp)
    for name, value in (("accel", accel), ("gyro", gyro), ("mag", mag)):
        if value is not None:
            getattr(data, name).CopyFrom(m["ImuValue"](cord_x=value[0], cord_y=value[1], cord_z=value[2], type=1))
    return main_app(imu=m["ImuAcqResponse"](data=data))


def eeg_and_imu_stream(seed, count, status_from=None) -> bytes:
    """Frames of an EEG configuration, then `count` EEG messages of ten samples, each followed by
    an IMU reading; the status word is 1 from message `status_from` on (0 throughout without)."""
    rng = random.Random(seed)
    parts = [mcu_frame(eeg_config_message(1, 4))]
    for m in range(count):
        status = int(status_from is not None and m >= status_from)
        samples = [(m * 10 + i, random_block(rng), status) for i in range(10)]
        parts.append(mcu_frame(eeg_message(samples)))
        parts.append(mcu_frame(imu_message(m, accel=(1.0, 2.0, 3.0), gyro=(4.0, 5.0, 6.0))))
    return b"".join(parts)
