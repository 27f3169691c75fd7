"""EDF recording throughput, 32 channels at 2000 Hz, side by side with pyedflib.

The same microvolt samples (sines with noise, float64) are written twice in the same run:
- ours: the recorder (trigger scan, 0.16 Hz high-pass, limiting, record cutting) and the EDF+
  writer, fed batches of 250 rows as a recording is, on one thread;
- pyedflib: an EdfWriter (EDF+) fed one one-second record per writeSamples call, with the same
  signal headers; it converts to digital values but filters nothing.
Printed as multiples of real time (the stream's duration / wall time), best of a few runs.

Run with the package and the test-only module built (see scripts/test.sh):
    ORVIA_TESTING_DIR=build/py/testing python bench/edf_bench.py
"""

import os
import sys
import tempfile
import time

import numpy as np
import pyedflib

testing_dir = os.environ.get("ORVIA_TESTING_DIR")
if testing_dir:
    sys.path.insert(0, testing_dir)
import _orvia_testing as mod  # noqa: E402

RATE = 2000
SECONDS = 120
BATCH = 250
RUNS = 3


def samples():
    rng = np.random.default_rng(1)
    t = np.arange(RATE * SECONDS) / RATE
    rows = np.empty((t.size, 32))
    for c in range(32):
        rows[:, c] = 300.0 * np.sin(2 * np.pi * (c + 1) * t) + 1000.0
    return rows + rng.normal(0.0, 20.0, rows.shape)


def ours(path, rows):
    data = rows.tobytes()
    return min(mod.record_samples_for_bench(path, RATE, data, BATCH) for _ in range(RUNS))


def pyedflib_once(path, columns):
    headers = [{"label": f"EEG {c}", "dimension": "uV", "sample_frequency": RATE,
                "physical_max": 5000.0, "physical_min": -5000.0, "digital_max": 32767,
                "digital_min": -32768, "transducer": "Active dry electrode",
                "prefilter": "HP:0.16Hz"} for c in range(32)]
    begun = time.perf_counter()
    f = pyedflib.EdfWriter(path, 32, file_type=pyedflib.FILETYPE_EDFPLUS)
    f.setSignalHeaders(headers)
    for s in range(SECONDS):
        f.writeSamples([columns[c, s * RATE : (s + 1) * RATE] for c in range(32)])
    f.close()
    return time.perf_counter() - begun


def main():
    rows = samples()
    columns = np.ascontiguousarray(np.clip(rows, -5000.0, 5000.0).T)
    with tempfile.TemporaryDirectory() as tmp:
        ours_s = ours(os.path.join(tmp, "ours.edf"), rows)
        theirs_path = os.path.join(tmp, "pyedflib.edf")
        theirs_s = min(pyedflib_once(theirs_path, columns) for _ in range(RUNS))
        size = os.path.getsize(os.path.join(tmp, "ours.edf"))
    print(f"{SECONDS} s of 32 channels at {RATE} Hz ({size / 2**20:.1f} MiB):")
    for name, seconds in (("orvia recorder + writer", ours_s), ("pyedflib writer", theirs_s)):
        print(f"  {name:24s} {seconds * 1e3:8.1f} ms  {SECONDS / seconds:8.0f}x real time")


if __name__ == "__main__":
    main()
