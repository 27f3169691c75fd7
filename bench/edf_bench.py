"""EDF recording throughput, 32 channels at 2000 Hz, side by side with pyedflib.

The same microvolt samples (sines with noise, one float64 array of rows) are recorded three
ways, each timed from Python from that array to the closed file:
- ours: the recorder (trigger scan, 0.16 Hz high-pass, limiting, record cutting) and the EDF+
  writer, fed batches of 250 rows as a recording is, on one thread (the array handed over as
  bytes, which the test-only hook takes);
- pyedflib doing the same work: batches of 250 rows, the trigger scan, the recorder's
  second-order 0.16 Hz high-pass in scipy.signal.lfilter with its state carried from batch to
  batch, the same limits, one-second records written with writeSamples;
- plain pyedflib: the limited samples written record by record, nothing filtered.
The three run in turns, round by round (the first to run turns too); each round gives the ratio
of our time to each peer's. Before timing, the files of ours and of the filtering peer are read
back with pyedflib and must hold the same samples.

Run with the package and the test-only module built (see scripts/test.sh):
    ORVIA_TESTING_DIR=build/py/testing python bench/edf_bench.py [rounds]
"""

import math
import os
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pyedflib  # noqa: E402
from scipy import signal  # noqa: E402

from _rounds import RATIO, interleaved, min_median, print_machine, ratio_text, ratios  # noqa: E402

testing_dir = os.environ.get("ORVIA_TESTING_DIR")
if testing_dir:
    sys.path.insert(0, testing_dir)
import _orvia_testing as mod  # noqa: E402

RATE = 2000
SECONDS = 120
BATCH = 250
ROUNDS = 7
LIMIT = 5000.0


def samples(seconds):
    rng = np.random.default_rng(1)
    t = np.arange(RATE * seconds) / RATE
    rows = np.empty((t.size, 32))
    for c in range(32):
        rows[:, c] = 300.0 * np.sin(2 * np.pi * (c + 1) * t) + 1000.0
    return rows + rng.normal(0.0, 20.0, rows.shape)


def high_pass(fs):
    """The recorder's section as (b, a), with its coefficients computed in the same order."""
    k = math.tan(0.5026548245743669 / fs)  # pi * 0.16 Hz
    h = (k + k) * 0.7071067811865476
    k2 = k * k
    s = (k2 + h) + 1
    a, d1, d2 = 1 / s, ((1 - k2) + (1 - k2)) / s, -((k2 - h) + 1) / s
    # w0 = x + d1 w1 + d2 w2, y = a (w0 - 2 w1 + w2)
    return a * np.array([1.0, -2.0, 1.0]), np.array([1.0, -d1, -d2])


HEADERS = [{"label": f"EEG {c}", "dimension": "uV", "sample_frequency": RATE,
            "physical_max": LIMIT, "physical_min": -LIMIT, "digital_max": 32767,
            "digital_min": -32768, "transducer": "Active dry electrode",
            "prefilter": "HP:0.16Hz"} for c in range(32)]


def ours(path, rows):
    begun = time.perf_counter()
    if mod.record_samples_for_bench(path, RATE, rows.tobytes(), BATCH) < 0:
        raise RuntimeError("the recorder could not write its file")
    return time.perf_counter() - begun


def pyedflib_filtering(path, rows):
    begun = time.perf_counter()
    b, a = high_pass(RATE)
    state = np.zeros((2, 32))
    last_trigger, total = 0, 0
    triggers = np.zeros(BATCH, np.int32)  # the hook's batches carry no trigger either
    pending, held = [], 0
    f = pyedflib.EdfWriter(path, 32, file_type=pyedflib.FILETYPE_EDFPLUS)
    f.setSignalHeaders(HEADERS)
    for first in range(0, len(rows), BATCH):
        batch = rows[first : first + BATCH]
        for i in np.flatnonzero(np.diff(triggers[: len(batch)], prepend=last_trigger)):
            v = int(triggers[i])
            f.writeAnnotation((total + i) / RATE, -1,
                              f"trigger_on:{v & 0xFFFFFFFF:#x}" if v else "trigger_off")
        last_trigger = triggers[len(batch) - 1]
        total += len(batch)
        filtered, state = signal.lfilter(b, a, batch, axis=0, zi=state)
        pending.append(np.clip(filtered, -LIMIT, LIMIT))
        held += len(batch)
        if held >= RATE:
            block = np.concatenate(pending)
            for at in range(0, held - held % RATE, RATE):
                f.writeSamples(list(np.ascontiguousarray(block[at : at + RATE].T)))
            pending, held = [block[held - held % RATE:]], held % RATE
    f.close()
    return time.perf_counter() - begun


def pyedflib_plain(path, rows):
    begun = time.perf_counter()
    f = pyedflib.EdfWriter(path, 32, file_type=pyedflib.FILETYPE_EDFPLUS)
    f.setSignalHeaders(HEADERS)
    for first in range(0, len(rows) - len(rows) % RATE, RATE):
        record = np.clip(rows[first : first + RATE], -LIMIT, LIMIT)
        f.writeSamples(list(np.ascontiguousarray(record.T)))
    f.close()
    return time.perf_counter() - begun


def check_same_samples(tmp, rows):
    """Ours and the filtering peer write the same samples (to one digital step)."""
    part = rows[: 5 * RATE]
    paths = [os.path.join(tmp, name) for name in ("check-ours.edf", "check-peer.edf")]
    ours(paths[0], part)
    pyedflib_filtering(paths[1], part)
    read = []
    for path in paths:
        with pyedflib.EdfReader(path) as f:
            read.append(np.array([f.readSignal(c) for c in range(32)]))
    step = 2 * LIMIT / 65535
    if read[0].shape != read[1].shape or np.abs(read[0] - read[1]).max() > 1.01 * step:
        raise RuntimeError("the filtering peer does not write what the recorder writes")


def main():
    sys.stdout.reconfigure(line_buffering=True)
    print_machine()
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else ROUNDS
    rows = samples(SECONDS)
    with tempfile.TemporaryDirectory() as tmp:
        check_same_samples(tmp, rows)
        out = {name: os.path.join(tmp, f"{name}.edf") for name in ("ours", "filtering", "plain")}
        times = interleaved({
            "orvia recorder + writer": lambda: ours(out["ours"], rows),
            "pyedflib + scipy high-pass": lambda: pyedflib_filtering(out["filtering"], rows),
            "pyedflib alone (no filter)": lambda: pyedflib_plain(out["plain"], rows),
        }, rounds)
        size = os.path.getsize(out["ours"])
    print(f"{SECONDS} s of 32 channels at {RATE} Hz ({size / 2**20:.1f} MiB), {rounds} rounds, "
          f"x real time:")
    for name, values in times.items():
        best, median = min_median(values)
        print(f"  {name:28s} best {SECONDS / best:6.0f}x  median {SECONDS / median:6.0f}x  "
              f"(median {median * 1e3:.0f} ms)")
    ours_times = times["orvia recorder + writer"]
    print(RATIO + ":")
    for name in list(times)[1:]:
        print(f"  against {name:28s} {ratio_text(ratios(ours_times, times[name]))}")


if __name__ == "__main__":
    main()
