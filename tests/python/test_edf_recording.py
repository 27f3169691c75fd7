"""EDF recording from Python: device frames built by an independent encoder (device_frames.py)
are fed through MessageParser.receive_data while a recording runs, and the files are read back by
three independent EDF+ readers (pyedflib, edfio, MNE). Samples are checked against scipy's
Butterworth high-pass on the reference microvolt values, clamped to the physical range and
converted to digital values, within one digital step.
"""

import asyncio
import concurrent.futures
import contextlib
import datetime
import json
import logging
import math
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import scipy.signal

import device_frames as dev
import simulated_headset as sim
from collecting import Collector, until

pyedflib = pytest.importorskip("pyedflib")
edfio = pytest.importorskip("edfio")
mne = pytest.importorskip("mne")

LABELS = [
    "EEG P8", "EEG P7", "EEG T8", "EEG T7", "EEG F8", "EEG F7", "EEG O2", "EEG O1",
    "EEG P4", "EEG P3", "EEG C4", "EEG C3", "EEG F4", "EEG F3", "EEG Fp2", "EEG Fp1",
    "EEG TP10", "EEG TP9", "EEG FT10", "EEG FT9", "EEG CP6", "EEG CP5", "EEG FC6", "EEG FC5",
    "EEG CP2", "EEG CP1", "EEG FC2", "EEG FC1", "EOG IO", "EEG Pz", "EEG Cz", "EEG Fz",
]
SAMPLE_RATE_CODES = {250: 1, 500: 2, 1000: 3, 2000: 4}
PATIENT = ("P001", "M", "01-JAN-1990", "TestPatient")
HEADER_BYTES = 8704
RECORD_BYTES_250 = 64 * 250 + 120


def stop_quietly(mod):
    try:
        mod.stop_edf_recording()
    except RuntimeError:
        pass


@pytest.fixture()
def mod(testing):
    stop_quietly(testing)
    testing.set_eeg_data_callback(None)
    testing.set_record_write_delay_ms(0)
    testing.reset_data_paths()
    yield testing
    stop_quietly(testing)
    testing.set_record_write_delay_ms(0)
    testing.reset_data_paths()


def scale(gain_index):
    return ((9.0 / dev.GAINS[gain_index]) * 5.960464477539063e-08) * 1000000.0


def device_samples(rng, fs, seconds, gain_index, first_seq=100):
    """(counter, block, stat) of a stream of 32 sines with noise, an offset and trigger segments."""
    n = int(seconds * fs)
    t = np.arange(n) / fs
    uv = np.empty((n, 32))
    for c in range(32):
        uv[:, c] = (400.0 + 50 * c) * np.sin(2 * np.pi * (1 + c % 7) * t + c) + 1500.0 - 100 * c
    uv += np.array([rng.gauss(0, 20) for _ in range(n * 32)]).reshape(n, 32)
    uv[:, 5] += 9000.0  # a channel pushed past the physical range at first
    codes = np.round(uv / scale(gain_index)).astype(np.int64)
    stats = np.zeros(n, dtype=np.int64)
    stats[int(0.5 * fs) : int(1.25 * fs)] = 5
    stats[int(1.25 * fs) : int(2.0 * fs)] = 0xFF
    stats[int(2.5 * fs) : int(2.5 * fs) + 3] = 0xFFFFFFFF
    return [(first_seq + i, dev.block_from_codes(codes[i]), int(stats[i])) for i in range(n)]


def frames_of(samples):
    return b"".join(dev.mcu_frame(dev.eeg_message(samples[i : i + 10]))
                    for i in range(0, len(samples), 10))


def expected_trigger_annotations(samples, fs):
    out, last = [], 0
    for i, (_, _, stat) in enumerate(samples):
        v = stat if stat < 1 << 31 else stat - (1 << 32)
        if v != last:
            out.append((i / fs, f"trigger_on:{v & 0xFFFFFFFF:#x}" if v else "trigger_off"))
            last = v
    return out


def reference_digital(samples, gain_index, fs, records):
    """scipy's second-order Butterworth high-pass at 0.16 Hz, clamped, then the EDF conversion."""
    uv = np.array([dev.microvolts(block, gain_index) for _, block, _ in samples]).astype(np.float64)
    b, a = scipy.signal.butter(2, 0.16, btype="highpass", fs=fs)
    y = np.clip(scipy.signal.lfilter(b, a, uv, axis=0), -5000.0, 5000.0)
    bv = 10000.0 / 65535.0
    digital = np.clip(np.round(y / bv - (5000.0 / bv - 32767)), -32768, 32767)
    return digital[: records * fs]


def record(mod, tmp_path, fs, gain_index, seconds, rng, annotations=(), patient=PATIENT):
    mod.set_eeg_sample_rate_hz(fs)
    parser = mod.MessageParser("dev-edf", mod.MsgType.Orvia)
    dev.feed(parser, dev.mcu_frame(dev.eeg_config_message(SAMPLE_RATE_CODES[fs], gain_index)), rng)
    path = mod.start_edf_recording(str(tmp_path), *patient)
    assert mod.is_edf_recording()
    for onset, duration, text in annotations:
        assert mod.add_edf_annotation(onset, duration, text) is None
    samples = device_samples(rng, fs, seconds, gain_index)
    dev.feed(parser, frames_of(samples), rng, max_chunk=4000)
    assert mod.stop_edf_recording() is None
    assert not mod.is_edf_recording()
    return path, samples


@pytest.mark.parametrize("fs, gain_index", [(250, 1), (2000, 7)])
def test_recorded_files_read_back_by_three_readers(mod, tmp_path, fs, gain_index):
    rng = random.Random(fs)
    user = [(0.25, None, "stimulus_onset"), (1.5, 2.5, "task_block"), (3.0, None, "Zoë ✓")]
    path, samples = record(mod, tmp_path, fs, gain_index, 4.6, rng, user)
    assert re.fullmatch(re.escape(str(tmp_path)) + r"/streaming_EEG_\d{8}_\d{6}\.edf", path)
    records = len(samples) // fs  # the last partial second is left out
    assert records == 4
    assert os.path.getsize(path) == 8704 + records * (64 * fs + 120)
    expected = sorted(
        [(t, None, text) for t, text in expected_trigger_annotations(samples[: records * fs], fs)]
        + list(user), key=lambda a: a[0])
    reference = reference_digital(samples, gain_index, fs, records)

    with pyedflib.EdfReader(path) as f:
        assert f.getSignalLabels() == LABELS
        assert all(f.getSampleFrequency(i) == fs for i in range(32))
        assert f.getFileDuration() == records
        assert f.getPhysicalDimension(0) == "uV" and f.getPrefilter(0) == "HP:0.16Hz"
        assert f.getPatientCode() == "P001" and f.getBirthdate() == "01 jan 1990"
        onsets, durations, texts = f.readAnnotations()
        got = sorted(zip(onsets, durations, texts), key=lambda a: a[0])
        assert [t for _, _, t in got] == [t for _, _, t in expected]
        np.testing.assert_allclose([o for o, _, _ in got], [o for o, _, _ in expected], atol=1e-7)
        for (_, d, _), (_, want, _) in zip(got, expected):
            assert d == pytest.approx(want if want is not None else -1)
        digital = np.stack([f.readSignal(i, digital=True) for i in range(32)], axis=1)
    assert digital.shape == reference.shape
    assert np.max(np.abs(digital - reference)) <= 1

    edf = edfio.read_edf(path)
    assert [s.label for s in edf.signals] == LABELS
    assert all(s.sampling_frequency == fs for s in edf.signals)
    assert edf.duration == records
    assert [a.text for a in sorted(edf.annotations, key=lambda a: a.onset)] == [
        t for _, _, t in expected]
    bv = 10000.0 / 65535.0
    physical = np.stack([s.data for s in edf.signals], axis=1)
    assert np.max(np.abs(physical - (reference + (5000.0 / bv - 32767)) * bv)) <= bv * 1.0001

    raw = mne.io.read_raw_edf(path, preload=True, verbose="error")
    assert raw.ch_names == LABELS
    assert raw.info["sfreq"] == fs
    assert raw.n_times == records * fs
    assert sorted(raw.annotations.description) == sorted(t for _, _, t in expected)
    np.testing.assert_allclose(sorted(raw.annotations.onset), [o for o, _, _ in expected],
                               atol=1e-6)
    volts = raw.get_data().T
    assert np.max(np.abs(volts * 1e6 - physical)) < 1e-6


def test_file_naming_and_default_directory(mod, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path = mod.start_edf_recording(None, *PATIENT)
    assert re.fullmatch(r"edf_recording/streaming_EEG_\d{8}_\d{6}\.edf", path)
    mod.stop_edf_recording()
    # Empty means the default directory too, and a name taken this second gets a suffix.
    stamp = path[len("edf_recording/streaming_EEG_"):-len(".edf")]
    again = mod.start_edf_recording("", *PATIENT)
    mod.stop_edf_recording()
    if again[len("edf_recording/streaming_EEG_"):].startswith(stamp):
        assert again == f"edf_recording/streaming_EEG_{stamp}_1.edf"
    assert os.path.exists(path) and os.path.exists(again)


def test_patient_field_keeps_its_subfields(mod, tmp_path):
    path = mod.start_edf_recording(str(tmp_path), "", "M", "01-JAN-1990", "John Smith Zoë")
    dev.feed(mod.MessageParser("d", mod.MsgType.Orvia),
             frames_of(device_samples(random.Random(1), 250, 1.2, 0)), random.Random(2))
    mod.stop_edf_recording()
    with open(path, "rb") as f:
        assert f.read(88)[8:].decode("ascii").rstrip() == "X M 01-JAN-1990 John_Smith_Zo_ X"
    with pyedflib.EdfReader(path) as f:
        assert f.getPatientCode() == ""
        assert f.getSex() in ("Male", "M")


def test_refusals_and_their_texts(mod, tmp_path):
    with pytest.raises(RuntimeError) as e:
        mod.stop_edf_recording()
    assert str(e.value) == "EDF recording is not running"
    with pytest.raises(RuntimeError) as e:
        mod.add_edf_annotation(5.5, None, "stimulus_onset")
    assert str(e.value) == "EDF recording is not active"
    with pytest.raises(TypeError, match="name"):
        mod.start_edf_recording(str(tmp_path), "P001", "M", "01-JAN-1990")

    mod.set_cfg(100, 100, 250)
    with pytest.raises(RuntimeError) as e:
        mod.start_edf_recording(str(tmp_path), *PATIENT)
    assert str(e.value) == (
        "Sample rate (250) must be a multiple of batch_size (100). Either change sample rate or "
        "call subscribe_eeg_data() with a compatible batch_size.")
    assert os.listdir(tmp_path) == []
    mod.set_cfg(250, 100, 250)

    mod.mark_edf_running_without_writer()
    with pytest.raises(RuntimeError) as e:
        mod.add_edf_annotation(1.0, None, "x")
    assert str(e.value) == "EDF writer not available"
    with pytest.raises(RuntimeError) as e:
        mod.stop_edf_recording()
    assert str(e.value) == "EDF recording is not running"
    assert not mod.is_edf_recording()

    path = mod.start_edf_recording(str(tmp_path), *PATIENT)
    with pytest.raises(RuntimeError) as e:
        mod.start_edf_recording(str(tmp_path), *PATIENT)
    assert str(e.value) == "EDF recording is already running"
    for args, text in [
        ((-1.0, None, "stimulus_onset"), "Annotation onset cannot be negative"),
        ((1.0, -2.0, "x"), "Annotation duration cannot be negative"),
        ((1.0, None, ""), "Annotation description cannot be empty"),
        ((1.0, None, "a" * 513), "Annotation description too long (max 512 characters)"),
    ]:
        with pytest.raises(RuntimeError) as e:
            mod.add_edf_annotation(*args)
        assert str(e.value) == "Invalid file format: " + text
    assert mod.add_edf_annotation(1, 2, "a" * 512) is None  # ints convert to floats
    with pytest.raises(TypeError):
        mod.add_edf_annotation("soon", None, "x")
    assert mod.stop_edf_recording() is None
    with pytest.raises(RuntimeError) as e:
        mod.stop_edf_recording()
    assert str(e.value) == "EDF recording is not running"
    # No record was written: the file is left empty (a header counting no record is a file
    # that pyedflib and MNE refuse).
    assert os.path.getsize(path) == 0


PATIENT_TEXTS = {
    "sex": 'argument \'sex\' must be "M", "F" or "X"',
    "birthdate": 'argument \'birthdate\' must be "X" or a date dd-MMM-yyyy with the month in '
                 'capitals and a year from 1800 to 3000, for example "01-JAN-1990"',
}


@pytest.mark.parametrize("sex, birthdate, named", [
    ("m", "01-JAN-1990", "sex"),
    ("male", "01-JAN-1990", "sex"),
    ("", "01-JAN-1990", "sex"),
    ("M", "01-jan-1990", "birthdate"),
    ("M", "1990-01-01", "birthdate"),
    ("M", "1-JAN-1990", "birthdate"),
    ("M", "01-JAN-90", "birthdate"),
    ("M", "32-JAN-1990", "birthdate"),
    ("M", "31-APR-1990", "birthdate"),
    ("M", "29-FEB-1900", "birthdate"),
    ("M", "01-JAN-1799", "birthdate"),
    ("M", "", "birthdate"),
])
def test_patient_fields_that_readers_refuse_raise_value_error_and_make_nothing(
        mod, tmp_path, sex, birthdate, named):
    out = tmp_path / "not_made"
    with pytest.raises(ValueError) as e:
        mod.start_edf_recording(str(out), "P001", sex, birthdate, "TestPatient")
    assert str(e.value) == PATIENT_TEXTS[named]
    assert not out.exists()
    assert not mod.is_edf_recording()


@pytest.mark.parametrize("patient", [
    ("P 001", "F", "29-FEB-2000", "Jane Q Doe"),
    ("P001", "X", "X", "TestPatient"),
    ("X", "M", "31-DEC-3000", "Doe"),
    ("P001", "M", "01-JAN-1800", "Smith"),
])
def test_accepted_patient_fields_give_files_every_reader_opens(mod, tmp_path, patient):
    code, sex, birthdate, name = patient
    path, _ = record(mod, tmp_path, 250, 1, 1.2, random.Random(3), patient=patient)
    born = None if birthdate == "X" else datetime.datetime.strptime(birthdate, "%d-%b-%Y").date()
    with pyedflib.EdfReader(path) as f:
        # Spaces travel as "_" inside a subfield, which pyedflib reads back as spaces; "X" is
        # unknown.
        assert f.getPatientCode() == ("" if code == "X" else code)
        assert f.getPatientName() == name
        assert f.getSex() == {"M": "Male", "F": "Female", "X": ""}[sex]
        assert f.getBirthdate() == ("" if born is None else born.strftime("%d %b %Y").lower())
    edf = edfio.read_edf(path)
    assert edf.patient.sex == sex
    if born is not None:
        assert edf.patient.birthdate == born
    raw = mne.io.read_raw_edf(path, verbose="error")
    assert raw.n_times == 250
    assert raw.info["subject_info"].get("birthday") == born


def annotations_read_back(path):
    """The annotations of a file as (onset, duration or None, text) by each of the three readers;
    MNE leaves out those outside the recorded time."""
    with pyedflib.EdfReader(path) as f:
        by_pyedflib = sorted((o, None if d < 0 else d, t) for o, d, t in zip(*f.readAnnotations()))
    by_edfio = sorted((a.onset, a.duration, a.text) for a in edfio.read_edf(path).annotations)
    raw = mne.io.read_raw_edf(path, verbose="error")
    by_mne = sorted(zip(raw.annotations.onset, raw.annotations.description))
    return by_pyedflib, by_edfio, by_mne


def test_annotation_times_a_file_cannot_hold_are_refused_and_nothing_queued(mod, tmp_path):
    limit = 1e11  # seconds; MNE dates onsets and reads onset plus duration up to about 2.5e11
    past = math.nextafter(limit, math.inf)
    onset_text = "Annotation onset must be finite and at most 100000000000 seconds"
    duration_text = "Annotation duration must be finite and at most 100000000000 seconds"
    refused = [
        ((math.nan, None), onset_text),
        ((math.inf, None), onset_text),
        ((1e300, None), onset_text),
        ((past, None), onset_text),
        ((-math.inf, None), "Annotation onset cannot be negative"),
        ((1.0, math.nan), duration_text),
        ((1.0, math.inf), duration_text),
        ((1.0, 1e300), duration_text),
        ((1.0, past), duration_text),
        ((1.0, -math.inf), "Annotation duration cannot be negative"),
    ]
    mod.set_eeg_sample_rate_hz(250)
    parser = mod.MessageParser("dev-edf", mod.MsgType.Orvia)
    rng = random.Random(4)
    dev.feed(parser, dev.mcu_frame(dev.eeg_config_message(1, 1)), rng)
    path = mod.start_edf_recording(str(tmp_path), *PATIENT)
    for (onset, duration), text in refused:
        with pytest.raises(RuntimeError) as e:
            mod.add_edf_annotation(onset, duration, "refused")
        assert str(e.value) == "Invalid file format: " + text
    mod.add_edf_annotation(limit, limit, "far")
    mod.add_edf_annotation(0.25, None, "near")
    dev.feed(parser, frames_of(device_samples(rng, 250, 1.2, 1)), rng)
    mod.stop_edf_recording()
    by_pyedflib, by_edfio, by_mne = annotations_read_back(path)
    ours = [(0.25, None, "near"), (limit, limit, "far")]
    assert [a for a in by_pyedflib if a[2] in ("near", "far", "refused")] == ours
    assert [a for a in by_edfio if a[2] in ("near", "far", "refused")] == ours
    assert [a for a in by_mne if a[1] in ("near", "far", "refused")] == [(0.25, "near")]


def test_annotations_left_unwritten_at_the_stop_are_reported_once(mod, tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="orvia_sdk.edf")
    # A record holds about ten annotations: of fourteen at once some wait for the next record,
    # which never comes; one more is queued for a time after the recording.
    marks = [(0.125 * i, None, f"mark {i}") for i in range(14)] + [(9.0, 1.0, "late")]
    path, samples = record(mod, tmp_path, 250, 1, 1.2, random.Random(5), marks)
    by_pyedflib, by_edfio, _ = annotations_read_back(path)
    assert by_edfio == by_pyedflib
    written = [a for a in by_pyedflib if a[2].startswith("mark")]
    assert written == marks[: len(written)] and 0 < len(written) < 14
    # The recorder's trigger changes queue behind the marks and wait with them.
    unwritten = len(marks) + len(expected_trigger_annotations(samples, 250)) - len(by_pyedflib)
    first = f"{0.125 * len(written):.7f}".rstrip("0").rstrip(".")
    assert [r.getMessage() for r in caplog.records
            if r.name == "orvia_sdk.edf" and r.levelno == logging.WARNING] == [
        f"EDF annotations not written: {unwritten} (no data record had room for them before the "
        f"stop; the first has onset {first}s)"]


def test_many_annotations_within_one_second_are_read_back_whole(mod, tmp_path, caplog):
    """Thirty annotations within one second fill the annotation signal of several records: each
    one that a record has no room for waits whole for the next, none is cut short and none is
    lost; a text longer than 40 bytes is written as its first 40."""
    caplog.set_level(logging.WARNING, logger="orvia_sdk.edf")
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789"
    texts = [f"m{i:02d}_{alphabet}"[: 4 + (7 * i) % 37] for i in range(27)]
    texts += ["burst6", "trigger_on:0xc00000", "Zoë ✓ " * 7]  # the last one 56 bytes
    marks = [(0.5 + (i + 0.5) / 40, None if i % 4 else 0.125, text)
             for i, text in enumerate(texts)]
    path, samples = record(mod, tmp_path, 250, 1, 12.0, random.Random(31), marks)
    carried = {text: text.encode()[:40].decode(errors="ignore") for text in texts}
    expected = sorted([(o, d, carried[t]) for o, d, t in marks] + [
        (o, None, t) for o, t in expected_trigger_annotations(samples[: 12 * 250], 250)],
        key=lambda a: a[0])
    by_pyedflib, by_edfio, by_mne = annotations_read_back(path)
    for got in (by_pyedflib, by_edfio):
        assert [t for _, _, t in got] == [t for _, _, t in expected]
        np.testing.assert_allclose([o for o, _, _ in got], [o for o, _, _ in expected], atol=1e-7)
        assert [d for _, d, _ in got] == [d for _, d, _ in expected]
    assert [t for _, t in by_mne] == [t for _, _, t in expected]
    assert not [r for r in caplog.records if r.getMessage().startswith("EDF annotations not")]


def records_counted(path):
    with open(path, "rb") as f:
        return int(f.read(244)[236:] or 0)


# Ways to configure a streaming headset to another rate (500 Hz), and one to the same rate.
RATE_CHANGES = {
    "start_stream": lambda mod, client: client.start_stream(
        mod.MessageParser("dev-edf-again", mod.MsgType.Orvia), fs=mod.EegSampleRate.SR_500Hz),
    "set_eeg_config": lambda mod, client: client.set_eeg_config(
        mod.EegSampleRate.SR_500Hz, mod.EegSignalGain.GAIN_6, mod.EegSignalSource.NORMAL),
    "update_eeg_config": lambda mod, client: client.update_eeg_config(
        mod.EegSampleRate.SR_500Hz, mod.EegSignalGain.GAIN_6, mod.EegSignalSource.NORMAL),
    "set_eeg_config, same rate": lambda mod, client: client.set_eeg_config(
        mod.EegSampleRate.SR_250Hz, mod.EegSignalGain.GAIN_12, mod.EegSignalSource.NORMAL),
}


@pytest.mark.parametrize("change", list(RATE_CHANGES))
def test_a_change_of_the_sample_rate_ends_the_recording_with_its_records_so_far(
        mod, tmp_path, caplog, change):
    """A headset streams at 250 Hz into a recording; then the stream is configured anew. At
    another rate the recording ends there: the file keeps its records at 250 Hz and holds no
    sample of the new rate (the headset's 10 Hz sine, read at 250 Hz, would show at 5 Hz); a
    WARNING names the file and both rates. At the same rate it goes on."""
    import simulated_headset as sim  # here: child processes import this module without tools/

    caplog.set_level(logging.WARNING, logger="orvia_sdk.edf")
    ended = "set_eeg_config, same rate" != change

    def warnings():
        return [r.getMessage() for r in caplog.records
                if r.name == "orvia_sdk.edf" and r.levelno == logging.WARNING]

    async def main():
        async with sim.SimulatedHeadset(seed=8) as headset:
            client = mod.OrviaClient("127.0.0.1", headset.port)
            await client.start_stream(mod.MessageParser("dev-edf", mod.MsgType.Orvia),
                                      fs=mod.EegSampleRate.SR_250Hz)
            path = mod.start_edf_recording(str(tmp_path), *PATIENT)
            await until(lambda: records_counted(path) >= 2, timeout=60)
            if ended:
                mod.set_record_write_delay_ms(300)  # the ended recording's stop takes a while
            await RATE_CHANGES[change](mod, client)
            assert mod.is_edf_recording() is not ended
            if ended:
                # A new recording at once waits for the ended one's file instead of being refused.
                second = mod.start_edf_recording(str(tmp_path), *PATIENT)
                assert second != path and mod.is_edf_recording()
                mod.set_record_write_delay_ms(0)
                assert mod.stop_edf_recording() is None
                await until(warnings, timeout=60)
            else:
                await until(lambda: headset.state.eeg_gain == 6, timeout=60)
                assert mod.stop_edf_recording() is None
            await client.stop_eeg_stream()
            await client.disconnect_tcp()
        return path

    path = asyncio.run(asyncio.wait_for(main(), 180))
    assert not mod.is_edf_recording()
    if ended:
        assert warnings() == [
            f"EDF recording {path} ended: the EEG sample rate changed from 250 Hz to 500 Hz; the "
            "file holds the records at 250 Hz (start a new recording for 500 Hz)"]
        with pytest.raises(RuntimeError, match="^EDF recording is not running$"):
            mod.stop_edf_recording()
    records = records_counted(path)
    assert records >= 2
    assert os.path.getsize(path) == HEADER_BYTES + records * RECORD_BYTES_250
    with pyedflib.EdfReader(path) as f:
        assert f.getFileDuration() == records
        assert all(f.getSampleFrequency(i) == 250 for i in range(32))
        signals = np.stack([f.readSignal(i) for i in range(32)])
    assert edfio.read_edf(path).num_data_records == records
    # Every one-second record: the 10 Hz sine, nothing at 5 Hz.
    for r in range(records):
        spectrum = np.abs(np.fft.rfft(signals[:, r * 250 : (r + 1) * 250], axis=1))
        assert np.all(spectrum[:, 5] < 0.2 * spectrum[:, 10]), r


class SilentDevice:
    """A listener whose connections take in one byte and then nothing more (its receive buffer
    is small), so that a write larger than the socket buffers hangs until `drop` resets them."""

    def __init__(self):
        self.first_bytes = 0
        self.connections = []

    async def __aenter__(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.bind(("127.0.0.1", 0))
        self.port = sock.getsockname()[1]
        self.server = await asyncio.start_server(self._serve, sock=sock)
        return self

    async def __aexit__(self, *exc):
        self.drop()
        self.server.close()
        await self.server.wait_closed()

    async def _serve(self, reader, writer):
        self.connections.append(writer)
        try:
            await reader.readexactly(1)
            self.first_bytes += 1
        except (asyncio.IncompleteReadError, ConnectionError):
            pass

    def drop(self):
        for writer in self.connections:
            writer.transport.abort()
        self.connections.clear()


def config_500(mod, client):
    return client.set_eeg_config(mod.EegSampleRate.SR_500Hz, mod.EegSignalGain.GAIN_6,
                                 mod.EegSignalSource.NORMAL)


async def never_connected(mod, device):
    with pytest.raises(RuntimeError,
                       match="^Failed to send EEG configuration: No active connection$"):
        await config_500(mod, mod.OrviaClient("127.0.0.1", device.port))


async def after_disconnect(mod, device, call, error):
    client = mod.OrviaClient("127.0.0.1", device.port)
    await client.start_data_stream(mod.MessageParser("dev-gone", mod.MsgType.Orvia))
    await client.disconnect_tcp()
    with pytest.raises(RuntimeError, match=f"^{error}No active connection$"):
        await call(mod, client)


async def nothing_listening(mod, device):
    closed = socket.socket()  # bound but not listening: a connect is refused
    closed.bind(("127.0.0.1", 0))
    with closed:
        client = mod.OrviaClient("127.0.0.1", closed.getsockname()[1])
        with pytest.raises(RuntimeError, match="^Failed to connect to TCP server: "):
            await client.start_stream(mod.MessageParser("dev-none", mod.MsgType.Orvia),
                                      fs=mod.EegSampleRate.SR_500Hz)
        await client.disconnect_tcp()


async def cancelled_before_the_write(mod, device):
    """The client's lock is held by a write the device never takes in; the configuration waiting
    behind it is cancelled."""
    client = mod.OrviaClient("127.0.0.1", device.port)
    await client.start_data_stream(mod.MessageParser("dev-stuck", mod.MsgType.Orvia))
    started = device.first_bytes
    stuck = asyncio.ensure_future(client.send_command(1, bytes(16 << 20)))
    await until(lambda: device.first_bytes > started, timeout=60)
    config = asyncio.ensure_future(config_500(mod, client))
    await asyncio.sleep(0.05)  # most often it waits for the lock by now; either way it is unsent
    config.cancel()
    with pytest.raises(asyncio.CancelledError):
        await config
    device.drop()
    with pytest.raises(RuntimeError, match="^Failed to send command to TCP server: "):
        await stuck
    await client.disconnect_tcp()


# Configuring calls of another client (to 500 Hz) that fail or are cancelled before their frame
# is written.
UNSENT_CONFIGURATIONS = {
    "set_eeg_config, never connected": never_connected,
    "set_eeg_config after disconnect_tcp": lambda mod, device: after_disconnect(
        mod, device, config_500, "Failed to send EEG configuration: "),
    "update_eeg_config after disconnect_tcp": lambda mod, device: after_disconnect(
        mod, device, lambda mod, client: client.update_eeg_config(
            mod.EegSampleRate.SR_500Hz, mod.EegSignalGain.GAIN_6, mod.EegSignalSource.NORMAL),
        "Failed to stop EEG stream: "),
    "start_stream, nothing listening": nothing_listening,
    "set_eeg_config cancelled before the write": cancelled_before_the_write,
}


@pytest.mark.parametrize("attempt", list(UNSENT_CONFIGURATIONS))
def test_a_configuration_never_sent_leaves_the_recording_running(mod, tmp_path, caplog, attempt):
    """A recording at 250 Hz takes a stream fed by a thread; meanwhile another client's
    configuration to 500 Hz fails, again and again, before its frame goes out. The recording goes
    on without a word about a rate change, and its file holds every sample of the stream."""
    caplog.set_level(logging.WARNING, logger="orvia_sdk")
    mod.set_cfg(10, 100, 250)  # 25 batches a second: many offers while the calls run
    mod.set_eeg_sample_rate_hz(250)
    parser = mod.MessageParser("dev-edf", mod.MsgType.Orvia)
    rng = random.Random(31)
    dev.feed(parser, dev.mcu_frame(dev.eeg_config_message(SAMPLE_RATE_CODES[250], 1)), rng)
    samples = device_samples(rng, 250, 6.0, 1)
    frames = frames_of(samples)
    path = mod.start_edf_recording(str(tmp_path), *PATIENT)

    def feed():
        for at in range(0, len(frames), 3000):
            parser.receive_data(frames[at:at + 3000])
            time.sleep(0.01)

    async def main():
        async with SilentDevice() as device:
            feeding = threading.Thread(target=feed)
            feeding.start()
            try:
                for _ in range(3):
                    await UNSENT_CONFIGURATIONS[attempt](mod, device)
                    assert mod.is_edf_recording()
            finally:
                await asyncio.get_running_loop().run_in_executor(None, feeding.join)
        await until(lambda: records_counted(path) == 6, timeout=60)

    asyncio.run(asyncio.wait_for(main(), 180))
    assert mod.is_edf_recording()
    assert mod.stop_edf_recording() is None
    assert [r.getMessage() for r in caplog.records if "EDF" in r.getMessage()] == []
    check_records_read_back(path, samples, 6)


class DeafDevice:
    """A headset whose firmware stopped reading: the kernel accepts its connections, nothing
    ever reads them, and its small receive buffer closes the window soon."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]

    def close(self):
        """Resets every connection (a write stuck on one fails), then stops listening."""
        while True:
            try:
                conn, _ = self.listener.accept()
            except BlockingIOError:
                break
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
        self.listener.close()


def fill_send_buffer(port):
    """Fills this process's socket connected to `port` to the brim, as the data a headset that
    stopped reading never took would."""
    for name in os.listdir("/proc/self/fd"):
        try:
            sock = socket.socket(fileno=os.dup(int(name)))
        except OSError:
            continue
        with sock:
            try:
                if sock.getpeername()[1] != port:
                    continue
            except (OSError, IndexError, TypeError):
                continue
            sock.setblocking(False)
            with contextlib.suppress(BlockingIOError):
                while True:
                    sock.send(bytes(1 << 16))
            return
    raise AssertionError(f"no socket connected to port {port}")


async def disconnect_tcp(client):
    await client.disconnect_tcp()


async def disconnect_tcp_blocking(client):
    await asyncio.get_running_loop().run_in_executor(None, client.disconnect_tcp_blocking)


@pytest.mark.parametrize("disconnect", [disconnect_tcp, disconnect_tcp_blocking])
def test_a_configuration_stuck_in_its_write_holds_no_recording_back(mod, tmp_path, caplog,
                                                                    disconnect):
    """A healthy headset streams at 2000 Hz into a recording while another client's configuration
    to 500 Hz waits in its write to a headset that stopped reading, with a disconnect waiting
    behind it. The write fails once the headset has taken no byte for the limit (1 s here), the
    disconnect returns, a later connect works, and the file holds every row of the healthy
    stream from its first on."""
    caplog.set_level(logging.WARNING, logger="orvia_sdk")
    mod.set_tcp_read_timeout(1.0)
    batches = Collector()
    mod.set_eeg_data_callback(batches)
    deaf = DeafDevice()

    async def main():
        async with sim.SimulatedHeadset(seed=4) as headset:
            headset.record_eeg = True
            healthy = mod.OrviaClient("127.0.0.1", headset.port)
            await healthy.start_stream(mod.MessageParser("dev-healthy", mod.MsgType.Orvia),
                                       fs=mod.EegSampleRate.SR_2000Hz)
            await until(lambda: len(batches.snapshot()) >= 2, timeout=60)
            before = len(batches.snapshot())
            path = mod.start_edf_recording(str(tmp_path), *PATIENT)
            after = len(batches.snapshot())

            stuck = mod.OrviaClient("127.0.0.1", deaf.port)
            await stuck.start_data_stream(mod.MessageParser("dev-deaf", mod.MsgType.Orvia))
            fill_send_buffer(deaf.port)
            config = asyncio.ensure_future(config_500(mod, stuck))
            await asyncio.sleep(0.3)
            assert not config.done()
            leaving = asyncio.ensure_future(disconnect(stuck))
            with pytest.raises(RuntimeError, match=re.escape(
                    "Failed to send EEG configuration: TCP write timed out: the headset took no "
                    "byte for 1 s") + "$"):
                await asyncio.wait_for(config, 20)
            await asyncio.wait_for(leaving, 20)
            assert mod.is_edf_recording()

            await stuck.start_data_stream(mod.MessageParser("dev-deaf", mod.MsgType.Orvia))
            assert isinstance(await asyncio.wait_for(stuck.get_device_info(), 20), int)
            await disconnect(stuck)

            await until(lambda: records_counted(path) >= 3, timeout=60)
            assert mod.is_edf_recording()
            assert mod.stop_edf_recording() is None
            await healthy.stop_eeg_stream()
            await healthy.disconnect_tcp()
            return path, list(headset.eeg_log), batches.snapshot()[max(before - 1, 0):after + 1]

    try:
        path, sent, first_batches = asyncio.run(asyncio.wait_for(main(), 120))
    finally:
        deaf.close()
        mod.set_tcp_read_timeout(5.0)
    assert [r.getMessage() for r in caplog.records if "EDF" in r.getMessage()] == []
    with pyedflib.EdfReader(path) as f:
        records = f.datarecords_in_file
        assert f.getFileDuration() == records and f.getSampleFrequency(0) == 2000
        digital = np.stack([f.readSignal(i, digital=True) for i in range(32)], axis=1)
    assert records >= 3
    # The file starts with one of the batches around the start; from there on it holds every row
    # the headset sent, in order.
    gain = sent[0][2]
    starts = [int(b["sequence_numbers"][0]) for b in first_batches]
    matches = []
    for start in starts:
        rows = [(seq, block, 0) for seq, block, _ in sent[start:start + records * 2000]]
        if len(rows) == records * 2000:
            reference = reference_digital(rows, gain, 2000, records)
            matches.append(bool(np.max(np.abs(digital - reference)) <= 1))
    assert matches.count(True) == 1, (starts, matches)


def test_stop_gives_a_slow_writer_one_second_and_leaves_a_readable_file(mod, tmp_path, caplog):
    mod.set_record_write_delay_ms(600)  # ten batches need six seconds
    rng = random.Random(9)
    frames = frames_of(device_samples(rng, 250, 10.0, 0))
    path = mod.start_edf_recording(str(tmp_path), *PATIENT)
    dev.feed(mod.MessageParser("slow", mod.MsgType.Orvia), frames, rng, max_chunk=4000)
    outcome = {}

    def stop():
        outcome["result"] = mod.stop_edf_recording()

    with caplog.at_level("WARNING", logger="orvia_sdk.edf"):
        stopper = threading.Thread(target=stop)
        begun = time.monotonic()
        stopper.start()
        time.sleep(0.3)
        # While the stop waits for the recorder, the recording already counts as stopped.
        assert stopper.is_alive()
        assert not mod.is_edf_recording()
        with pytest.raises(RuntimeError, match="^EDF recording is not active$"):
            mod.add_edf_annotation(1.0, None, "late")
        stopper.join(timeout=10)
        assert not stopper.is_alive() and outcome["result"] is None
        assert time.monotonic() - begun >= 1.0
    assert "EDF subscription task join timed out, aborting task" in caplog.messages
    with pyedflib.EdfReader(path) as f:
        records = f.getFileDuration()
        assert 1 <= records < 10
        assert f.getNSamples()[0] == records * 250
    assert os.path.getsize(path) == 8704 + records * (64 * 250 + 120)


@pytest.mark.parametrize("delay_ms", [0, 300])
def test_interpreter_exit_with_a_recording_running(testing_dir, tmp_path, delay_ms):
    """The interpreter exits while the EEG path feeds a recording and the recorder writes (or
    waits in a slow write): the process ends, without a crash or a hang."""
    code = textwrap.dedent("""
        import random, sys, threading
        sys.path.insert(0, %r)
        sys.path.insert(0, %r)
        import _orvia_testing as t
        import device_frames as dev
        import test_edf_recording as rec
        rng = random.Random(5)
        t.set_eeg_sample_rate_hz(250)
        t.set_record_write_delay_ms(%d)
        parser = t.MessageParser("exit", t.MsgType.Orvia)
        dev.feed(parser, dev.mcu_frame(dev.eeg_config_message(1, 0)), rng)
        frames = rec.frames_of(rec.device_samples(rng, 250, 30.0, 0))
        t.start_edf_recording(%r, "P001", "M", "01-JAN-1990", "Exit")
        def feed():
            dev.feed(parser, frames, random.Random(6), max_chunk=4000)
        threading.Thread(target=feed, daemon=True).start()
        print("exiting", flush=True)
    """ % (testing_dir, os.path.dirname(__file__), delay_ms, str(tmp_path)))
    for _ in range(2):
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                timeout=60)
        assert result.returncode == 0, result.stderr[-2000:]
        assert result.stdout == "exiting\n"


def recorded_stream(tmp_path, seconds, gain_index=1):
    """Frames of an EEG configuration (250 Hz) and `seconds` of samples, written to a file for
    child processes; returns (path, length of the configuration frame, samples)."""
    samples = device_samples(random.Random(17), 250, seconds, gain_index)
    config = dev.mcu_frame(dev.eeg_config_message(SAMPLE_RATE_CODES[250], gain_index))
    path = tmp_path / "frames.bin"
    path.write_bytes(config + frames_of(samples))
    return path, len(config), samples


def check_records_read_back(path, samples, records, complete=None, gain_index=1):
    """The first `records` seconds of `samples`, as pyedflib reads them from a file whose header
    counts `records`; edfio and MNE read every `complete` record the file holds (the same number
    unless a record went out without being counted yet)."""
    complete = records if complete is None else complete
    reference = reference_digital(samples, gain_index, 250, records)
    with pyedflib.EdfReader(str(path)) as f:
        assert f.getFileDuration() == records
        digital = np.stack([f.readSignal(i, digital=True) for i in range(32)], axis=1)
    assert digital.shape == reference.shape
    assert np.max(np.abs(digital - reference)) <= 1
    assert edfio.read_edf(path).num_data_records == complete
    assert mne.io.read_raw_edf(path, preload=True, verbose="error").n_times == complete * 250


# A recording that is never stopped: the process ends by returning, by sys.exit in a callable of
# its event loop, or by a signal from the test, at a random moment of the stream.
UNSTOPPED_RECORDING = """
import asyncio, signal, sys, threading, time
import orvia_sdk
# Ctrl-C raises KeyboardInterrupt, as in a terminal, even where the test runs with SIGINT ignored
# (a background job of a shell), which this process would otherwise inherit.
signal.signal(signal.SIGINT, signal.default_int_handler)
how, delay, frames_path, config, out_dir = sys.argv[1:6]
frames = open(frames_path, "rb").read()
config = int(config)
parser = orvia_sdk.MessageParser("exit", orvia_sdk.MsgType.Orvia)
parser.receive_data(frames[:config])
orvia_sdk.start_edf_recording(out_dir, "P001", "M", "01-JAN-1990", "Exit")
print("recording", flush=True)
def feed():  # at about 4 times the real pace: the end falls anywhere in the stream
    for at in range(config, len(frames), 4000):
        parser.receive_data(frames[at:at + 4000])
        time.sleep(0.03)
threading.Thread(target=feed, daemon=True).start()
if how == "return":
    time.sleep(float(delay))
elif how == "sys.exit":
    async def main():
        asyncio.get_running_loop().call_later(float(delay), sys.exit, 0)
        await asyncio.sleep(600)
    asyncio.run(main())
else:
    time.sleep(600)  # until the test's signal
"""


def end_unstopped_recording(how, delay, frames, config, out_dir):
    child = subprocess.Popen(
        [sys.executable, "-c", UNSTOPPED_RECORDING, how, str(delay), str(frames), str(config),
         str(out_dir)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "recording\n", child.stderr.read()[-2000:]
        if how in ("SIGINT", "SIGKILL"):
            time.sleep(delay)
            child.send_signal(getattr(signal, how))
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    return child.returncode, err


def test_a_recording_never_stopped_leaves_every_complete_record_readable(tmp_path):
    frames, config, samples = recorded_stream(tmp_path, 6.0)
    rng = random.Random(23)
    runs = [(how, (k + rng.random()) * 1.6 / 6, tmp_path / f"{how}-{k}")
            for how in ("return", "sys.exit", "SIGINT", "SIGKILL") for k in range(6)]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        ended = list(pool.map(lambda run: end_unstopped_recording(*run[:2], frames, config,
                                                                  run[2]), runs))
    for (how, delay, out_dir), (code, err) in zip(runs, ended):
        what = f"{how} after {delay:.2f} s"
        expected_codes = {"SIGINT": (1, -signal.SIGINT), "SIGKILL": (-signal.SIGKILL,)}
        assert code in expected_codes.get(how, (0,)), (what, err[-2000:])
        [path] = out_dir.iterdir()
        data = path.read_bytes()
        assert len(data) >= HEADER_BYTES, what
        counted = int(data[236:244])
        complete, rest = divmod(len(data) - HEADER_BYTES, RECORD_BYTES_250)
        if how == "SIGKILL":
            # Killed between a record and its count, the file does not count that record yet.
            assert counted in (complete, complete - 1), what
        else:
            assert (counted, rest) == (complete, 0), what  # finalised at exit
        if counted == 0:
            assert edfio.read_edf(path).num_data_records == complete
        else:
            check_records_read_back(path, samples, counted, complete)


# A recording whose file stops taking records: "full", a tmpfs mounted over the directory
# (inside the mount namespace the test runs this in) fills up; "removed", the directory is
# removed once the first record is in the file. Prints what the program saw as JSON.
FAILING_RECORDING = """
import json, logging, shutil, sys, time
import orvia_sdk
how, frames_path, config, out_dir, keep = sys.argv[1:6]
errors = []
class Errors(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.ERROR:
            errors.append(record.getMessage())
logging.getLogger().addHandler(Errors())
frames = open(frames_path, "rb").read()
config = int(config)
parser = orvia_sdk.MessageParser("failing", orvia_sdk.MsgType.Orvia)
parser.receive_data(frames[:config])
path = orvia_sdk.start_edf_recording(out_dir, "P001", "M", "01-JAN-1990", "Failing")
def wait_for(done):
    deadline = time.monotonic() + 60
    while not done() and time.monotonic() < deadline:
        time.sleep(0.01)
def counted():
    with open(path, "rb") as f:
        return int(f.read(244)[236:])
def feed(begin, end):
    for at in range(begin, end, 4000):
        parser.receive_data(frames[at:min(at + 4000, end)])
quarter = config + (len(frames) - config) // 4
feed(config, quarter)
if how == "removed":
    wait_for(lambda: counted() >= 1)
    shutil.rmtree(out_dir)
feed(quarter, len(frames))
wait_for(lambda: not orvia_sdk.is_edf_recording())
result = {"path": path, "running": orvia_sdk.is_edf_recording(), "stops": []}
for _ in range(2):
    try:
        orvia_sdk.stop_edf_recording()
        result["stops"].append(None)
    except RuntimeError as e:
        result["stops"].append(str(e))
if how == "full":
    shutil.copy(path, keep)
result["errors"] = errors
print(json.dumps(result))
"""


def can_mount_tmpfs():
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=64k probe /mnt"],
        capture_output=True).returncode == 0


@pytest.mark.parametrize("how, reason", [
    ("full", "No space left on device"),
    ("removed", "No such file or directory"),
])
def test_a_failed_write_ends_the_recording_and_the_next_stop_reports_it(tmp_path, how, reason):
    frames, config, samples = recorded_stream(tmp_path, 10.0)
    out_dir, keep = tmp_path / "out", tmp_path / "kept.edf"
    out_dir.mkdir()
    command = [sys.executable, "-c", FAILING_RECORDING, how, str(frames), str(config),
               str(out_dir), str(keep)]
    if how == "full":
        if not can_mount_tmpfs():
            pytest.skip("no mount namespace with a tmpfs can be made here")
        # 64 KiB: the header and three records fit, the fourth does not.
        mount = 'mount -t tmpfs -o size=64k orvia-full "$0" && exec "$@"'
        command = ["unshare", "-m", "sh", "-c", mount, str(out_dir)] + command
    child = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    result = json.loads(child.stdout)
    assert not result["running"]
    assert result["stops"] == ["EDF recording failed: " + reason, "EDF recording is not running"]
    [error] = result["errors"]
    written = re.fullmatch(re.escape(f"Failed to write EDF file {result['path']}: {reason}.")
                           + r" Recording stopped after (\d+) complete records", error)
    assert written, error
    records = int(written.group(1))
    assert records >= 1
    if how == "full":
        assert records == 3
        assert keep.stat().st_size == HEADER_BYTES + records * RECORD_BYTES_250
        check_records_read_back(keep, samples, records)
    else:
        assert not out_dir.exists()


def test_docstrings(testing):
    import orvia_sdk._orvia_sdk as product
    quote = '"'
    assert product.start_edf_recording.__doc__ == "\n".join([
        "开始 EDF+ 录制", "", "# Arguments", "* `code` - 患者代码",
        f"* `sex` - 性别 ({quote}M{quote}, {quote}F{quote}, {quote}X{quote})",
        f"* `birthdate` - 出生日期 (格式: {quote}dd-MMM-yyyy{quote})",
        "* `name` - 患者姓名", "",
        "# Example", "```python", "from orvia_sdk import start_edf_recording", "",
        f'start_edf_recording("P001", "M", "01-JAN-1990", "TestPatient")', "```"])
    assert product.stop_edf_recording.__doc__ == "\n".join([
        "停止 EDF+ 录制", "", "# Example", "```python",
        "from orvia_sdk import stop_edf_recording", "", "stop_edf_recording()", "```"])
    assert product.is_edf_recording.__doc__ in ("", None)
    assert product.add_edf_annotation.__doc__ == "\n".join([
        "Add annotation to EDF recording", "",
        "Adds a time-stamped annotation (marker/event) to the currently active EDF recording.",
        "Annotations are saved as EDF+ TAL (Time-stamped Annotations Lists) format.", "",
        "Args:",
        "  onset_seconds: Time of annotation in seconds (relative to recording start)",
        "  duration_seconds: Duration of annotation in seconds (optional, for event intervals)",
        "  description: Annotation text/marker description", "", "Returns: None", "",
        "Example:", "  ```python", "  # Add instantaneous marker at 5.5 seconds",
        '  add_edf_annotation(5.5, None, "stimulus_onset")', "",
        "  # Add event marker with 2.5 second duration at 10.2 seconds",
        '  add_edf_annotation(10.2, 2.5, "task_block")', "  ```"])


# Simulated headsets in a process of their own (so that the recording's process spends its time
# on the stream); each counts its samples from its own base, so that the mixed stream tells them
# apart. Prints their ports, serves until its input closes.
HEADSETS = r"""
import asyncio, json, sys
sys.path.insert(0, sys.argv[1])
import simulated_headset as sim

connection_init = sim.Connection.__init__
def counting_from_base(self, headset, reader, writer):
    connection_init(self, headset, reader, writer)
    self.eeg_sent = headset.seed * 10_000_000
sim.Connection.__init__ = counting_from_base

async def main():
    headsets = [await sim.SimulatedHeadset(seed=k).start() for k in range(int(sys.argv[2]))]
    print(json.dumps([h.port for h in headsets]), flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

asyncio.run(main())
"""

SLOW_LOG_HANDLER_RECORDING = r"""
import asyncio, json, logging, subprocess, sys, threading, time
sys.path.insert(0, sys.argv[1])
import _orvia_testing as sdk

tools, headsets_code, out_dir, devices = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
BASE = 10_000_000
release = threading.Event()

class SlowOnTal(logging.Handler):
    # A handler stuck on the writer's "TAL" lines (a network handler, a full disk).
    def emit(self, record):
        if record.getMessage().startswith("TAL "):
            release.wait(10)

class Lines(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []
    def emit(self, record):
        self.lines.append((record.levelno, record.getMessage()))

writer_log = logging.getLogger("orvia_sdk.edf.writer")
writer_log.setLevel(logging.DEBUG)
writer_log.addHandler(SlowOnTal())
lines = Lines()
logging.getLogger().addHandler(lines)
logging.getLogger("orvia_sdk").setLevel(logging.INFO)

# Per device: the last counter, the arrival of its sample, the largest gap between arrivals and
# whether every counter followed the one before.
seen = {}
def on_batch(batch):
    now = time.monotonic()
    for seq in batch["sequence_numbers"]:
        device = seen.setdefault(seq // BASE, {"last": None, "at": now, "largest_gap": 0.0,
                                               "consecutive": True})
        if device["last"] is not None:
            device["consecutive"] &= seq == device["last"] + 1
            device["largest_gap"] = max(device["largest_gap"], now - device["at"])
        device["last"], device["at"] = seq, now

def received(device):
    return seen[device]["last"] % BASE if device in seen else -1

async def wait_for(done, limit=60):
    deadline = time.monotonic() + limit
    while not done() and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    return done()

async def main():
    headsets = subprocess.Popen([sys.executable, "-c", headsets_code, tools, str(devices)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ports = json.loads(headsets.stdout.readline())
    sdk.set_eeg_data_callback(on_batch)
    sdk.set_cfg(5, 100, 250)  # 400 batches a second: the recording's channel fills in five
    clients = []
    for k, port in enumerate(ports):
        client = sdk.OrviaClient("127.0.0.1", port)
        await client.start_stream(sdk.MessageParser(f"dev{k}", sdk.MsgType.Orvia),
                                  fs=sdk.EegSampleRate.SR_500Hz)
        clients.append(client)
    names = list(range(devices))
    assert await wait_for(lambda: all(received(d) >= 0 for d in names))
    path = sdk.start_edf_recording(out_dir, "P001", "M", "01-JAN-1990", "Stall")
    sdk.add_edf_annotation(0.0, None, "mark")  # the first record logs "TAL" lines
    # The recorder waits on the handler, its channel overflows and the stream stops the
    # recording; meanwhile every device goes on streaming.
    stopped = await wait_for(lambda: not sdk.is_edf_recording())
    marks = {d: received(d) for d in names}
    streamed_on = await wait_for(lambda: all(received(d) >= marks[d] + 500 for d in names), 12)
    release.set()
    finalised = await wait_for(lambda: (20, "Finalizing EDF recording") in lines.lines)
    for client in clients:
        await client.stop_eeg_stream()
        await client.disconnect_tcp()
    sdk.set_eeg_data_callback(None)
    headsets.stdin.close()
    headsets.wait()
    result = {"path": path, "stopped": stopped, "streamed_on": streamed_on,
              "finalised": finalised, "devices": {}}
    for d in names:
        result["devices"][d] = {k: seen[d][k] for k in ("largest_gap", "consecutive")}
    result["warnings"] = [text for level, text in lines.lines if level >= logging.WARNING]
    print(json.dumps(result))

asyncio.run(main())
"""


def test_a_slow_log_handler_on_the_writer_never_stalls_other_streams(testing_dir, tmp_path):
    """A log handler blocks on the writer's "TAL" lines while several headsets stream: the
    recording's channel overflows and the stream stops the recording. The stop waits for the
    writer without holding the worker that reads every connection, so each stream goes on with
    no gap of a second and no sample lost."""
    tools = os.path.join(os.path.dirname(__file__), "..", "..", "tools")
    child = subprocess.run(
        [sys.executable, "-c", SLOW_LOG_HANDLER_RECORDING, testing_dir, tools, HEADSETS,
         str(tmp_path), "4"], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    result = json.loads(child.stdout)
    assert result["stopped"] and result["streamed_on"] and result["finalised"]
    for device, seen in result["devices"].items():
        assert seen["consecutive"], device
        assert seen["largest_gap"] < 1.0, (device, seen)
    # The overflow and the recorder's abort are the only complaints: no lag, nothing lost.
    assert [w for w in result["warnings"] if not (
        w.startswith("⚠️ EDF recording channel is full or closed: ")
        or w == "EDF subscription task join timed out, aborting task")] == []
