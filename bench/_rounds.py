"""Rounds, per-round ratios and the machine line shared by the Python benches.

Every comparison with a peer is reported as the ratio of our time to the peer's time (the same
as the peer's throughput over ours), one ratio per round, both sides measured in that round;
below 1 means ours was faster. Min and median are taken over those per-round ratios.
"""

import os
import statistics

RATIO = "ratio = our time / peer time per round (below 1: ours faster)"


def print_machine():
    """The load and the processors, printed first so that the figures can be read against them."""
    one, five, fifteen = os.getloadavg()
    print(f"machine: {os.cpu_count()} CPUs ({len(os.sched_getaffinity(0))} usable here), "
          f"load average {one:.1f} {five:.1f} {fifteen:.1f}")


def pin(cpus):
    """Pins every thread of this process, and so every thread it starts later, to `cpus`."""
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except ProcessLookupError:  # a thread that has just ended
            pass


def parse_cpus(text):
    """'3', '4-7' or '1,3' -> a set of CPU numbers."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def interleaved(sides, rounds):
    """Runs each callable of `sides` (name -> callable returning a time in seconds) once per
    round, the order turned by one each round so that no side always runs first.
    Returns name -> list of times, one per round."""
    names = list(sides)
    times = {name: [] for name in names}
    for r in range(rounds):
        for name in names[r % len(names):] + names[: r % len(names)]:
            times[name].append(sides[name]())
    return times


def ratios(ours, peer):
    """Per-round ratios of two lists of times (None where a round is left out)."""
    return [o / p for o, p in zip(ours, peer) if o is not None and p is not None]


def min_median(values):
    return min(values), statistics.median(values)


def ratio_text(values):
    """'min 0.41  median 0.52  (0.52 0.41 ...)' for per-round ratios."""
    if not values:
        return "no round to compare"
    low, mid = min_median(values)
    return f"min {low:.2f}  median {mid:.2f}  ({' '.join(f'{v:.2f}' for v in values)})"
