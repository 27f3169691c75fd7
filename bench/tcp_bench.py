"""EEG over loopback TCP to a Python callable, 32 channels at 2000 Hz, against a server that
writes a pre-built stream as fast as the socket takes it.

Two clients read the same stream in the same run, side by side:
- the SDK: PyTcpClient.start_data_stream with a MessageParser, the EEG callable receiving one
  dict per batch of 250 rows;
- a pure-Python client: asyncio socket reads, frame cutting with a C CRC (crcmod), google.protobuf
  decoding and numpy conversion to microvolts, the same callable on batches of 250 rows.

Each figure is a multiple of real time: the stream's duration over the wall time from the start
of the connection to the callable's last call, callable included. The two clients take turns,
round by round (the first to run alternates), and each round gives the ratio of our time to the
pure-Python client's. A round in which our callable fell behind and lost batches (the EEG
broadcast keeps the newest 256; the worker logs how many it skipped) is reported as lossy with
the rows lost, and left out of the throughput figures and the ratios. The stream is 30 s, a
backlog the broadcast holds whole: our reader outruns the callable, so a longer flood (more than
any headset sends at once) would only measure by how much.

Run with the package installed (see scripts/test.sh):
    python bench/tcp_bench.py [rounds]
"""

import asyncio
import logging
import os
import random
import re
import socket
import subprocess
import sys
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import numpy as np  # noqa: E402

import simulated_headset as sim  # noqa: E402
from _rounds import RATIO, min_median, print_machine, ratio_text, ratios  # noqa: E402

RATE = 2000
SECONDS = 30  # 240 batches of 250 rows: the EEG broadcast holds them all
BATCH = 250
ROUNDS = 7
IDLE = 30.0  # seconds without a row or a lag report before a round is given up


def build_stream(seconds):
    m = sim.messages()
    rng = random.Random(1)
    blocks = [bytes(rng.randrange(256) for _ in range(108)) for _ in range(64)]
    frames = []
    for n in range(seconds * RATE // 10):
        data = m["EegData"](freq=4, gain=4)
        for k in range(10):
            i = n * 10 + k
            getattr(data, f"sample_{k + 1}").CopyFrom(m["EegSample"](timestamp=i, data=blocks[i % 64]))
        frames.append(sim.build_frame(m["MainApp"](eeg=m["EegAcqResponse"](data=data)).SerializeToString()))
    return b"".join(frames)


def serve(seconds):
    """The server process: prints its port, then writes the stream to every connection."""
    stream = build_stream(seconds)
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], len(stream), flush=True)

    def send(conn):
        with conn:
            conn.sendall(stream)
            conn.shutdown(socket.SHUT_WR)
            while conn.recv(65536):
                pass

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=send, args=(conn,), daemon=True).start()


class Counter:
    def __init__(self):
        self.rows = 0
        self.last = None
        self.lock = threading.Lock()

    def __call__(self, batch):
        with self.lock:
            self.rows += batch["rows"]
            self.last = time.perf_counter()


class LagCounter(logging.Handler):
    """Counts the batches the EEG callable's worker reports as skipped."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.batches = 0

    def emit(self, record):
        found = re.search(r"user callback worker lagged by (\d+) batches", record.getMessage())
        if found:
            self.batches += int(found.group(1))


async def settle(counter, lags, total):
    """Waits until every row has been delivered or reported lost."""
    seen, since = -1, time.perf_counter()
    while counter.rows + lags.batches * BATCH < total:
        await asyncio.sleep(0.01)
        progress = counter.rows + lags.batches * BATCH
        if progress != seen:
            seen, since = progress, time.perf_counter()
        elif time.perf_counter() - since > IDLE:
            raise RuntimeError(f"{total - counter.rows} rows neither delivered nor reported lost")


async def sdk_round(mod, lags, port, total):
    counter = Counter()
    lags.batches = 0
    mod.clear_eeg_buffer()
    mod.set_eeg_data_callback(counter)
    client = mod.PyTcpClient("127.0.0.1", port)
    start = time.perf_counter()
    await client.start_data_stream(mod.MessageParser("bench", mod.MsgType.Orvia))
    await settle(counter, lags, total)
    await client.disconnect_tcp()
    mod.set_eeg_data_callback(None)
    return counter.rows, counter.last - start


def python_client_parts():
    import crcmod.predefined

    crc = crcmod.predefined.mkCrcFun("modbus")
    main_app = sim.messages()["MainApp"]
    groups = np.array(sim.CHANNEL_GROUPS)
    scale = sim.microvolts_per_code(4)
    return crc, main_app, groups, scale


async def python_round(port, total):
    crc, main_app, groups, scale = python_client_parts()
    counter = Counter()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    start = time.perf_counter()
    buf = bytearray()
    blocks, seqs = [], []
    prefix, header = sim.PREFIX, sim.HEADER_LENGTH

    def flush():
        raw = np.frombuffer(b"".join(blocks), dtype=np.uint8).reshape(len(blocks), 36, 3)[:, groups].astype(np.int32)
        codes = (raw[..., 0] << 16) | (raw[..., 1] << 8) | raw[..., 2]
        codes = np.where(codes >= 1 << 23, codes - (1 << 24), codes)
        values = codes * scale
        counter({"sequence_numbers": list(seqs), "channels": values.ravel().tolist(),
                 "rows": len(blocks), "cols": 32})
        blocks.clear()
        seqs.clear()

    while True:
        data = await reader.read(81920)
        if not data:
            break
        buf += data
        at = 0
        while True:
            start_at = buf.find(prefix, at)
            if start_at < 0 or len(buf) - start_at < header:
                break
            length = int.from_bytes(buf[start_at + 6 : start_at + 8], "little")
            end = start_at + header + length + 2
            if end > len(buf):
                break
            frame = bytes(buf[start_at:end])
            at = end
            if crc(frame[:-2]) != int.from_bytes(frame[-2:], "little"):
                continue
            msg = main_app.FromString(frame[header:-2])
            if msg.eeg.HasField("data"):
                d = msg.eeg.data
                for s in (d.sample_1, d.sample_2, d.sample_3, d.sample_4, d.sample_5,
                          d.sample_6, d.sample_7, d.sample_8, d.sample_9, d.sample_10):
                    if s.data:
                        blocks.append(s.data)
                        seqs.append(s.timestamp)
                        if len(blocks) == BATCH:
                            flush()
        del buf[:at]
    if blocks:
        flush()
    writer.close()
    return counter.rows, counter.last - start


def main():
    sys.stdout.reconfigure(line_buffering=True)
    print_machine()
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else ROUNDS
    testing_dir = os.environ.get("ORVIA_TESTING_DIR")
    if testing_dir:
        sys.path.insert(0, testing_dir)
    # Every full-size read is logged as a warning: keep the module's records out of the figures,
    # but for the EEG worker's reports of skipped batches.
    logging.getLogger("orvia_sdk").setLevel(logging.ERROR)
    lags = LagCounter()
    data_logger = logging.getLogger("orvia_sdk.orvia.data")
    data_logger.setLevel(logging.WARNING)
    data_logger.addHandler(lags)
    data_logger.propagate = False
    import orvia_sdk._orvia_sdk as mod

    server = subprocess.Popen([sys.executable, __file__, "--serve", str(SECONDS)], stdout=subprocess.PIPE, text=True)
    try:
        port, size = map(int, server.stdout.readline().split())
        total = SECONDS * RATE
        print(f"stream: {SECONDS} s at {RATE} Hz x 32 channels, {size / 1e6:.1f} MB, "
              f"over 127.0.0.1, {rounds} rounds")
        mod.set_cfg(BATCH, 100, 250)

        async def sdk():  # None for a lossy round
            rows, took = await sdk_round(mod, lags, port, total)
            return took if rows == total else None

        async def python():
            rows, took = await python_round(port, total)
            if rows != total:
                raise RuntimeError(f"the pure-Python client delivered {rows} of {total} rows")
            return took

        async def run_rounds():
            ours, peer = [], []
            for r in range(rounds):
                sides = [(sdk, ours), (python, peer)]
                for side, times in sides if r % 2 == 0 else sides[::-1]:
                    times.append(await side())
                if ours[-1] is None:
                    line = f"LOSSY, {lags.batches * BATCH} of {total} rows lost (left out)"
                else:
                    line = (f"ours {ours[-1]:6.3f} s ({SECONDS / ours[-1]:5.0f}x real time), "
                            f"ratio {ours[-1] / peer[-1]:.3f}")
                print(f"round {r + 1}: pure Python {peer[-1]:6.3f} s "
                      f"({SECONDS / peer[-1]:5.0f}x real time), {line}")
            return ours, peer

        ours, peer = asyncio.run(run_rounds())
        lossless = [t for t in ours if t is not None]
        print(f"lossy rounds of ours: {len(ours) - len(lossless)} of {len(ours)}")
        for name, times in (("SDK", lossless), ("pure Python", peer)):
            if times:
                best, median = min_median(times)
                print(f"{name:12s} best {SECONDS / best:5.0f}x, median {SECONDS / median:5.0f}x "
                      f"real time ({size / median / 1e6:.0f} MB/s)")
        print(f"{RATIO}: {ratio_text(ratios(ours, peer))}")
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        serve(int(sys.argv[2]))
    else:
        main()
