"""Streams EEG from an Orvia headset and shows it live.

Without --addr it starts the simulated headset (tools/) on 127.0.0.1 and streams from it; with
--addr HOST --port N (HOST an IP address or a host name) it drives a real headset on the local
network. It prints, once a second, the samples received, the measured rate and the RMS of every
channel after a band-pass filter, and a summary when it stops (after --seconds, or on Ctrl-C).

    python examples/stream_eeg.py --rate 500 --seconds 10 [--lsl] [--edf DIR]
"""

import argparse
import asyncio
import contextlib
import logging
import math
import os
import re
import signal
import socket
import sys
import tempfile
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import TYPE_CHECKING

import orvia_sdk as sdk

if TYPE_CHECKING:
    from orvia_sdk import EegBatch

ROOT = Path(__file__).resolve().parents[1]
RATES = {250: "SR_250Hz", 500: "SR_500Hz", 1000: "SR_1000Hz", 2000: "SR_2000Hz"}
CHANNELS = 32
# Where liblsl looks for its configuration file when LSLAPICFG names none.
LSL_CONFIGS = (Path("lsl_api.cfg"), Path.home() / "lsl_api" / "lsl_api.cfg", Path("/etc/lsl_api/lsl_api.cfg"))


class Monitor:
    """Receives EEG batches on the SDK's worker thread and keeps what the progress lines show."""

    def __init__(self, rate: int, low: float, high: float) -> None:
        self.lock = threading.Lock()
        self.filters = [sdk.BandPassFilter(float(rate), low, high) for _ in range(CHANNELS)]
        self.samples = 0
        self.gaps = 0
        self.last_sequence: int | None = None
        self.squares = [0.0] * CHANNELS
        self.window = 0

    def on_batch(self, batch: "EegBatch") -> None:
        rows, cols = batch["rows"], batch["cols"]
        values = batch["channels"]
        filtered = [f.filter(values[c::cols]) for c, f in enumerate(self.filters[:cols])]
        with self.lock:
            for seq in batch["sequence_numbers"]:
                if self.last_sequence is not None and seq != (self.last_sequence + 1) % (1 << 32):
                    self.gaps += 1
                self.last_sequence = seq
            self.samples += rows
            self.window += rows
            for c, column in enumerate(filtered):
                self.squares[c] += sum(v * v for v in column)

    def take_window(self) -> tuple[int, int, list[float]]:
        with self.lock:
            n, squares = self.window, self.squares
            self.window, self.squares = 0, [0.0] * CHANNELS
            return self.samples, n, [math.sqrt(s / n) if n else 0.0 for s in squares]


async def start_simulated_headset() -> tuple[asyncio.subprocess.Process, int]:
    """Starts the simulated headset as a child process; returns (process, port)."""
    process = await asyncio.create_subprocess_exec(
        sys.executable, str(ROOT / "tools" / "simulated_headset.py"), "--host", "127.0.0.1", "--port", "0",
        stdout=asyncio.subprocess.PIPE,
    )
    assert process.stdout is not None
    line = (await process.stdout.readline()).decode()
    found = re.search(r"listening on \S+ port (\d+)", line)
    if not found:
        process.kill()
        raise RuntimeError(f"the simulated headset did not start: {line.strip()!r}")
    return process, int(found.group(1))


async def resolve(host: str, port: int) -> list[str]:
    """The addresses of `host` (an IP address or a host name) that the SDK's client takes, in the
    resolver's order: IPv4 and IPv6 addresses, without IPv6 scopes ("fe80::1%eth0")."""
    try:
        found = await asyncio.get_running_loop().getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except (socket.gaierror, UnicodeError) as e:
        raise RuntimeError(f"cannot resolve --addr {host!r}: {e}") from None
    ip = [str(info[4][0]) for info in found if info[0] in (socket.AF_INET, socket.AF_INET6)]
    addresses = list(dict.fromkeys(a for a in ip if "%" not in a))
    if not addresses:
        raise RuntimeError(f"--addr {host!r} has no IPv4 or unscoped IPv6 address")
    return addresses


@contextlib.contextmanager
def liblsl_logging(verbose: bool) -> Iterator[None]:
    """Unless `verbose`, points liblsl at a configuration holding `[log] level = -1` while the first
    outlet opens, so that its INFO lines stay off standard error; one of the user's own is kept."""
    if verbose or "LSLAPICFG" in os.environ or any(path.is_file() for path in LSL_CONFIGS):
        yield
        return
    with tempfile.TemporaryDirectory() as folder:
        config = Path(folder) / "lsl_api.cfg"
        config.write_text("[log]\nlevel = -1\n")
        os.environ["LSLAPICFG"] = str(config)
        try:
            yield
        finally:
            del os.environ["LSLAPICFG"]


async def run(args: argparse.Namespace) -> int:
    headset = None
    port = args.port
    if args.addr is None:
        headset, port = await start_simulated_headset()
        addresses = ["127.0.0.1"]
        print(f"simulated headset on 127.0.0.1:{port}")
    else:
        addresses = await resolve(args.addr, port)
    try:
        return await stream(args, addresses, port)
    finally:
        if headset is not None:
            headset.terminate()
            await headset.wait()


async def connect(addresses: list[str], port: int, parser: sdk.MessageParser,
                  fs: sdk.EegSampleRate) -> sdk.OrviaClient:
    """Starts the stream from the first of `addresses` that takes the connection."""
    failures: list[str] = []
    for address in addresses:
        client = sdk.OrviaClient(address, port)
        try:
            await client.start_stream(parser, fs=fs)
            return client
        except RuntimeError as e:
            await client.disconnect_tcp()
            if not str(e).startswith("Failed to connect"):
                raise
            failures.append(f"{address}: {e}" if len(addresses) > 1 else str(e))
    raise RuntimeError("; ".join(failures))


async def stream(args: argparse.Namespace, addresses: list[str], port: int) -> int:
    monitor = Monitor(args.rate, args.low, args.high)
    sdk.set_eeg_data_callback(monitor.on_batch)
    # One batch per tenth of a second at every rate.
    sdk.set_cfg(max(args.rate // 10, 1), 100, 250)
    client = None
    parser = sdk.MessageParser("demo", sdk.MsgType.Orvia)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGINT, stop.set)
    lsl = recording = False
    started = time.monotonic()
    try:
        if args.lsl:
            with liblsl_logging(args.verbose):
                sdk.start_lsl_outlet(sdk.LslConfig(sample_rate=float(args.rate)))
            lsl = True
        client = await connect(addresses, port, parser, getattr(sdk.EegSampleRate, RATES[args.rate]))
        if args.edf and hasattr(sdk, "start_edf_recording"):
            try:
                print(f"recording EDF+ to {sdk.start_edf_recording(args.edf, 'X', 'X', 'X', 'demo')}")
                recording = True
            except RuntimeError as e:
                print(f"EDF+ recording not started: {e}")
        print(f"streaming {CHANNELS} channels at {args.rate} Hz, band-pass {args.low}-{args.high} Hz")
        deadline = started + args.seconds
        last = started
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                await asyncio.wait_for(stop.wait(), timeout=min(1.0, max(deadline - time.monotonic(), 0)))
            except asyncio.TimeoutError:
                pass
            now = time.monotonic()
            total, n, rms = monitor.take_window()
            rate = n / (now - last) if now > last else 0.0
            last = now
            print(f"[{now - started:5.1f} s] samples {total:7d}  rate {rate:7.1f} Hz  "
                  f"RMS uV " + " ".join(f"{v:.1f}" for v in rms), flush=True)
        await client.stop_eeg_stream()
        await client.stop_imu_stream()
    finally:
        if recording:
            sdk.stop_edf_recording()
        if client is not None:
            await client.disconnect_tcp()
        sdk.set_eeg_data_callback(None)
        if lsl:
            sdk.stop_lsl_outlet()
    elapsed = time.monotonic() - started
    total, _, _ = monitor.take_window()
    print(f"summary: {total} samples in {elapsed:.1f} s ({total / elapsed:.1f} Hz), "
          f"{monitor.gaps} gaps in the sample counter")
    return 0 if total > 0 else 1


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    p.add_argument("--addr", help="IP address or host name of a real headset (default: the simulated one)")
    p.add_argument("--port", type=int, default=0, help="its TCP port")
    p.add_argument("--rate", type=int, choices=sorted(RATES), default=500,
                   help="EEG rate in Hz (default: %(default)s)")
    p.add_argument("--seconds", type=float, default=10.0, help="how long to stream (default: %(default)s)")
    p.add_argument("--low", type=float, default=1.0, help="band-pass lower edge in Hz (default: %(default)s)")
    p.add_argument("--high", type=float, default=40.0, help="band-pass upper edge in Hz (default: %(default)s)")
    p.add_argument("--lsl", action="store_true",
                   help="also push the samples to an LSL outlet (liblsl's own info lines only with --verbose)")
    p.add_argument("--edf", metavar="DIR", help="also record the stream to an EDF+ file in DIR")
    p.add_argument("--verbose", action="store_true", help="show the SDK's and liblsl's info and warning log lines")
    args = p.parse_args(argv)
    logging.basicConfig(level=logging.INFO if args.verbose else logging.ERROR,
                        format="%(levelname)s %(name)s: %(message)s")
    if args.addr is not None and not args.port:
        p.error("--addr needs --port")
    if not 0 <= args.port <= 65535:
        p.error("--port takes 1 to 65535")
    try:
        return asyncio.run(run(args))
    except RuntimeError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
