"""Speed of the signal functions and filter classes against their scipy.signal / numpy.fft
equivalents, like for like:

- the same input on both sides, once as a list of floats and once as a float64 ndarray;
- the same output: ours returns lists, so the peer's arrays are turned into lists too
  (`.tolist()`); for ndarray input the peer is also timed returning its arrays, which shows
  what returning lists costs;
- the same filters: zero-phase functions against `sosfiltfilt` of the same Butterworth design,
  the mains notches against `iirnotch` (Q = 30) run by `filtfilt`, the spectrum against
  `numpy.fft.rfft` (real input), streaming filters against `lfilter` carrying its state between
  calls ("lfilter+state"), the per-sample `apply` against a plain-Python direct-form loop
  ("plain Python"); every pair is checked to give the same output before it is timed;
- the sides interleaved, round by round, in one process, so that machine noise lands on all.

    python bench/dsp_bench.py [--quick]

Prints per case: input type, seconds of data and sample rate, the median per-call times, and the
ratio of our time to the peer's taken in each round, min and median over the rounds (below 1:
ours faster). The worst median ratio closes the output.
"""

import argparse
import os
import statistics
import time

# Idle BLAS worker threads spin after numpy calls and steal time from both sides.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
from scipy import signal

import orvia_sdk as sdk
from _rounds import RATIO, interleaved, min_median, print_machine, ratios

NT = sdk.NoiseTypes


def calls_for(fn, budget):
    """How many calls of `fn` take about `budget` seconds."""
    number = 1
    while True:
        start = time.perf_counter()
        for _ in range(number):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= budget / 4 or number >= 1 << 20:
            return max(1, int(number * budget / max(elapsed, 1e-9)))
        number *= 4


def per_call(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def measure(sides, rounds, budget):
    """Per-call times of each side (name -> callable without arguments), one per round, the
    sides taking turns."""
    numbers = {name: calls_for(fn, budget) for name, fn in sides.items()}
    return interleaved({name: (lambda fn=fn, n=numbers[name]: per_call(fn, n))
                        for name, fn in sides.items()}, rounds)


def report(name, kind, size, times):
    """One line: median times, and our time over each peer's per round (min, median).
    Returns the median ratios: against the peer returning lists, and returning arrays (or None)."""
    ours = times["ours"]
    line = f"{name:46s} {kind:7s} {size:>10s} {statistics.median(ours) * 1e3:9.3f}"
    medians = [None, None]
    for i, peer in enumerate(("peer", "arrays")):
        if peer in times:
            low, medians[i] = min_median(ratios(ours, times[peer]))
            line += f" {statistics.median(times[peer]) * 1e3:9.3f} {low:6.3g} {medians[i]:6.3g}"
    print(line)
    return medians


def band_pass_ba(f):
    return f.a * np.array([1.0, 0, -2, 0, 1]), np.array([1.0, -f.d1, -f.d2, -f.d3, -f.d4])


def band_stop_ba(f):
    return f.a * np.array([1.0, -f.r, f.s, -f.r, 1]), np.array([1.0, -f.d1, -f.d2, -f.d3, -f.d4])


def low_pass_ba(f):
    return f.a * np.array([1.0, 2, 1]), np.array([1.0, -f.d1, -f.d2])


def high_pass_ba(f):
    return f.a * np.array([1.0, -2, 1]), np.array([1.0, -f.d1, -f.d2])


def streaming(ba):
    """The peer of a stateful streaming call: lfilter carrying its state (lfilter+state)."""
    b, a = ba
    state = {"zi": np.zeros(len(a) - 1)}

    def run(data):
        y, state["zi"] = signal.lfilter(b, a, data, zi=state["zi"])
        return y
    return run


def per_sample_python(ba):
    """The peer of `apply`: one direct-form II transposed step per call, in plain Python."""
    b, a = (list(map(float, v)) for v in ba)
    order = len(a) - 1
    z = [0.0] * order

    def step(x):
        y = b[0] * x + z[0]
        for k in range(order - 1):
            z[k] = b[k + 1] * x + z[k + 1] - a[k + 1] * y
        z[order - 1] = b[order] * x - a[order] * y
        return y
    return step


def as_lists(fn):
    """The peer with our output type: every returned array becomes a list."""
    def run(data):
        out = fn(data)
        if isinstance(out, tuple):
            return tuple(v.tolist() for v in out)
        return out.tolist()
    return run


def cases(fs):
    """(name, ours(data), scipy(data)) for every data-dependent function and method."""
    sos = {
        "lowpass": signal.butter(4, 30, fs=250, output="sos"),
        "highpass": signal.butter(4, 1, "highpass", fs=250, output="sos"),
        "bandpass": signal.butter(4, [8, 13], "bandpass", fs=250, output="sos"),
        "bandstop": signal.butter(4, [49, 51], "bandstop", fs=250, output="sos"),
        "eeg": signal.butter(4, [2, 45], "bandpass", fs=fs, output="sos"),
        "imp": signal.butter(4, [30, 32], "bandpass", fs=fs, output="sos"),
        "mains50": signal.butter(4, [49, 51], "bandstop", fs=fs, output="sos"),
        "mains60": signal.butter(4, [59, 61], "bandstop", fs=fs, output="sos"),
        "low_at_fs": signal.butter(4, 30, fs=fs, output="sos"),
        "high_at_fs": signal.butter(4, 1, "highpass", fs=fs, output="sos"),
    }
    # The notch tables are designed with Q = 30; at these rates that is iirnotch's design.
    notch50 = signal.iirnotch(50, 30, fs)
    notch60 = signal.iirnotch(60, 30, fs)
    eeg_section = sdk.BandPassFilter(fs, 2, 45)
    imp_section = sdk.BandPassFilter(fs, 30, 32)
    mains50 = streaming(band_stop_ba(sdk.BandStopFilter(fs, 49, 51)))
    mains60 = streaming(band_stop_ba(sdk.BandStopFilter(fs, 59, 61)))

    def fft_reference(data):
        x = np.asarray(data, dtype=float)
        freqs = np.fft.rfftfreq(len(x), 1.0 / fs)
        amps = np.abs(np.fft.rfft(x)) / (fs * 0.5)
        keep = (freqs > 0) & (freqs < 80)
        return freqs[keep], amps[keep]

    low_pass = sdk.LowPassFilter(fs, 30)
    high_pass = sdk.HighPassFilter(fs, 1)
    band_pass = sdk.BandPassFilter(fs, 8, 13)
    band_stop = sdk.BandStopFilter(fs, 49, 51)
    notch = sdk.NotchFilter(50, fs, 30)
    sos_low = sdk.SosFilter.create_low_pass(4, fs, 30)
    sos_high = sdk.SosFilter.create_high_pass(4, fs, 1)
    sos_band = sdk.SosFilter.create_band_pass(4, fs, 2, 45)
    sos_stop = sdk.SosFilter.create_band_stop(4, fs, 49, 51)
    table = [
        ("apply_eeg_filter [lfilter+state]", lambda d: sdk.apply_eeg_filter(d, 0),
         streaming(band_pass_ba(eeg_section))),
        ("apply_impendance_filter [lfilter+state]", lambda d: sdk.apply_impendance_filter(d, 0),
         streaming(band_pass_ba(imp_section))),
        ("remove_env_noise 50+60 [lfilter+state]", lambda d: sdk.remove_env_noise(d, 0),
         lambda d: mains60(mains50(d))),
        ("remove_env_noise_notch (50+60) [filtfilt]", lambda d: sdk.remove_env_noise_notch(d, 0),
         lambda d: signal.filtfilt(*notch60, signal.filtfilt(*notch50, d))),
        ("remove_env_noise_sosfiltfilt (50+60)", lambda d: sdk.remove_env_noise_sosfiltfilt(d, 0),
         lambda d: signal.sosfiltfilt(sos["mains60"], signal.sosfiltfilt(sos["mains50"], d))),
        ("apply_eeg_sosfiltfilt", lambda d: sdk.apply_eeg_sosfiltfilt(d, 0),
         lambda d: signal.sosfiltfilt(sos["eeg"], d)),
        ("apply_impendance_sosfiltfilt", lambda d: sdk.apply_impendance_sosfiltfilt(d, 0),
         lambda d: signal.sosfiltfilt(sos["imp"], d)),
        ("apply_lowpass_filter", lambda d: sdk.apply_lowpass_filter(d, 0),
         lambda d: signal.sosfiltfilt(sos["lowpass"], d)),
        ("apply_highpass_filter", lambda d: sdk.apply_highpass_filter(d, 0),
         lambda d: signal.sosfiltfilt(sos["highpass"], d)),
        ("apply_bandpass_filter", lambda d: sdk.apply_bandpass_filter(d, 0),
         lambda d: signal.sosfiltfilt(sos["bandpass"], d)),
        ("apply_bandstop_filter", lambda d: sdk.apply_bandstop_filter(d, 0),
         lambda d: signal.sosfiltfilt(sos["bandstop"], d)),
        ("calculate_fft_data [rfft]", lambda d: sdk.calculate_fft_data(d, fs), fft_reference),
        ("LowPassFilter.filter [lfilter+state]", low_pass.filter,
         streaming(low_pass_ba(low_pass))),
        ("HighPassFilter.filter [lfilter+state]", high_pass.filter,
         streaming(high_pass_ba(high_pass))),
        ("BandPassFilter.filter [lfilter+state]", band_pass.filter,
         streaming(band_pass_ba(band_pass))),
        ("BandStopFilter.filter [lfilter+state]", band_stop.filter,
         streaming(band_stop_ba(band_stop))),
        ("NotchFilter.apply [filtfilt]", notch.apply, lambda d: signal.filtfilt(*notch50, d)),
        ("SosFilter.apply (low-pass 4)", sos_low.apply,
         lambda d: signal.sosfiltfilt(sos["low_at_fs"], d)),
        ("SosFilter.apply (high-pass 4)", sos_high.apply,
         lambda d: signal.sosfiltfilt(sos["high_at_fs"], d)),
        ("SosFilter.apply (band-pass 4)", sos_band.apply,
         lambda d: signal.sosfiltfilt(sos["eeg"], d)),
        ("SosFilter.apply (band-stop 4)", sos_stop.apply,
         lambda d: signal.sosfiltfilt(sos["mains50"], d)),
    ]
    return table


def constructors():
    """Design-only calls, independent of the data length."""
    return [
        ("set_env_noise_cfg (10 designs)", lambda: sdk.set_env_noise_cfg(NT.FIFTY_AND_SIXTY, 250),
         lambda: ([signal.butter(4, band, btype, fs=250, output="sos") for band, btype in
                   (([49, 51], "bandstop"), ([59, 61], "bandstop"), ([2, 45], "bandpass"),
                    ([30, 32], "bandpass"))], signal.iirnotch(50, 30, 250),
                  signal.iirnotch(60, 30, 250))),
        ("NotchFilter(50, 250, 30)", lambda: sdk.NotchFilter(50, 250, 30),
         lambda: signal.iirnotch(50, 30, 250)),
        ("SosFilter.create_band_pass(4, ...)",
         lambda: sdk.SosFilter.create_band_pass(4, 250, 8, 13),
         lambda: signal.butter(4, [8, 13], "bandpass", fs=250, output="sos")),
        ("BandStopFilter(250, 49, 51)", lambda: sdk.BandStopFilter(250, 49, 51),
         lambda: signal.butter(2, [49, 51], "bandstop", fs=250)),
    ]


def sample_by_sample(data, rounds, budget):
    """LowPassFilter.apply per sample against a plain-Python step per sample."""
    f = sdk.LowPassFilter(250, 30)
    step = per_sample_python(low_pass_ba(f))
    return measure({"ours": lambda: [f.apply(v) for v in data],
                    "peer": lambda: [step(v) for v in data]}, rounds, budget)


def same_output(ours, theirs):
    """Our result (lists) and the peer's (arrays) agree to rounding."""
    if isinstance(theirs, tuple):
        return len(ours) == len(theirs) and all(map(same_output, ours, theirs))
    a, b = np.asarray(ours, float), np.asarray(theirs, float)
    return a.shape == b.shape and np.allclose(a, b, rtol=1e-6, atol=1e-9 * np.abs(b).max())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="shorter measurements")
    args = parser.parse_args()
    budget, rounds = (0.005, 5) if args.quick else (0.02, 9)
    rng = np.random.default_rng(1)
    print_machine()
    print(f"{rounds} rounds; {RATIO}; r.min, r.med: its min and median over the rounds; "
          f"times: medians in ms; arrays: the peer without .tolist() (ndarray input only)")
    print(f"{'function [peer]':46s} {'input':7s} {'data':>10s} {'ours':>9s} {'peer':>9s} "
          f"{'r.min':>6s} {'r.med':>6s} {'arrays':>9s} {'r.min':>6s} {'r.med':>6s}")
    worst = {"lists": (0.0, ""), "arrays": (0.0, "")}

    def note(ratio, case):
        for kind, value in zip(worst, ratio):
            if value is not None:
                worst[kind] = max(worst[kind], (value, case))

    for fs in (250, 2000):
        sdk.set_env_noise_cfg(NT.FIFTY_AND_SIXTY, fs)  # fresh streaming state for the check
        table = cases(fs)
        for seconds in (1, 10, 60):
            n = seconds * fs
            t = np.arange(n) / fs
            array = (30 * np.sin(2 * np.pi * 10 * t) + 8 * np.sin(2 * np.pi * 50 * t)
                     + rng.normal(0, 4, n))
            if seconds == 1:
                for name, ours, theirs in table:
                    if not same_output(ours(array), theirs(array)):
                        raise RuntimeError(f"{name}: the peer's output differs from ours "
                                           f"at {fs} Hz")
            for kind, data in (("list", array.tolist()), ("ndarray", array)):
                for name, ours, theirs in table:
                    listed = as_lists(theirs)
                    sides = {"ours": lambda: ours(data), "peer": lambda: listed(data)}
                    if kind == "ndarray":
                        sides["arrays"] = lambda: theirs(data)
                    note(report(name, kind, f"{seconds}s@{fs}", measure(sides, rounds, budget)),
                         f"{name} {kind} {seconds}s@{fs}")
            samples = array[:min(n, 2000)].tolist()
            note(report("LowPassFilter.apply per sample [plain Python]", "float",
                        f"{len(samples)} smp", sample_by_sample(samples, rounds, budget)),
                 "LowPassFilter.apply per sample")
    sdk.set_env_noise_cfg(NT.FIFTY_AND_SIXTY, 250)
    for name, ours, theirs in constructors():
        note(report(name, "-", "-", measure({"ours": ours, "peer": theirs}, rounds, budget)), name)
    for kind, (ratio, case) in worst.items():
        print(f"worst median ratio against the peer returning {kind}: {ratio:.2f} ({case})")


if __name__ == "__main__":
    main()
