"""EEG over loopback TCP to a Python callable, 32 channels at 2000 Hz, against a server that
writes a pre-built stream as fast as the socket takes it.

Two clients read the same stream in the same run, side by side:
- the SDK: PyTcpClient.start_data_stream with a MessageParser, the EEG callable receiving one
  dict per batch of 250 rows;
- a pure-Python client: asyncio socket reads, frame cutting with a C CRC (crcmod), google.protobuf
  decoding and numpy conversion to microvolts, the same callable on batches of 250 rows.

Each figure is a multiple of real time: the stream's duration over the wall time from the start
of the connection to the callable's last call, callable included. Rows that did not reach the
callable (a callable that falls too far behind loses the oldest batches) are reported.

Run with the package installed (see scripts/test.sh):
    python bench/tcp_bench.py
"""

import asyncio
import logging
import os
import random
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

RATE = 2000
SECONDS = 60
BATCH = 250
ROUNDS = 3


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


async def settle(counter, total, idle=2.0):
    """Waits until every row arrived, or nothing arrived for `idle` seconds."""
    seen, since = -1, time.perf_counter()
    while counter.rows < total:
        await asyncio.sleep(0.01)
        if counter.rows != seen:
            seen, since = counter.rows, time.perf_counter()
        elif time.perf_counter() - since > idle:
            break


async def sdk_round(mod, port, total):
    counter = Counter()
    mod.clear_eeg_buffer()
    mod.set_eeg_data_callback(counter)
    client = mod.PyTcpClient("127.0.0.1", port)
    start = time.perf_counter()
    await client.start_data_stream(mod.MessageParser("bench", mod.MsgType.Orvia))
    await settle(counter, total)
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
    testing_dir = os.environ.get("ORVIA_TESTING_DIR")
    if testing_dir:
        sys.path.insert(0, testing_dir)
    # Every full-size read is logged as a warning: keep the module's records out of the figures.
    logging.getLogger("orvia_sdk").setLevel(logging.ERROR)
    import orvia_sdk._orvia_sdk as mod

    server = subprocess.Popen([sys.executable, __file__, "--serve", str(SECONDS)], stdout=subprocess.PIPE, text=True)
    try:
        port, size = map(int, server.stdout.readline().split())
        total = SECONDS * RATE
        print(f"stream: {SECONDS} s at {RATE} Hz x 32 channels, {size / 1e6:.1f} MB, over 127.0.0.1")
        mod.set_cfg(BATCH, 100, 250)

        async def rounds():
            for _ in range(ROUNDS):
                rows, took = await sdk_round(mod, port, total)
                print(f"SDK:          {SECONDS / took * rows / total:6.0f}x real time, "
                      f"{rows} of {total} rows, {size / took / 1e6:.0f} MB/s")
                rows, took = await python_round(port, total)
                print(f"pure Python:  {SECONDS / took * rows / total:6.0f}x real time, "
                      f"{rows} of {total} rows, {size / took / 1e6:.0f} MB/s")

        asyncio.run(rounds())
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        serve(int(sys.argv[2]))
    else:
        main()
