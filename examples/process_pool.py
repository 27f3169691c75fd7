"""Streams several Orvia headsets at once, one worker process per headset.

The main process scans the local network by mDNS, then hands each scan result (an
`MdnsScanResult`, pickled as it is) to a worker of a "spawn" process pool. Each worker connects to
its headset, streams EEG for a few seconds through a band-pass filter of its own and returns a
summary, which the main process prints.

    python examples/process_pool.py [--headsets N] [--scan-seconds 10] [--seconds 3] [--rate 500]

Why a process per headset: the EEG callable is process-wide, and the batches of all the headsets
one process streams arrive mixed in it, with no device id; a worker of its own keeps each
headset's samples apart (and gives it a core).
"""

import argparse
import asyncio
import functools
import math
import multiprocessing
import os
import sys
import threading
import time
from typing import TYPE_CHECKING, TypedDict

import orvia_sdk as sdk

if TYPE_CHECKING:
    from orvia_sdk import EegBatch

RATES = {250: "SR_250Hz", 500: "SR_500Hz", 1000: "SR_1000Hz", 2000: "SR_2000Hz"}
LOW, HIGH = 1.0, 40.0  # the band-pass each worker measures channel 0 through


class Summary(TypedDict):
    """What a worker hands back: plain values, pickled to the main process."""
    headset: str
    samples: int
    seconds: float
    rms: float  # microvolts, channel 0 after the band-pass
    pid: int


# ---- the main process ----------------------------------------------------------------------------

async def scan(seconds: float, wanted: int | None) -> list[sdk.MdnsScanResult]:
    """The headsets that answer within `seconds`, or the first `wanted` of them: one result each."""
    loop = asyncio.get_running_loop()
    found: dict[str, sdk.MdnsScanResult] = {}
    enough = asyncio.Event()

    def add(result: sdk.MdnsScanResult) -> None:
        found.setdefault(result.fullname, result)
        if wanted is not None and len(found) >= wanted:
            enough.set()

    # The SDK calls this on a thread of its own: the result goes on to the loop's thread.
    await sdk.mdns_start_scan_multi(lambda result: loop.call_soon_threadsafe(add, result))
    try:
        await asyncio.wait_for(enough.wait(), seconds)
    except asyncio.TimeoutError:
        pass
    finally:
        await sdk.mdns_stop_scan()
    return sorted(found.values(), key=lambda result: (result.sn, result.fullname))


def name_of(found: sdk.MdnsScanResult) -> str:
    return found.sn or found.fullname


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    p.add_argument("--headsets", type=int, help="stop scanning once this many answered (default: scan all the time)")
    p.add_argument("--scan-seconds", type=float, default=10.0, help="how long to scan (default: %(default)s)")
    p.add_argument("--seconds", type=float, default=3.0, help="how long each worker streams (default: %(default)s)")
    p.add_argument("--rate", type=int, choices=sorted(RATES), default=500, help="EEG rate in Hz (default: %(default)s)")
    args = p.parse_args(argv)
    print(f"scanning for headsets for up to {args.scan_seconds} s", flush=True)
    try:
        found = asyncio.run(scan(args.scan_seconds, args.headsets))
    except RuntimeError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    if not found:
        print("error: no headset answered", file=sys.stderr)
        return 1
    for result in found:
        print(f"found {name_of(result)} ({result.model or 'unknown model'}) at {result.addr}:{result.port}")

    # The scan started the SDK's threads in this process, so a child forked from it refuses to
    # stream ("fork" is Linux's default up to Python 3.13): the workers are spawned. Never fork by
    # hand (os.fork()) inside a running asyncio loop either: a child that then ends normally
    # closes the loop it inherited and leaves the parent's awaits hanging, with no message (that
    # is Python's behaviour, not the SDK's); multiprocessing's children end with os._exit.
    fs = getattr(sdk.EegSampleRate, RATES[args.rate])
    work = functools.partial(stream_headset, fs=fs, rate=args.rate, seconds=args.seconds)
    workers = min(len(found), os.cpu_count() or 1)
    print(f"streaming {len(found)} headsets for {args.seconds} s at {args.rate} Hz, "
          f"{workers} spawn workers (main process {os.getpid()})", flush=True)
    try:
        with multiprocessing.get_context("spawn").Pool(workers) as pool:
            summaries = pool.map(work, found, chunksize=1)
    except RuntimeError as e:  # raised in a worker, handed on by the pool
        print(f"error: {e}", file=sys.stderr)
        return 1
    for s in summaries:
        rate = s["samples"] / s["seconds"] if s["seconds"] else 0.0
        print(f"{s['headset']}: {s['samples']} samples in {s['seconds']:.1f} s ({rate:.1f} Hz), "
              f"channel 0 RMS {s['rms']:.1f} uV in {LOW:g}-{HIGH:g} Hz (worker process {s['pid']})")
    return 0 if all(s["samples"] > 0 for s in summaries) else 1


# ---- a worker process --------------------------------------------------------------------------

def stream_headset(found: sdk.MdnsScanResult, fs: sdk.EegSampleRate, rate: int, seconds: float) -> Summary:
    """A worker's task: streams from the headset that `found` describes and summarises it."""
    return asyncio.run(stream(found, fs, rate, seconds))


async def stream(found: sdk.MdnsScanResult, fs: sdk.EegSampleRate, rate: int, seconds: float) -> Summary:
    # Made per task: a pool worker runs the next task in the same process, so a filter kept at
    # module level would carry the last headset's samples (its streaming state) into the next.
    band = sdk.BandPassFilter(float(rate), LOW, HIGH)
    lock = threading.Lock()
    samples = 0
    squares = 0.0

    def on_batch(batch: "EegBatch") -> None:  # on a thread of the SDK
        nonlocal samples, squares
        cols = batch["cols"]
        channel = band.filter(batch["channels"][0::cols]) if cols else []
        with lock:
            samples += batch["rows"]
            squares += sum(v * v for v in channel)

    sdk.set_eeg_data_callback(on_batch)
    sdk.set_cfg(max(rate // 10, 1), 100, 250)  # a batch every tenth of a second
    client = sdk.OrviaClient(found.addr, found.port)
    try:
        await client.start_stream(sdk.MessageParser(name_of(found), sdk.MsgType.Orvia), fs=fs)
        started = time.monotonic()
        await asyncio.sleep(seconds)
        await client.stop_eeg_stream()
        elapsed = time.monotonic() - started
    finally:
        await client.disconnect_tcp()
        sdk.set_eeg_data_callback(None)
    with lock:
        return Summary(headset=name_of(found), samples=samples, seconds=elapsed,
                       rms=math.sqrt(squares / samples) if samples else 0.0, pid=os.getpid())


if __name__ == "__main__":
    sys.exit(main())
