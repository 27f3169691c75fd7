"""EEG path from Python bytes to the Python EEG callable, 32 channels at 2000 Hz.

Bytes built by the test-side device encoder are fed through MessageParser.receive_data (chunks
as a TCP read would deliver them); the callable receives one dict per batch of 250 rows.

- throughput: the whole stream fed as fast as the callable keeps up (the feeder waits while
  more than MAX_BACKLOG batches are undelivered, since the EEG broadcast keeps only 256 and a
  lagging callable loses the oldest), until the callable has seen every row; printed as a
  multiple of real time (the stream's duration / wall time), callable included;
- latency: one batch at a time, from the call that hands over the batch's last byte to the
  callable's entry; p50, p99 and max over many batches;
- memory: resident set size while the stream is fed again and again.

Run with the package installed (see scripts/test.sh); `taskset -c 2` in front measures one core:
    python bench/data_path_bench.py
"""

import os
import random
import sys
import threading
import time

# numpy (used for percentiles only) must not start spinning BLAS threads beside the measured ones.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
testing_dir = os.environ.get("ORVIA_TESTING_DIR")
if testing_dir:
    sys.path.insert(0, testing_dir)

import numpy as np  # noqa: E402

import device_frames as dev  # noqa: E402
import orvia_sdk._orvia_sdk as mod  # noqa: E402

RATE = 2000
SECONDS = 60
BATCH = 250
CHUNK = 81920
MAX_BACKLOG = 128  # undelivered batches the feeder allows; the EEG broadcast keeps 256


def stream(seconds, first=0):
    rng = random.Random(1)
    blocks = [dev.random_block(rng) for _ in range(64)]
    frames = []
    for m in range(seconds * RATE // 10):
        samples = [(first + m * 10 + k, blocks[(m * 10 + k) % 64], 0) for k in range(10)]
        frames.append(dev.mcu_frame(dev.eeg_message(samples, freq=4)))
    return frames


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


class Counter:
    """The EEG callable: counts delivered rows."""

    def __init__(self):
        self.rows = 0
        self.changed = threading.Condition()

    def __call__(self, batch):
        with self.changed:
            self.rows += batch["rows"]
            self.changed.notify_all()

    def wait_for(self, rows, timeout=60):
        with self.changed:
            if not self.changed.wait_for(lambda: self.rows >= rows, timeout):
                raise RuntimeError(f"{rows - self.rows} rows not delivered")


def feed_paced(parser, data, rows, counter, rows_before=0):
    """Feeds `data` (holding `rows` rows) in read-sized chunks, never more than MAX_BACKLOG
    batches ahead of the callable. Returns the time spent waiting for it."""
    row_bytes = len(data) / rows
    waited = 0.0
    for at in range(0, len(data), CHUNK):
        fed_rows = rows_before + int((at + CHUNK) / row_bytes)
        if fed_rows - counter.rows > MAX_BACKLOG * BATCH:
            t = time.perf_counter()
            counter.wait_for(fed_rows - MAX_BACKLOG * BATCH // 2)
            waited += time.perf_counter() - t
        parser.receive_data(data[at : at + CHUNK])
    return waited


def throughput(frames):
    data = b"".join(frames)
    total_rows = len(frames) * 10
    counter = Counter()
    mod.clear_eeg_buffer()
    mod.set_eeg_data_callback(counter)
    parser = mod.MessageParser("bench", mod.MsgType.Orvia)
    start = time.perf_counter()
    waited = feed_paced(parser, data, total_rows, counter)
    counter.wait_for(total_rows)
    end = time.perf_counter()
    mod.set_eeg_data_callback(None)
    seconds = total_rows / RATE
    return seconds / (end - start), waited / (end - start), len(data) / (end - start)


def latency(frames, batches=400):
    per_batch = BATCH // 10
    entry = []
    got = threading.Event()

    def on_eeg(batch):
        entry.append(time.perf_counter())
        got.set()

    mod.clear_eeg_buffer()
    mod.set_eeg_data_callback(on_eeg)
    parser = mod.MessageParser("bench-latency", mod.MsgType.Orvia)
    delays = []
    for b in range(batches):
        data = b"".join(frames[b * per_batch : (b + 1) * per_batch])
        got.clear()
        parser.receive_data(data[:-1])
        t0 = time.perf_counter()
        parser.receive_data(data[-1:])
        if not got.wait(5):
            raise RuntimeError("batch not delivered")
        delays.append(entry[-1] - t0)
        time.sleep(0.002)
    mod.set_eeg_data_callback(None)
    d = np.array(delays[10:]) * 1e3
    return np.percentile(d, 50), np.percentile(d, 99), d.max()


def memory(frames, rounds=20):
    data = b"".join(frames)
    counter = Counter()
    mod.set_eeg_data_callback(counter)
    parser = mod.MessageParser("bench-memory", mod.MsgType.Orvia)
    samples = []
    for r in range(rounds):
        feed_paced(parser, data, len(frames) * 10, counter, r * len(frames) * 10)
        counter.wait_for((r + 1) * len(frames) * 10)
        samples.append(rss_mb())
    mod.set_eeg_data_callback(None)
    return samples


def main():
    sys.stdout.reconfigure(line_buffering=True)
    mod.set_cfg(BATCH, 100, 250)
    frames = stream(SECONDS)
    print(f"stream: {SECONDS} s at {RATE} Hz x 32 channels, {len(frames)} messages, "
          f"{sum(map(len, frames)) / 1e6:.1f} MB")
    print(f"cores available: {len(os.sched_getaffinity(0))}")
    for _ in range(3):
        x, waited, rate = throughput(frames)
        print(f"throughput: {x:.0f}x real time with the callable, {rate / 1e6:.0f} MB/s "
              f"(feeder waited for the callable {100 * waited:.0f}% of the time)")
    p50, p99, worst = latency(frames)
    print(f"latency last byte -> callable: p50 {p50:.3f} ms, p99 {p99:.3f} ms, "
          f"max {worst:.3f} ms")
    samples = memory(frames)
    print("rss MB per round of", SECONDS, "s:", " ".join(f"{s:.0f}" for s in samples))


if __name__ == "__main__":
    main()
