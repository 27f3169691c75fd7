"""The data paths end to end: device frames built by an independent encoder (device_frames.py)
are fed through MessageParser.receive_data in random chunkings, and what reaches the EEG, IMU,
impedance and message callables and the polled buffers is compared with independent references.
"""

import json
import logging
import random
import struct
import time

import numpy as np
import pytest
from google.protobuf import json_format

import collecting
import device_frames as dev

EEG_KEYS = ["sequence_numbers", "lsl_timestamps", "channels", "rows", "cols", "stats"]


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()


@pytest.fixture()
def mod(testing):
    """The test-only module (the product's functions plus hooks) with the data paths reset."""
    for setter in ("set_eeg_data_callback", "set_imu_data_callback", "set_imp_data_callback",
                   "set_msg_resp_callback"):
        getattr(testing, setter)(None)
    testing.reset_data_paths()
    yield testing
    for setter in ("set_eeg_data_callback", "set_imu_data_callback", "set_imp_data_callback",
                   "set_msg_resp_callback"):
        getattr(testing, setter)(None)
    testing.reset_data_paths()


class Collector(collecting.Collector):
    def wait(self, count, timeout=10.0):
        assert wait_until(lambda: len(self.snapshot()) >= count, timeout), (len(self.snapshot()), count)
        return self.snapshot()


def eeg_stream(rng, first, count, per_message=10, skip=()):
    """Frames of `count` samples from counter `first` on (counters in `skip` left out), and the
    (counter, block, stat) list."""
    samples = []
    seq = first
    while len(samples) < count:
        if seq & 0xFFFFFFFF not in skip:
            samples.append((seq & 0xFFFFFFFF, dev.random_block(rng), rng.randrange(1 << 32)))
        seq += 1
    data = b"".join(
        dev.mcu_frame(dev.eeg_message(samples[i : i + per_message]))
        for i in range(0, len(samples), per_message)
    )
    return data, samples


def rows_of(batches):
    seqs, stamps, values, stats = [], [], [], []
    for b in batches:
        assert list(b.keys()) == EEG_KEYS
        assert b["rows"] == len(b["sequence_numbers"]) == len(b["lsl_timestamps"]) == len(b["stats"])
        assert b["cols"] == 32 and len(b["channels"]) == 32 * b["rows"]
        seqs += b["sequence_numbers"]
        stamps += b["lsl_timestamps"]
        values += b["channels"]
        stats += b["stats"]
    return seqs, stamps, np.array(values, dtype=np.float64).reshape(-1, 32), stats


@pytest.mark.parametrize(
    "sr, gain, batch, count",
    # 250 Hz at gain 6, 2000 Hz at gain 24, 500 Hz at gain 8
    [(1, 4, 250, 1000), (4, 7, 500, 4000), (2, 5, 500, 1000)],
)
def test_eeg_batches_match_reference_conversion(mod, sr, gain, batch, count):
    rng = random.Random(sr * 1000 + gain)
    eeg = Collector()
    mod.set_cfg(batch, 100, 250)
    mod.set_eeg_data_callback(eeg)
    parser = mod.MessageParser("dev-eeg", mod.MsgType.Orvia)
    dev.feed(parser, dev.mcu_frame(dev.eeg_config_message(sr, gain)), rng)
    data, samples = eeg_stream(rng, 7, count)
    dev.feed(parser, data, rng, max_chunk=1500)
    batches = eeg.wait(count // batch)
    seqs, stamps, values, stats = rows_of(batches)
    assert all(b["rows"] == batch for b in batches)
    assert seqs == [s for s, _, _ in samples]
    assert stats == [st for _, _, st in samples]
    expected = np.array([dev.microvolts(block, gain) for _, block, _ in samples], dtype=np.float32)
    np.testing.assert_array_equal(values.astype(np.float32), expected)
    assert values.dtype == np.float64 and np.array_equal(values, expected.astype(np.float64))
    # One clock reading per message of ten samples, never decreasing.
    assert all(stamps[i] == stamps[i - i % 10] for i in range(len(stamps)))
    assert stamps == sorted(stamps)


@pytest.mark.parametrize("jump", [2, 3, 4])
def test_gap_rows_fill_short_counter_jumps(mod, jump):
    rng = random.Random(jump)
    eeg = Collector()
    mod.set_cfg(10, 100, 250)
    mod.set_eeg_data_callback(eeg)
    parser = mod.MessageParser("dev-gap", mod.MsgType.Orvia)
    first, first_samples = eeg_stream(rng, 1000 - 9, 10)
    second, second_samples = eeg_stream(rng, 1000 + jump, 10)
    dev.feed(parser, first + second, rng)
    a, b = eeg.wait(2)
    assert b["rows"] == 10 + jump - 1
    assert b["sequence_numbers"][: jump] == list(range(1001, 1000 + jump + 1))
    last_values = a["channels"][-32:]
    for k in range(jump - 1):
        assert b["channels"][32 * k : 32 * (k + 1)] == last_values
        assert b["stats"][k] == 0
        assert b["lsl_timestamps"][k] == b["lsl_timestamps"][jump - 1]


def test_gap_rows_across_the_counter_wrap(mod):
    rng = random.Random(5)
    eeg = Collector()
    mod.set_cfg(10, 100, 250)
    mod.set_eeg_data_callback(eeg)
    parser = mod.MessageParser("dev-wrap", mod.MsgType.Orvia)
    data, _ = eeg_stream(rng, (1 << 32) - 10, 20, skip={0})
    dev.feed(parser, data, rng)
    a, b = eeg.wait(2)
    assert a["sequence_numbers"][-1] == (1 << 32) - 1
    assert b["sequence_numbers"][:2] == [0, 1]
    assert b["rows"] == 11


def test_message_callable_gets_answers_and_reports_only(mod):
    rng = random.Random(9)
    m = dev.messages()
    got = Collector()
    mod.set_msg_resp_callback(got)
    mod.set_cfg(250, 100, 250)
    answers = [
        dev.main_app(msg_id=5),
        dev.main_app(msg_id=6, err=2),
        dev.main_app(device_info=m["DeviceInfo"](model="O-32", sn="SN1", hw_version="1.2")),
        dev.main_app(hw_info=m["HardwareInfo"](bat_level=87)),
        dev.eeg_config_message(2, 5),
        dev.main_app(imu=m["ImuAcqResponse"](config=m["ImuConfig"](freq=1))),
    ]
    samples = [dev.eeg_message([(1, dev.random_block(rng), 0)]), dev.imu_message(3, accel=(1, 2, 3))]
    stream = []
    for i, answer in enumerate(answers):
        stream.append(answer)
        stream.append(samples[i % 2])
    parser = mod.MessageParser("dev-msg", mod.MsgType.Orvia)
    dev.feed(parser, b"".join(dev.mcu_frame(x) for x in stream), rng)
    items = got.wait(len(answers))
    time.sleep(0.1)
    assert len(got.snapshot()) == len(answers)
    for (device_id, text), answer in zip(items, answers):
        assert device_id == "dev-msg"
        assert json.loads(text) == {"Mcu2App": json_format.MessageToDict(answer)}


def test_imu_rows_of_every_shape_in_batches(mod):
    rng = random.Random(3)
    imu = Collector()
    mod.set_cfg(250, 4, 250)
    mod.set_imu_data_callback(imu)
    shapes = [(None, None, None), ((1.5, 2.5, 3.5), None, None), ((1, 2, 3), None, (7, 8, 9)),
              ((1, 2, 3), (4, 5, 6), (7, 8, 9))]
    sent = []
    for i in range(8):
        accel, gyro, mag = shapes[i % 4]
        values = [tuple(v + 0.1 * i for v in x) if x else None for x in (accel, gyro, mag)]
        sent.append((16777217 + i if i == 5 else i, values))
    parser = mod.MessageParser("dev-imu", mod.MsgType.Orvia)
    dev.feed(parser, b"".join(dev.mcu_frame(dev.imu_message(t, *v)) for t, v in sent), rng)
    batches = imu.wait(2)
    rows = batches[0] + batches[1]
    assert [len(r) for r in rows] == [1, 4, 7, 10] * 2
    for row, (t, values) in zip(rows, sent):
        expected = [np.float32(t)] + [np.float32(c) for v in values if v for c in v]
        assert row == [float(x) for x in expected]


def test_impedance_for_each_chip_while_polling(mod):
    rng = random.Random(4)
    imp = Collector()
    mod.set_imp_data_callback(imp)
    mod.begin_leadoff_check(True, 3, 1)
    mod.install_recording_switch_callback()
    parser = mod.MessageParser("dev-imp", mod.MsgType.Orvia)
    amplitude_codes = 20000  # a 31 Hz sine of about 1.8 mV peak at gain 1
    seq = 0
    for chip in (1, 2, 3, 4, 1):
        frames = []
        for _ in range(25):
            samples = []
            for _ in range(10):
                code = int(amplitude_codes * np.sin(2 * np.pi * 31 * seq / 250))
                samples.append((seq, dev.block_from_codes([code] * 32), 0))
                seq += 1
            frames.append(dev.mcu_frame(dev.eeg_message(samples, lead_off_chip=chip)))
        dev.feed(parser, b"".join(frames), rng, max_chunk=400)
        assert len(imp.snapshot()) == [1, 2, 3, 4, 1].index(chip) + 1 or chip == 1
    results = imp.snapshot()
    assert [chip for chip, _ in results] == [1, 2, 3, 4, 1]
    assert wait_until(lambda: len(mod.switch_calls()) == 5)
    assert mod.switch_calls() == [[2, 3, 1], [3, 3, 1], [4, 3, 1], [1, 3, 1], [2, 3, 1]]
    # After chip k, channels of chips 1..k hold values; the others are still 0.
    for k, (chip, values) in enumerate(results[:4]):
        assert len(values) == 32
        assert all(v != 0.0 for v in values[: 8 * (k + 1)])
        assert all(v == 0.0 for v in values[8 * (k + 1):])
    # rms of a sine of amplitude A microvolts is about A / sqrt(2): impedance about A / 6 - 10.
    scale_gain1 = (9.0 * 5.960464477539063e-08) * 1e6
    expected = amplitude_codes * scale_gain1 / np.sqrt(2) * np.sqrt(2) / 0.006 / 1000 - 10
    for value in results[3][1]:
        assert value == pytest.approx(expected, rel=0.3)


def test_polled_buffers_and_sizes(mod):
    rng = random.Random(6)
    parser = mod.MessageParser("dev-poll", mod.MsgType.Orvia)
    data, samples = eeg_stream(rng, 16777217, 5, per_message=5)
    dev.feed(parser, data, rng)
    assert len(mod.get_eeg_buffer(0, False)) == 5
    assert len(mod.get_eeg_buffer(9, False)) == 5
    rows = mod.get_eeg_buffer(2, True)
    assert [r[0] for r in rows] == [16777216.0, 16777218.0]
    assert np.array_equal(np.array(rows[1][1:], dtype=np.float32), dev.microvolts(samples[1][1], 0))
    assert len(mod.get_eeg_buffer(0, False)) == 3

    for t in range(5):
        dev.feed(parser, dev.mcu_frame(dev.imu_message(t, accel=(t, t, t))), rng)
    assert mod.get_imu_buffer(0, False) == []
    assert [r[0] for r in mod.get_imu_buffer(2, False)] == [3.0, 4.0]
    assert [r[0] for r in mod.get_imu_buffer(9, False)] == [0.0, 1.0, 2.0]
    assert mod.get_imu_buffer(9, False) == []

    with pytest.raises(RuntimeError, match="eeg_buffer_len must be at least 1"):
        mod.set_cfg(0, 10, 10)
    with pytest.raises(RuntimeError, match="imp_win_len must be at least 1"):
        mod.set_cfg(10, 10, 0)
    with pytest.raises(OverflowError):
        mod.set_cfg(-1, 10, 10)
    with pytest.raises(TypeError):
        mod.get_eeg_buffer(1.0, False)
    with pytest.raises(TypeError):
        mod.parse_eeg_data(bytes(108), 4)
    assert mod.parse_eeg_data(list(bytes(107)), mod.EegSignalGain(4)) == []
    block = dev.random_block(rng)
    assert np.array_equal(np.array(mod.parse_eeg_data(block, mod.EegSignalGain(7)), dtype=np.float32),
                          dev.microvolts(block, 7))
    # Nothing changed by the refused calls: batches still take 250 samples.
    eeg = Collector()
    mod.set_eeg_data_callback(eeg)
    mod.clear_eeg_buffer()
    data, _ = eeg_stream(rng, 0, 250)
    dev.feed(parser, data, rng, max_chunk=5000)
    assert eeg.wait(1)[0]["rows"] == 250


def test_receive_data_arguments(mod):
    parser = mod.MessageParser("dev", mod.MsgType.Orvia)
    with pytest.raises(TypeError):
        mod.MessageParser("dev", 11)
    with pytest.raises(TypeError):
        parser.receive_data("abc")
    with pytest.raises(OverflowError):
        parser.receive_data([1, 2, 300])
    assert parser.receive_data(bytearray(b"\x00")) is None
    assert parser.receive_data(b"") is None


def test_receive_data_decodes_every_completed_frame_before_it_returns(mod, caplog):
    rng = random.Random(8)
    blocks = [dev.random_block(rng) for _ in range(3)]
    frames = [dev.mcu_frame(dev.eeg_message([(i, blocks[i], 0)])) for i in range(3)]
    parser = mod.MessageParser(device_id="dev-parse", msg_type=mod.MsgType.Orvia)

    def waiting():
        return [int(row[0]) for row in mod.get_eeg_buffer(0, False)]

    # A frame in two pieces, with an empty call between them that changes nothing.
    assert parser.receive_data(frames[0][:20]) is None
    assert waiting() == []
    with caplog.at_level(logging.ERROR, logger="orvia_sdk.proto.msg_parser"):
        assert parser.receive_data(data=b"") is None
    assert [r.getMessage() for r in caplog.records] == ["Data should not be empty"]
    parser.receive_data(bytearray(frames[0][20:]))
    assert waiting() == [0]
    # Two frames in one call, as a list of ints: both decoded in that call, in order.
    parser.receive_data(list(frames[1] + frames[2]))
    assert waiting() == [0, 1, 2]
    rows = mod.get_eeg_buffer(0, True)
    assert np.array_equal(np.array([r[1:] for r in rows], dtype=np.float32),
                          np.array([dev.microvolts(b, 0) for b in blocks]))
    with pytest.raises(TypeError, match="device_id"):
        mod.MessageParser(7, mod.MsgType.Orvia)
    with pytest.raises(TypeError, match="msg_type"):
        mod.MessageParser("dev", msg_type=11)


def test_receive_data_from_a_callable_inside_the_call_is_a_borrow_error(mod):
    # The impedance callable runs inside receive_data, on the feeding thread.
    parser = mod.MessageParser("dev-reentrant", mod.MsgType.Orvia)
    other = mod.MessageParser("dev-other", mod.MsgType.Orvia)
    seen = []

    def on_imp(chip, values):
        try:
            parser.receive_data(b"\x00")
        except RuntimeError as e:
            seen.append(("same", str(e)))
        other.receive_data(b"\x00")
        seen.append(("other", chip))

    mod.set_cfg(250, 100, 10)
    mod.set_imp_data_callback(on_imp)
    rng = random.Random(10)
    frame = dev.mcu_frame(dev.eeg_message([(i, dev.random_block(rng), 0) for i in range(10)],
                                          lead_off_chip=1))
    parser.receive_data(frame)
    assert [kind for kind, _ in seen] == ["same", "other"]
    assert "borrowed" in seen[0][1] and seen[1][1] == 1
