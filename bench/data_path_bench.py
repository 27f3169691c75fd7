"""EEG path from Python bytes to the Python EEG callable, 32 channels at 2000 Hz.

Bytes built by the test-side device encoder are fed through MessageParser.receive_data (chunks
as a TCP read would deliver them); the callable receives one dict per batch of 250 rows.

- throughput: the whole stream fed as fast as the callable keeps up (the feeder waits while
  more than MAX_BACKLOG batches are undelivered, since the EEG broadcast keeps only 256 and a
  lagging callable loses the oldest), until the callable has seen every row; printed as a
  multiple of real time (the stream's duration / wall time), callable included;
- latency: one batch at a time, from the call that hands over the batch's last byte to the
  callable's entry; p50, p99 and max over many batches;
- memory: resident set size while the stream is fed again and again;
- decode peers: the same bytes, in the same read-sized chunks, to the same per-batch dicts of
  lists handed to a Python callable, by two Python decoders: google.protobuf (frames cut with
  struct, every message parsed, blocks converted to microvolts with numpy per batch) and a
  vectorised numpy decoder (messages of one length share one layout, learnt once from
  google.protobuf and checked byte for byte on every message; counters and blocks cut out of
  all messages at once). Neither checks the CRC nor fills gaps, nor hops threads, so both are
  favoured; ours and the peers run interleaved, round by round;
- parsers on several Python threads: 1 and 4 threads, each with its own MessageParser, feed the
  same pre-built chunks at once, without and with the EEG callable (one for all threads, paced as
  above); aggregate MB/s and the speed-up of 4 threads over 1, cases interleaved round by round.
  Needs 4+ cores: `taskset -c 4-7`.

Run with the package installed (see scripts/test.sh); `taskset -c 2` in front measures one core:
    python bench/data_path_bench.py            # every section
    python bench/data_path_bench.py parsers    # parsers on several Python threads only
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
from simulated_headset import CRC_LENGTH, HEADER_LENGTH, PREFIX  # noqa: E402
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


# ---- decode peers ---------------------------------------------------------------------------

GROUPS = np.array(dev.CHANNEL_GROUPS)
SCALE = {g: np.float32(((9.0 / v) * 5.960464477539063e-08) * 1000000.0)
         for g, v in dev.GAINS.items()}


class FrameCutter:
    """Cuts frame payloads out of read-sized chunks (no CRC check)."""

    def __init__(self):
        self.buffer = b""

    def feed(self, chunk):
        data = self.buffer + chunk
        payloads, at = [], 0
        while True:
            start = data.find(PREFIX, at)
            if start < 0 or start + HEADER_LENGTH > len(data):
                break
            length = int.from_bytes(data[start + 6 : start + 8], "little")
            end = start + HEADER_LENGTH + length + CRC_LENGTH
            if end > len(data):
                break
            payloads.append(data[start + HEADER_LENGTH : end - CRC_LENGTH])
            at = end
        self.buffer = data[at:]
        return payloads


def to_microvolts(blocks, gain_index=0):
    """(n, 108) uint8 blocks -> (n, 32) float32 microvolts, as the SDK converts them."""
    raw = blocks.reshape(-1, 36, 3)[:, GROUPS].astype(np.int32)
    codes = (raw[..., 0] << 16) | (raw[..., 1] << 8) | raw[..., 2]
    codes = np.where(codes >= 1 << 23, codes - (1 << 24), codes)
    return (codes.astype(np.float64) * float(SCALE[gain_index])).astype(np.float32)


class Batcher:
    """Rows in, per-batch dicts of lists (the SDK's batch shape) out to `callable`."""

    def __init__(self, callable):
        self.callable = callable
        self.seqs, self.blocks, self.stats, self.times = [], [], [], []

    def add(self, seqs, blocks, stats, t):
        self.seqs.append(seqs)
        self.blocks.append(blocks)
        self.stats.append(stats)
        self.times.append(np.full(len(seqs), t))
        if sum(len(s) for s in self.seqs) >= BATCH:
            seqs, blocks = np.concatenate(self.seqs), np.concatenate(self.blocks)
            stats, times = np.concatenate(self.stats), np.concatenate(self.times)
            for at in range(0, len(seqs) - BATCH + 1, BATCH):
                rows = slice(at, at + BATCH)
                # float32 widened first: numpy lists float64 items far faster.
                uv = to_microvolts(blocks[rows]).astype(np.float64)
                self.callable({"sequence_numbers": seqs[rows].tolist(),
                               "lsl_timestamps": times[rows].tolist(),
                               "channels": uv.ravel().tolist(),
                               "rows": BATCH, "cols": 32, "stats": stats[rows].tolist()})
            rest = len(seqs) - len(seqs) % BATCH
            self.seqs, self.blocks = [seqs[rest:]], [blocks[rest:]]
            self.stats, self.times = [stats[rest:]], [times[rest:]]


def protobuf_peer(data, callable):
    main_app = dev.messages()["MainApp"]
    cutter, batcher = FrameCutter(), Batcher(callable)
    names = [f"sample_{i}" for i in range(1, 11)]
    for at in range(0, len(data), CHUNK):
        t = time.monotonic()
        for payload in cutter.feed(data[at : at + CHUNK]):
            eeg = main_app.FromString(payload).eeg.data
            samples = [getattr(eeg, n) for n in names if eeg.HasField(n)]
            blocks = np.frombuffer(b"".join(s.data for s in samples), np.uint8).reshape(-1, 108)
            batcher.add(np.array([s.timestamp for s in samples], np.uint32), blocks,
                        np.array([s.stat for s in samples], np.uint32), t)


class Layout:
    """Where one payload length keeps its counters and blocks, learnt from one message."""

    def __init__(self, payload):
        eeg = dev.messages()["MainApp"].FromString(payload).eeg.data
        self.length = len(payload)
        self.blocks, self.counters = [], []
        search = 0
        for i in range(1, 11):
            sample = getattr(eeg, f"sample_{i}")
            at = payload.index(sample.data, search)
            self.blocks.append(at)
            # The sample's counter varint sits before its block (field 1, then field 2's header).
            encoded = dev.messages()["EegSample"](timestamp=sample.timestamp).SerializeToString()
            self.counters.append((payload.rindex(encoded, search, at), len(encoded) - 1))
            search = at + 108
        self.block_index = np.array(self.blocks)[:, None] + np.arange(108)
        # Everything but counters, blocks and stats must match byte for byte.
        mask = np.ones(self.length, bool)
        mask[self.block_index.ravel()] = False
        for at, size in self.counters:
            mask[at + 1 : at + 1 + size] = False
        self.fixed = mask
        self.template = np.frombuffer(payload, np.uint8)[mask]

    def decode(self, rows):
        """(n, length) payloads -> counters (n*10) and blocks (n*10, 108), or None."""
        if not (rows[:, self.fixed] == self.template).all():
            return None
        blocks = rows[:, self.block_index].reshape(-1, 108)
        counters = np.zeros((len(rows), 10), np.uint64)
        for k, (at, size) in enumerate(self.counters):
            for b in range(size):
                byte = rows[:, at + 1 + b].astype(np.uint64)
                counters[:, k] |= (byte & 0x7F) << np.uint64(7 * b)
        return counters.ravel().astype(np.uint32), blocks


def numpy_peer(data, callable):
    cutter, batcher, layouts = FrameCutter(), Batcher(callable), {}
    main_app = dev.messages()["MainApp"]
    for at in range(0, len(data), CHUNK):
        t = time.monotonic()
        payloads = cutter.feed(data[at : at + CHUNK])
        # Messages of one length in a row are decoded together, in order.
        start = 0
        while start < len(payloads):
            end = start
            while end < len(payloads) and len(payloads[end]) == len(payloads[start]):
                end += 1
            length = len(payloads[start])
            layout = layouts.get(length) or layouts.setdefault(length, Layout(payloads[start]))
            rows = np.frombuffer(b"".join(payloads[start:end]), np.uint8).reshape(-1, length)
            decoded = layout.decode(rows)
            if decoded is None:  # a layout that does not hold: message by message
                for payload in payloads[start:end]:
                    eeg = main_app.FromString(payload).eeg.data
                    samples = [getattr(eeg, f"sample_{i}") for i in range(1, 11)]
                    blocks = np.frombuffer(b"".join(s.data for s in samples), np.uint8)
                    batcher.add(np.array([s.timestamp for s in samples], np.uint32),
                                blocks.reshape(-1, 108),
                                np.array([s.stat for s in samples], np.uint32), t)
            else:
                counters, blocks = decoded
                batcher.add(counters, blocks, np.zeros(len(counters), np.uint32), t)
            start = end


def peer_rate(peer, frames):
    data = b"".join(frames)
    counter = Counter()
    start = time.perf_counter()
    peer(data, counter)
    elapsed = time.perf_counter() - start
    if counter.rows != len(frames) * 10 // BATCH * BATCH:
        raise RuntimeError(f"{peer.__name__} delivered {counter.rows} rows")
    return len(frames) * 10 / RATE / elapsed


def check_peers(frames):
    """Both peers deliver what the SDK delivers for the first batches."""
    ours, theirs = [], []
    mod.clear_eeg_buffer()
    mod.set_eeg_data_callback(ours.append)
    parser = mod.MessageParser("bench-check", mod.MsgType.Orvia)
    parser.receive_data(b"".join(frames[:50]))
    deadline = time.monotonic() + 10
    while len(ours) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    mod.set_eeg_data_callback(None)
    for peer in (protobuf_peer, numpy_peer):
        theirs.clear()
        peer(b"".join(frames[:50]), theirs.append)
        for a, b in zip(ours, theirs):
            for key in ("sequence_numbers", "channels", "rows", "cols"):
                if a[key] != b[key]:
                    raise RuntimeError(f"{peer.__name__} differs from the SDK in {key}")


def decode_peers(frames, rounds=5):
    check_peers(frames)
    part = frames[: len(frames) // 6]  # 10 s per round
    rates = {"ours (bytes -> callable)": [], "google.protobuf peer": [],
             "vectorised numpy peer": []}
    for _ in range(rounds):
        rates["ours (bytes -> callable)"].append(throughput(part)[0])
        rates["google.protobuf peer"].append(peer_rate(protobuf_peer, part))
        rates["vectorised numpy peer"].append(peer_rate(numpy_peer, part))
    for name, values in rates.items():
        v = np.array(values)
        print(f"{name:26s} max {v.max():6.0f}x  median {np.median(v):6.0f}x real time  "
              f"spread {(v.max() - v.min()) / np.median(v):4.0%}")


# ---- parsers on several Python threads -------------------------------------------------------


def parsers_round(threads, chunks, rows, with_callable):
    """`threads` Python threads, each with its own MessageParser, feed the same chunks (`rows`
    rows) at once; with the callable set, paced on the rows it has seen (all threads together)
    and timed until it has seen them all. Returns the aggregate bytes per second."""
    counter = Counter() if with_callable else None
    mod.clear_eeg_buffer()
    mod.set_eeg_data_callback(counter)
    parsers = [mod.MessageParser(f"bench-thread-{i}", mod.MsgType.Orvia) for i in range(threads)]
    rows_per_chunk = rows / len(chunks)
    fed = [0] * threads  # rows each thread has handed over
    start = threading.Barrier(threads + 1)

    errors = []

    def feed(i):
        parser = parsers[i]
        start.wait()
        try:
            for k, chunk in enumerate(chunks):
                fed[i] = int((k + 1) * rows_per_chunk)
                if counter is not None and sum(fed) - counter.rows > MAX_BACKLOG * BATCH:
                    counter.wait_for(sum(fed) - MAX_BACKLOG * BATCH // 2)
                parser.receive_data(chunk)
        except Exception as error:  # raised again on the main thread
            errors.append(error)

    feeders = [threading.Thread(target=feed, args=(i,)) for i in range(threads)]
    for feeder in feeders:
        feeder.start()
    start.wait()
    t0 = time.perf_counter()
    for feeder in feeders:
        feeder.join()
    if errors:
        raise errors[0]
    if counter is not None:
        counter.wait_for(threads * rows)
    elapsed = time.perf_counter() - t0
    mod.set_eeg_data_callback(None)
    return threads * sum(map(len, chunks)) / elapsed


def parallel_parsers(frames, rounds=5):
    """Four parsers from four Python threads against one: receive_data releases the interpreter
    lock while it parses, so the parsers should scale with the cores; the EEG callable, one
    thread for all, bounds the case with it."""
    data = b"".join(frames)
    chunks = [data[at : at + CHUNK] for at in range(0, len(data), CHUNK)]
    rows = len(frames) * 10
    cases = [(n, c) for c in (False, True) for n in (1, 4)]
    rates = {case: [] for case in cases}
    for _ in range(rounds):
        for case in cases:
            rates[case].append(parsers_round(case[0], chunks, rows, case[1]))
    print(f"four parsers from four Python threads ({len(os.sched_getaffinity(0))} cores), "
          f"aggregate MB/s over {rounds} rounds:")
    for with_callable in (False, True):
        medians = {}
        for n in (1, 4):
            v = np.array(rates[(n, with_callable)]) / 1e6
            medians[n] = np.median(v)
            print(f"  {n} thread{'s' if n > 1 else ' '} {'with' if with_callable else 'no  '} "
                  f"callable: min {v.min():6.0f}  median {medians[n]:6.0f} MB/s")
        print(f"  speed-up of 4 over 1 {'with' if with_callable else 'without'} the callable: "
              f"{medians[4] / medians[1]:.2f}x (median over median)")


def main():
    sys.stdout.reconfigure(line_buffering=True)
    mod.set_cfg(BATCH, 100, 250)
    frames = stream(SECONDS)
    print(f"stream: {SECONDS} s at {RATE} Hz x 32 channels, {len(frames)} messages, "
          f"{sum(map(len, frames)) / 1e6:.1f} MB")
    print(f"cores available: {len(os.sched_getaffinity(0))}")
    if sys.argv[1:] == ["parsers"]:  # that section only
        parallel_parsers(frames)
        return
    for _ in range(3):
        x, waited, rate = throughput(frames)
        print(f"throughput: {x:.0f}x real time with the callable, {rate / 1e6:.0f} MB/s "
              f"(feeder waited for the callable {100 * waited:.0f}% of the time)")
    p50, p99, worst = latency(frames)
    print(f"latency last byte -> callable: p50 {p50:.3f} ms, p99 {p99:.3f} ms, "
          f"max {worst:.3f} ms")
    samples = memory(frames)
    print("rss MB per round of", SECONDS, "s:", " ".join(f"{s:.0f}" for s in samples))
    decode_peers(frames)
    parallel_parsers(frames)


if __name__ == "__main__":
    main()
