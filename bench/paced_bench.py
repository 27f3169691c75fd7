"""EEG over loopback TCP at the headset's own pace, 32 channels at 2000 Hz and at 250 Hz: the CPU
that each client spends per streamed second, side by side in the same run.

Four processes besides this one, so that no side's CPU is counted against another's:
- two senders, one per client: each writes pre-built frames of 10 EEG samples (counters
  consecutive, a 10 Hz alpha sine plus noise, as the simulated headset builds them) on a TCP
  socket on 127.0.0.1 at the device's pace, one frame every 5 ms at 2000 Hz, every 40 ms at
  250 Hz, on an absolute schedule (no drift; a late frame goes out at once), and notes
  time.monotonic() after each frame's last byte was written;
- the SDK: PyTcpClient.start_data_stream with a MessageParser, the EEG callable receiving one
  dict per batch of 250 rows;
- a pure-Python client: one asyncio Protocol on one thread, frames cut from the bytes with a C
  CRC (crcmod), google.protobuf decoding, numpy conversion to microvolts, the same callable on
  dicts of 250 rows (counters, microvolts, rows, cols: no LSL time stamps nor status words).
The callable notes the time of its call and the batch's last counter.

After a warm-up, every round is one window of --seconds while both clients stream. Per client
process: CPU time over the window's wall time, as seconds of CPU per streamed second (the
utime + stime of /proc/<pid>/stat, all threads, ended ones included, read from the process's
CPU clock in nanoseconds rather than in 10 ms ticks); voluntary + involuntary context switches
of every thread from /proc/<pid>/task/*/status, per second (the wake-ups' proxy; a thread that
ends within a window loses its share); its threads at the window's end. Each round gives the
ratio of our CPU time to the pure-Python client's (below 1: ours spends less); min and median
over the rounds. Latency, over the batches that arrived in the measured windows: from the
moment the sender had written the last byte of the frame that completes a batch to the
callable's entry (one clock, time.monotonic(), in every process), p50 and p99 per client; rows
missing from the batches' counters, and batches the SDK reports lost, are printed beside it.
Nothing is pinned: each process runs where the scheduler puts it, as a user's would.

Run with the package installed (see scripts/test.sh), about 3 minutes with the defaults:
    python bench/paced_bench.py [--rate 2000|250] [--rounds 7] [--seconds 10]
"""

import argparse
import array
import asyncio
import logging
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import numpy as np  # noqa: E402

import simulated_headset as sim  # noqa: E402
from _rounds import RATIO, min_median, print_machine, ratio_text, ratios  # noqa: E402
from tcp_bench import LagCounter, python_client_parts  # noqa: E402

RATES = (2000, 250)
EEG_SR = {2000: 4, 250: 1}  # Hz -> EegSr
GAIN = 4  # EegGain, the one python_client_parts converts with
BATCH = 250  # rows per callable call, the SDK's default
ROUNDS = 7
SECONDS = 10.0
WARM_UP = 5.0
SPARE = 20.0  # seconds of frames beyond the measured ones, for start-up and stop
PER_FRAME = sim.SAMPLES_PER_MESSAGE
SIDES = ("sdk", "python")


class Stop(Exception):
    """Raised by SIGTERM in a sender."""


# ---- the sender ------------------------------------------------------------------------------


def build_frames(rate, seconds):
    """One MainApp frame per 10 samples, counters from 0 on."""
    import crcmod.predefined

    # build_frame's own CRC walks every bit in Python: the same CRC from crcmod's C code builds
    # minutes of frames in seconds.
    sim.crc16_modbus = crcmod.predefined.mkCrcFun("modbus")
    m = sim.messages()
    rng = np.random.default_rng(1)
    frames = []
    for first in range(0, int(seconds) * rate, rate):  # one second of blocks at a time
        blocks = sim.eeg_blocks(first, rate, rate, GAIN, rng)
        for at in range(0, rate, PER_FRAME):
            data = m["EegData"](freq=EEG_SR[rate], gain=GAIN)
            for k in range(PER_FRAME):
                getattr(data, f"sample_{k + 1}").CopyFrom(
                    m["EegSample"](timestamp=first + at + k, data=blocks[at + k]))
            payload = m["MainApp"](eeg=m["EegAcqResponse"](data=data)).SerializeToString()
            frames.append(sim.build_frame(payload))
    return frames


def send(rate, seconds, out):
    """Prints its port, then paces the frames to the first connection until SIGTERM; writes the
    time each frame's last byte was written to `out` (doubles, one per frame)."""

    def stop(*_):
        raise Stop

    signal.signal(signal.SIGTERM, stop)
    written = array.array("d")
    try:
        frames = build_frames(rate, seconds)
        listener = socket.create_server(("127.0.0.1", 0))
        print(listener.getsockname()[1], flush=True)
        conn, _ = listener.accept()
        # A device sends each frame when it is complete; Nagle would hold one back for an ACK.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        period = PER_FRAME / rate
        start = time.monotonic()
        for n, frame in enumerate(frames):
            delay = start + (n + 1) * period - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            conn.sendall(frame)
            written.append(time.monotonic())
        signal.pause()  # out of frames: the summary shows the rows missing
    except (Stop, OSError):
        pass
    finally:
        # Done: a SIGTERM from now on (the client may have gone first) changes nothing.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        with open(out, "wb") as f:
            written.tofile(f)


# ---- the clients -----------------------------------------------------------------------------


class Arrivals:
    """The EEG callable of both clients."""

    def __init__(self):
        self.times = array.array("d")
        self.last = array.array("q")

    def __call__(self, batch):
        self.times.append(time.monotonic())
        self.last.append(batch["sequence_numbers"][-1])

    def save(self, out, lost_batches=0):
        np.savez(out, times=np.array(self.times), last=np.array(self.last), lost_batches=lost_batches)


class EegProtocol(asyncio.Protocol):
    """The pure-Python client: frames out of the bytes, samples out of the frames, one dict per
    BATCH samples handed to `callback` on the loop's thread."""

    def __init__(self, callback):
        self.callback = callback
        self.crc, self.main_app, self.groups, self.scale = python_client_parts()
        self.buffer = bytearray()
        self.blocks, self.counters = [], []

    def data_received(self, data):
        buf = self.buffer
        buf += data
        header, at = sim.HEADER_LENGTH, 0
        while True:
            start = buf.find(sim.PREFIX, at)
            if start < 0:  # keep a tail that may begin a prefix
                at = max(at, len(buf) - len(sim.PREFIX) + 1)
                break
            if len(buf) - start < header:
                at = start
                break
            end = start + header + int.from_bytes(buf[start + 6:start + 8], "little") + sim.CRC_LENGTH
            if end > len(buf):
                at = start
                break
            frame = bytes(buf[start:end])
            if self.crc(frame[:-2]) != int.from_bytes(frame[-2:], "little"):
                at = start + 1
                continue
            at = end
            eeg = self.main_app.FromString(frame[header:-2]).eeg
            if eeg.HasField("data"):
                self.take(eeg.data)
        del buf[:at]

    def take(self, d):
        for s in (d.sample_1, d.sample_2, d.sample_3, d.sample_4, d.sample_5,
                  d.sample_6, d.sample_7, d.sample_8, d.sample_9, d.sample_10):
            if s.data:
                self.blocks.append(s.data)
                self.counters.append(s.timestamp)
                if len(self.blocks) == BATCH:
                    self.flush()

    def flush(self):
        rows = len(self.blocks)
        raw = np.frombuffer(b"".join(self.blocks), dtype=np.uint8).reshape(rows, 36, 3)[:, self.groups]
        raw = raw.astype(np.int32)
        codes = (raw[..., 0] << 16) | (raw[..., 1] << 8) | raw[..., 2]
        codes = np.where(codes >= 1 << 23, codes - (1 << 24), codes)
        counters, self.blocks, self.counters = self.counters, [], []
        self.callback({"sequence_numbers": counters, "channels": (codes * self.scale).ravel().tolist(),
                       "rows": rows, "cols": sim.CHANNELS})


async def client(side, port, out):
    """Streams from `port` until SIGTERM, then saves what the callable noted to `out`."""
    loop = asyncio.get_running_loop()
    stopped = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stopped.set)
    arrivals = Arrivals()
    if side == "python":
        transport, _ = await loop.create_connection(lambda: EegProtocol(arrivals), "127.0.0.1", port)
        print("streaming", flush=True)
        await stopped.wait()
        transport.close()
        arrivals.save(out)
        return

    import orvia_sdk as sdk  # here only: the pure-Python client's process never loads it

    lags = LagCounter()
    logging.getLogger("orvia_sdk.orvia.data").addHandler(lags)
    sdk.set_cfg(BATCH, 100, 250)
    sdk.set_eeg_data_callback(arrivals)
    tcp = sdk.PyTcpClient("127.0.0.1", port)
    await tcp.start_data_stream(sdk.MessageParser("bench", sdk.MsgType.Orvia))
    print("streaming", flush=True)
    await stopped.wait()
    await tcp.disconnect_tcp()
    sdk.set_eeg_data_callback(None)
    arrivals.save(out, lags.batches)


# ---- the measurement -------------------------------------------------------------------------


def snapshot(pid):
    """(time, CPU seconds, threads, {thread id: context switches}) of a process."""
    # The process's CPU clock (the CPUCLOCK_SCHED clock id of `pid`) is the utime + stime of
    # /proc/<pid>/stat in nanoseconds rather than 10 ms ticks, all threads and ended ones included.
    cpu = time.clock_gettime(((~pid) << 3) | 2)
    with open(f"/proc/{pid}/stat") as f:
        threads = int(f.read().rpartition(")")[2].split()[17])
    switches = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                switches[tid] = sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
        except FileNotFoundError:  # a thread that has just ended
            pass
    return time.monotonic(), cpu, threads, switches


def window(before, after):
    """CPU s/s, switches/s and threads between two snapshots."""
    wall = after[0] - before[0]
    switches = sum(n - before[3].get(tid, 0) for tid, n in after[3].items())
    return (after[1] - before[1]) / wall, switches / wall, after[2]


def spawn(*args):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), *map(str, args)],
                            stdout=subprocess.PIPE, text=True)


def latencies(arrivals, written, since, until):
    """Milliseconds from a batch's completing frame written to the callable, for the batches
    that arrived in [since, until]; and the rows missing from those batches' counters."""
    times, last = arrivals["times"], arrivals["last"]
    keep = (times >= since) & (times <= until) & (last // PER_FRAME < len(written))
    times, last = times[keep], last[keep]
    missing = int(np.sum(np.diff(last) - BATCH)) if len(last) > 1 else 0
    return (times - written[last // PER_FRAME]) * 1e3, missing


def run_rate(rate, rounds, seconds):
    print(f"--- {rate} Hz x 32 channels, a frame of {PER_FRAME} samples every "
          f"{PER_FRAME / rate * 1e3:g} ms, batches of {BATCH} rows, {rounds} rounds of {seconds:g} s")
    stream = WARM_UP + rounds * seconds + SPARE
    procs = []
    with tempfile.TemporaryDirectory() as tmp:
        try:
            senders = {side: spawn("--send", rate, stream, f"{tmp}/{side}.sent") for side in SIDES}
            procs += senders.values()
            ports = {side: int(p.stdout.readline()) for side, p in senders.items()}
            clients = {side: spawn("--client", side, ports[side], f"{tmp}/{side}.npz") for side in SIDES}
            procs += clients.values()
            for side, p in clients.items():
                if p.stdout.readline().strip() != "streaming":
                    raise RuntimeError(f"the {side} client did not start")
            time.sleep(WARM_UP)
            since = time.monotonic()
            cpu = {side: [] for side in SIDES}
            for r in range(rounds):
                before = {side: snapshot(p.pid) for side, p in clients.items()}
                time.sleep(seconds)
                after = {side: snapshot(p.pid) for side, p in clients.items()}
                ours, peer = (window(before[side], after[side]) for side in SIDES)
                cpu["sdk"].append(ours[0])
                cpu["python"].append(peer[0])
                print(f"round {r + 1}: CPU ours {ours[0]:.4f} s/s, pure Python {peer[0]:.4f} s/s, "
                      f"ratio {ours[0] / peer[0]:.2f}; switches/s ours {ours[1]:4.0f} on {ours[2]} threads, "
                      f"pure Python {peer[1]:4.0f} on {peer[2]}")
            until = time.monotonic()
            for p in (*clients.values(), *senders.values()):
                p.send_signal(signal.SIGTERM)
                if p.wait(30) != 0:
                    raise RuntimeError(f"{p.args[2:4]} exited with {p.returncode}")
            results = {side: (dict(np.load(f"{tmp}/{side}.npz")), np.fromfile(f"{tmp}/{side}.sent"))
                       for side in SIDES}
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
    for side, name in (("sdk", "ours"), ("python", "pure Python")):
        low, mid = min_median(cpu[side])
        arrivals, written = results[side]
        ms, missing = latencies(arrivals, written, since, until)
        lost = f", {int(arrivals['lost_batches'])} batches reported lost" if arrivals["lost_batches"] else ""
        gaps = f", {missing} rows missing" if missing else ""
        print(f"{name:11s} CPU min {low:.4f} median {mid:.4f} s/s; latency p50 {np.percentile(ms, 50):.2f} ms "
              f"p99 {np.percentile(ms, 99):.2f} ms max {ms.max():.2f} ms ({len(ms)} batches){gaps}{lost}")
    print(f"{rate} Hz CPU {RATIO}: {ratio_text(ratios(cpu['sdk'], cpu['python']))}")


def main():
    sys.stdout.reconfigure(line_buffering=True)
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rate", type=int, choices=RATES, help="EEG rate in Hz (default: both, one after the other)")
    p.add_argument("--rounds", type=int, default=ROUNDS, help="measured windows per rate")
    p.add_argument("--seconds", type=float, default=SECONDS, help="length of a window")
    args = p.parse_args()
    print_machine()
    for rate in (args.rate,) if args.rate else RATES:
        run_rate(rate, args.rounds, args.seconds)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--send":
        send(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) == 5 and sys.argv[1] == "--client":
        asyncio.run(client(sys.argv[2], int(sys.argv[3]), sys.argv[4]))
    else:
        main()
