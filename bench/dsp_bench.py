"""Speed of the signal functions and filter classes against their scipy.signal / numpy.fft
equivalents, on the same input: one channel's samples as a list of floats, as the API takes it.

    python bench/dsp_bench.py [--quick]

Prints one line per case: seconds of data, sample rate, our time, scipy's time and the speed-up
(scipy time / ours; above 1 means faster than scipy). Times are the best of several runs.
"""

import argparse
import math
import os
import timeit

# Idle BLAS worker threads spin after numpy calls and steal time from both sides.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
from scipy import signal

import orvia_sdk as sdk

NT = sdk.NoiseTypes


def best_time(fn, budget=0.2):
    """Best per-call time of `fn`, repeating it for about `budget` seconds per measurement."""
    timer = timeit.Timer(fn)
    number, elapsed = 1, timer.timeit(1)
    while elapsed < budget / 5 and number < 1_000_000:
        number *= 4 if elapsed < budget / 50 else 2
        elapsed = timer.timeit(number)
    return min(timer.repeat(repeat=5, number=number)) / number


def band_pass_ba(f):
    return f.a * np.array([1.0, 0, -2, 0, 1]), np.array([1.0, -f.d1, -f.d2, -f.d3, -f.d4])


def band_stop_ba(f):
    return f.a * np.array([1.0, -f.r, f.s, -f.r, 1]), np.array([1.0, -f.d1, -f.d2, -f.d3, -f.d4])


def low_pass_ba(f):
    return f.a * np.array([1.0, 2, 1]), np.array([1.0, -f.d1, -f.d2])


def high_pass_ba(f):
    return f.a * np.array([1.0, -2, 1]), np.array([1.0, -f.d1, -f.d2])


def streaming(ba):
    """scipy's equivalent of a stateful streaming call: lfilter carrying its state."""
    b, a = ba
    state = {"zi": np.zeros(len(a) - 1)}

    def run(data):
        y, state["zi"] = signal.lfilter(b, a, data, zi=state["zi"])
        return y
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
    notch50 = np.concatenate(signal.iirnotch(50, 30, fs))[None]
    notch60 = np.concatenate(signal.iirnotch(60, 30, fs))[None]
    eeg_section = sdk.BandPassFilter(fs, 2, 45)
    imp_section = sdk.BandPassFilter(fs, 30, 32)
    mains50 = streaming(band_stop_ba(sdk.BandStopFilter(fs, 49, 51)))
    mains60 = streaming(band_stop_ba(sdk.BandStopFilter(fs, 59, 61)))

    def fft_reference(data):
        x = np.asarray(data)
        freqs = np.fft.fftfreq(len(x), 1.0 / fs)
        amps = np.abs(np.fft.fft(x)) / (fs * 0.5)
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
    return [
        ("apply_eeg_filter", lambda d: sdk.apply_eeg_filter(d, 0),
         streaming(band_pass_ba(eeg_section))),
        ("apply_impendance_filter", lambda d: sdk.apply_impendance_filter(d, 0),
         streaming(band_pass_ba(imp_section))),
        ("remove_env_noise (50+60)", lambda d: sdk.remove_env_noise(d, 0),
         lambda d: mains60(mains50(d))),
        ("remove_env_noise_notch (50+60)", lambda d: sdk.remove_env_noise_notch(d, 0),
         lambda d: signal.sosfiltfilt(notch60, signal.sosfiltfilt(notch50, d))),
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
        ("calculate_fft_data", lambda d: sdk.calculate_fft_data(d, fs), fft_reference),
        ("LowPassFilter.filter", low_pass.filter, streaming(low_pass_ba(low_pass))),
        ("HighPassFilter.filter", high_pass.filter, streaming(high_pass_ba(high_pass))),
        ("BandPassFilter.filter", band_pass.filter, streaming(band_pass_ba(band_pass))),
        ("BandStopFilter.filter", band_stop.filter, streaming(band_stop_ba(band_stop))),
        ("NotchFilter.apply", notch.apply, lambda d: signal.sosfiltfilt(notch50, d)),
        ("SosFilter.apply (low-pass 4)", sos_low.apply,
         lambda d: signal.sosfiltfilt(sos["low_at_fs"], d)),
        ("SosFilter.apply (high-pass 4)", sos_high.apply,
         lambda d: signal.sosfiltfilt(sos["high_at_fs"], d)),
        ("SosFilter.apply (band-pass 4)", sos_band.apply,
         lambda d: signal.sosfiltfilt(sos["eeg"], d)),
        ("SosFilter.apply (band-stop 4)", sos_stop.apply,
         lambda d: signal.sosfiltfilt(sos["mains50"], d)),
    ]


def sample_by_sample(data):
    """LowPassFilter.apply per sample against lfilter per sample (state carried)."""
    f = sdk.LowPassFilter(250, 30)
    reference = streaming(low_pass_ba(f))
    ours = best_time(lambda: [f.apply(v) for v in data], 0.05)
    theirs = best_time(lambda: [reference([v]) for v in data], 0.05)
    return ours, theirs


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
        ("SosFilter.create_band_pass(4, ...)", lambda: sdk.SosFilter.create_band_pass(4, 250, 8, 13),
         lambda: signal.butter(4, [8, 13], "bandpass", fs=250, output="sos")),
        ("BandStopFilter(250, 49, 51)", lambda: sdk.BandStopFilter(250, 49, 51),
         lambda: signal.butter(2, [49, 51], "bandstop", fs=250)),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="shorter measurements")
    args = parser.parse_args()
    budget = 0.05 if args.quick else 0.2
    rng = np.random.default_rng(1)
    print(f"{'function':40s} {'data':>9s} {'ours':>10s} {'scipy':>10s} {'speed-up':>8s}")
    slowest = math.inf
    for fs in (250, 2000):
        sdk.set_env_noise_cfg(NT.FIFTY_AND_SIXTY, fs)
        table = cases(fs)
        for seconds in (1, 10, 60):
            n = seconds * fs
            t = np.arange(n) / fs
            data = (30 * np.sin(2 * np.pi * 10 * t) + 8 * np.sin(2 * np.pi * 50 * t)
                    + rng.normal(0, 4, n)).tolist()
            for name, ours, theirs in table:
                a, b = best_time(lambda: ours(data), budget), best_time(lambda: theirs(data), budget)
                slowest = min(slowest, b / a)
                print(f"{name:40s} {seconds:>3d}s@{fs:<4d} {a * 1e3:8.3f}ms {b * 1e3:8.3f}ms "
                      f"{b / a:7.1f}x")
            a, b = sample_by_sample(data[:min(n, 2000)])
            slowest = min(slowest, b / a)
            print(f"{'LowPassFilter.apply (per sample)':40s} {min(n, 2000):>5d} smp "
                  f"{a * 1e3:8.3f}ms {b * 1e3:8.3f}ms {b / a:7.1f}x")
    sdk.set_env_noise_cfg(NT.FIFTY_AND_SIXTY, 250)
    for name, ours, theirs in constructors():
        a, b = best_time(ours, budget), best_time(theirs, budget)
        slowest = min(slowest, b / a)
        print(f"{name:40s} {'-':>9s} {a * 1e3:8.3f}ms {b * 1e3:8.3f}ms {b / a:7.1f}x")
    print(f"smallest speed-up: {slowest:.2f}x")


if __name__ == "__main__":
    main()
