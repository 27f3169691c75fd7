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
- decode peers: the same bytes, in the same read-sized chunks, to a Python callable in batches
  of 250 rows, by Python decoders: google.protobuf (frames cut with bytes.find, every message
  parsed, blocks converted to microvolts with numpy) and a vectorised numpy decoder (a frame
  index of the whole chunk at once; runs of frames of one length viewed as one array, whose
  layout is learnt once from google.protobuf and checked on every message; counters and blocks
  gathered for all messages at once). The numpy decoder is reported twice: handing over the
  SDK's dict of lists, and handing over ndarrays. No peer checks the CRC, fills gaps or hops
  threads, so all are favoured; ours and the peers take turns round by round, and each round
  gives the ratio of our time to each peer's;
- parsers on several Python threads: 1 and 4 threads, each with its own MessageParser, feed the
  same pre-built chunks at once, without and with the EEG callable (one for all threads, paced as
  above); aggregate MB/s and the speed-up of 4 threads over 1 per round, cases interleaved.

Every thread of the process (ours and the peers alike) is pinned: to one CPU for every section
but the last (--cpus), to four for the parsers on several threads (--parsers-cpus).

Run with the package installed (see scripts/test.sh):
    python bench/data_path_bench.py            # every section
    python bench/data_path_bench.py parsers    # parsers on several Python threads only
"""

import argparse
import os
import random
import statistics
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
from _rounds import (RATIO, interleaved, min_median, parse_cpus, pin, print_machine,  # noqa: E402
                     ratio_text, ratios)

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
SCALE = {g: float(np.float32(((9.0 / v) * 5.960464477539063e-08) * 1000000.0))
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
    # Each 24-bit code as the top three bytes of a big-endian int32, shifted back down with its
    # sign.
    words = np.zeros((len(blocks), 32, 4), np.uint8)
    words[..., :3] = blocks.reshape(-1, 36, 3)[:, GROUPS]
    codes = words.view(">i4")[..., 0] >> 8
    return (codes * SCALE[gain_index]).astype(np.float32)


class Batcher:
    """Rows in, batches of BATCH rows out to `callable`: as the SDK hands them over (a dict of
    lists) or as a dict of ndarrays."""

    def __init__(self, callable, lists=True):
        self.callable, self.lists = callable, lists
        self.parts, self.held = [], 0

    def add(self, seqs, uv, stats, t):
        self.parts.append((seqs, uv, stats, np.full(len(seqs), t)))
        self.held += len(seqs)
        if self.held < BATCH:
            return
        seqs, uv, stats, times = (np.concatenate(p) for p in zip(*self.parts))
        full = self.held - self.held % BATCH
        for at in range(0, full, BATCH):
            rows = slice(at, at + BATCH)
            if self.lists:
                # float32 widened first: numpy lists float64 items far faster.
                batch = {"sequence_numbers": seqs[rows].tolist(),
                         "lsl_timestamps": times[rows].tolist(),
                         "channels": uv[rows].astype(np.float64).ravel().tolist(),
                         "stats": stats[rows].tolist()}
            else:
                batch = {"sequence_numbers": seqs[rows], "lsl_timestamps": times[rows],
                         "channels": uv[rows], "stats": stats[rows]}
            batch.update(rows=BATCH, cols=32)
            self.callable(batch)
        self.parts = [(seqs[full:], uv[full:], stats[full:], times[full:])]
        self.held -= full


SAMPLE_FIELDS = [f"sample_{i}" for i in range(1, 11)]


def decode_messages(main_app, payloads):
    """Counters, blocks (n, 108) and status values of every sample of `payloads`, each message
    parsed with google.protobuf."""
    seqs, blocks, stats = [], [], []
    for payload in payloads:
        eeg = main_app.FromString(payload).eeg.data
        for name in SAMPLE_FIELDS:
            if eeg.HasField(name):
                sample = getattr(eeg, name)
                seqs.append(sample.timestamp)
                blocks.append(sample.data)
                stats.append(sample.stat)
    blocks = np.frombuffer(b"".join(blocks), np.uint8).reshape(-1, 108)
    return np.array(seqs, np.uint32), blocks, np.array(stats, np.uint32)


def protobuf_peer(data, callable):
    main_app = dev.messages()["MainApp"]
    cutter, batcher = FrameCutter(), Batcher(callable)
    for at in range(0, len(data), CHUNK):
        t = time.monotonic()
        seqs, blocks, stats = decode_messages(main_app, cutter.feed(data[at : at + CHUNK]))
        batcher.add(seqs, to_microvolts(blocks), stats, t)


class Layout:
    """Where the payloads of one length keep their counters and blocks, learnt from one message
    with google.protobuf; every other byte must match that message."""

    def __init__(self, payload):
        eeg = dev.messages()["MainApp"].FromString(payload).eeg.data
        blocks, counters, search = [], [], 0
        for i in range(1, 11):
            sample = getattr(eeg, f"sample_{i}")
            at = payload.index(sample.data, search)
            blocks.append(at)
            # The sample's counter varint sits before its block (its tag, the varint, then the
            # block's tag and length).
            encoded = dev.messages()["EegSample"](timestamp=sample.timestamp).SerializeToString()
            counters.append((payload.rindex(encoded, search, at) + 1, len(encoded) - 1))
            search = at + 108
        self.block_columns = (np.array(blocks)[:, None] + np.arange(108)).ravel()
        # Counter bytes as a (10, widest) table of columns; missing bytes read column 0 with
        # weight 0.
        width = max(size for _, size in counters)
        self.counter_columns = np.zeros((10, width), np.intp)
        self.counter_shifts = np.zeros((10, width), np.uint32)
        self.counter_used = np.zeros((10, width), np.uint32)
        for k, (at, size) in enumerate(counters):
            self.counter_columns[k, :size] = np.arange(at, at + size)
            self.counter_shifts[k, :size] = 7 * np.arange(size)
            self.counter_used[k, :size] = 0x7F
        fixed = np.ones(len(payload), bool)
        fixed[self.block_columns] = False
        fixed[self.counter_columns[self.counter_used != 0]] = False
        self.fixed = np.flatnonzero(fixed)
        self.template = np.frombuffer(payload, np.uint8)[self.fixed]

    def decode(self, rows):
        """(n, length) payloads -> counters (n*10) and blocks (n*10, 108), or None when a
        message is laid out otherwise."""
        if not (rows[:, self.fixed] == self.template).all():
            return None
        blocks = rows[:, self.block_columns].reshape(-1, 108)
        parts = (rows[:, self.counter_columns] & self.counter_used) << self.counter_shifts
        return np.bitwise_or.reduce(parts, axis=2).ravel(), blocks


def frame_index(data):
    """Starts and lengths of the complete frames in `data` (which begins with a frame), found
    at once: every place of the prefix, kept when each frame ends where the next begins."""
    arr = np.frombuffer(data, np.uint8)
    n = len(arr) - HEADER_LENGTH + 1
    if n <= 0:
        return np.empty(0, np.intp), np.empty(0, np.intp)
    hits = np.ones(n, bool)
    for i, byte in enumerate(PREFIX):
        hits &= arr[i : i + n] == byte
    starts = np.flatnonzero(hits)
    payload = arr[starts + 6] | (arr[starts + 7].astype(np.intp) << 8)
    lengths = payload + HEADER_LENGTH + CRC_LENGTH
    complete = starts + lengths <= len(arr)
    starts, lengths = starts[complete], lengths[complete]
    if len(starts) and (starts[0] != 0 or (starts[1:] != (starts + lengths)[:-1]).any()):
        return None  # a prefix inside a payload: the caller cuts frame by frame
    return starts, lengths


def numpy_peer(data, callable, lists=True):
    batcher, layouts, rest = Batcher(callable, lists), {}, b""
    main_app = dev.messages()["MainApp"]
    header, crc = HEADER_LENGTH, CRC_LENGTH

    def one_by_one(payloads, t):
        seqs, blocks, stats = decode_messages(main_app, payloads)
        batcher.add(seqs, to_microvolts(blocks), stats, t)

    for at in range(0, len(data), CHUNK):
        t = time.monotonic()
        chunk = rest + data[at : at + CHUNK]
        index = frame_index(chunk)
        if index is None:
            cutter = FrameCutter()
            one_by_one(cutter.feed(chunk), t)
            rest = cutter.buffer
            continue
        starts, lengths = index
        rest = chunk[starts[-1] + lengths[-1]:] if len(starts) else chunk
        # Runs of frames of one length lie evenly spaced: each run is one (frames, length) view.
        runs = np.flatnonzero(np.diff(lengths)) + 1
        for first, count in zip(np.r_[0, runs], np.diff(np.r_[0, runs, len(starts)])):
            length = int(lengths[first])
            frames = np.frombuffer(chunk, np.uint8, count * length, int(starts[first]))
            rows = frames.reshape(count, length)[:, header : length - crc]
            payload_length = length - header - crc
            layout = layouts.get(payload_length)
            if layout is None:
                layout = layouts[payload_length] = Layout(rows[0].tobytes())
            decoded = layout.decode(rows)
            if decoded is None:  # a layout that does not hold: message by message
                one_by_one([row.tobytes() for row in rows], t)
            else:
                counters, blocks = decoded
                batcher.add(counters, to_microvolts(blocks), np.zeros(len(counters), np.uint32), t)


def numpy_peer_arrays(data, callable):
    numpy_peer(data, callable, lists=False)


PEERS = {"google.protobuf": protobuf_peer, "numpy, lists out": numpy_peer,
         "numpy, ndarrays out": numpy_peer_arrays}


def peer_time(peer, data, rows):
    counter = Counter()
    start = time.perf_counter()
    peer(data, counter)
    elapsed = time.perf_counter() - start
    if counter.rows != rows // BATCH * BATCH:
        raise RuntimeError(f"{peer.__name__} delivered {counter.rows} rows")
    return elapsed


def check_peers(frames):
    """Every peer delivers what the SDK delivers for the first batches."""
    ours, theirs = [], []
    mod.clear_eeg_buffer()
    mod.set_eeg_data_callback(ours.append)
    parser = mod.MessageParser("bench-check", mod.MsgType.Orvia)
    parser.receive_data(b"".join(frames[:100]))
    deadline = time.monotonic() + 30
    while len(ours) < 4 and time.monotonic() < deadline:
        time.sleep(0.01)
    mod.set_eeg_data_callback(None)
    for name, peer in PEERS.items():
        theirs.clear()
        peer(b"".join(frames[:100]), theirs.append)
        if len(theirs) != len(ours):
            raise RuntimeError(f"the {name} peer delivered {len(theirs)} batches, ours {len(ours)}")
        for a, b in zip(ours, theirs):
            for key in ("sequence_numbers", "channels", "rows", "cols", "stats"):
                value = b[key].ravel().tolist() if isinstance(b[key], np.ndarray) else b[key]
                if a[key] != value:
                    raise RuntimeError(f"the {name} peer differs from the SDK in {key}")


def decode_peers(frames, rounds):
    check_peers(frames)
    part = frames[: len(frames) // 6]  # 10 s per round
    data, rows = b"".join(part), len(part) * 10
    sides = {"ours (bytes -> callable)": lambda: rows / RATE / throughput(part)[0]}
    sides.update({name: (lambda p=peer: peer_time(p, data, rows)) for name, peer in PEERS.items()})
    times = interleaved(sides, rounds)
    print(f"decoders from the same bytes to a Python callable, {rows / RATE:.0f} s per round, "
          f"{rounds} rounds (x real time, best and median round):")
    for name, values in times.items():
        best, median = min_median(values)
        print(f"  {name:26s} best {rows / RATE / best:6.0f}x  median {rows / RATE / median:6.0f}x")
    ours = times["ours (bytes -> callable)"]
    print(RATIO + ":")
    for name in PEERS:
        print(f"  against {name:21s} {ratio_text(ratios(ours, times[name]))}")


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


def parallel_parsers(frames, rounds):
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
        for n in (1, 4):
            v = rates[(n, with_callable)]
            best, median = max(v), statistics.median(v)
            print(f"  {n} thread{'s' if n > 1 else ' '} {'with' if with_callable else 'no  '} "
                  f"callable: best {best / 1e6:6.0f}  median {median / 1e6:6.0f} MB/s")
        # MB/s of four threads over MB/s of one, round by round.
        speedups = ratios(rates[(4, with_callable)], rates[(1, with_callable)])
        print(f"  speed-up of 4 over 1 {'with' if with_callable else 'without'} the callable, "
              f"per round: {ratio_text(speedups)}")


def main():
    sys.stdout.reconfigure(line_buffering=True)
    allowed = sorted(os.sched_getaffinity(0))
    parser = argparse.ArgumentParser()
    parser.add_argument("section", nargs="?", choices=["parsers"],
                        help="run the parsers on several Python threads only")
    parser.add_argument("--cpus", type=parse_cpus, default={allowed[-1]},
                        help="CPUs of every section but the parsers' (default: one, the last)")
    parser.add_argument("--parsers-cpus", type=parse_cpus, default=set(allowed[-4:]),
                        help="CPUs of the parsers on several threads (default: the last four)")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    print_machine()
    mod.set_cfg(BATCH, 100, 250)
    frames = stream(SECONDS)
    print(f"stream: {SECONDS} s at {RATE} Hz x 32 channels, {len(frames)} messages, "
          f"{sum(map(len, frames)) / 1e6:.1f} MB")
    if args.section != "parsers":
        # Ours and the peers under the same affinity: every thread of the process, the SDK's
        # workers included.
        pin(args.cpus)
        print(f"pinned to CPUs {sorted(args.cpus)}")
        for _ in range(3):
            x, waited, rate = throughput(frames)
            print(f"throughput: {x:.0f}x real time with the callable, {rate / 1e6:.0f} MB/s "
                  f"(feeder waited for the callable {100 * waited:.0f}% of the time)")
        p50, p99, worst = latency(frames)
        print(f"latency last byte -> callable: p50 {p50:.3f} ms, p99 {p99:.3f} ms, "
              f"max {worst:.3f} ms")
        samples = memory(frames)
        print("rss MB per round of", SECONDS, "s:", " ".join(f"{s:.0f}" for s in samples))
        decode_peers(frames, args.rounds)
    pin(args.parsers_cpus)
    print(f"pinned to CPUs {sorted(args.parsers_cpus)}")
    parallel_parsers(frames, args.rounds)


if __name__ == "__main__":
    main()
