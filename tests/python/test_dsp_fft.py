"""calculate_fft_data against numpy.fft: fftfreq labels, |X| / (fs / 2), bins in (0, 80) Hz."""

import math

import numpy as np
import pytest

import orvia_sdk as sdk

RNG = np.random.default_rng(99)


def reference(x, fs):
    x = np.asarray(x, dtype=float)
    if len(x) == 0:
        return [], []
    freqs = np.fft.fftfreq(len(x), 1.0 / fs)
    amps = np.abs(np.fft.fft(x)) / (fs * 0.5)
    keep = (freqs > 0) & (freqs < 80)
    return list(freqs[keep]), list(amps[keep])


@pytest.mark.parametrize("n,fs", [(250, 250), (500, 250), (2500, 250), (15000, 250),
                                  (2000, 2000), (20000, 2000), (7, 100), (9, 100), (1001, 250),
                                  (997, 500), (64, 128.5), (3, 10), (2, 250),
                                  # large prime factors (chirp-z path)
                                  (10007, 250), (2 * 10007, 2000), (120001, 2000),
                                  # few kept bins: interleaved parts (12; 15 of odd length;
                                  # 4 of a large prime length; the most, 32)
                                  (120000, 2000), (15 * 1111, 2500), (4 * 10007, 2000),
                                  (32 * 1000, 8000)])
def test_matches_numpy_fft(n, fs):
    x = RNG.normal(0, 10, n) + 20 * np.sin(2 * np.pi * 12.5 * np.arange(n) / fs)
    freqs, amps = sdk.calculate_fft_data(list(x), fs)
    expected_freqs, expected_amps = reference(x, fs)
    # Labels are computed the same way, so they agree exactly; amplitudes to rounding,
    # relative to the largest.
    assert freqs == expected_freqs
    scale = max(expected_amps, default=1.0)
    np.testing.assert_allclose(amps, expected_amps, rtol=0, atol=1e-12 * scale)


def test_sine_amplitudes():
    t = np.arange(250) / 250
    freqs, amps = sdk.calculate_fft_data(list(np.sin(2 * np.pi * 10 * t)), 250)
    assert freqs == [float(k) for k in range(1, 80)]
    assert amps[9] == pytest.approx(1.0, abs=1e-12)
    assert max(amps[:9] + amps[10:]) < 1e-12
    t = np.arange(500) / 250
    freqs, amps = sdk.calculate_fft_data(tuple(np.sin(2 * np.pi * 10 * t)), 250)
    assert len(freqs) == 159 and freqs[0] == 0.5 and freqs[-1] == 79.5
    assert amps[19] == pytest.approx(2.0, abs=1e-12)


def test_odd_length_keeps_the_highest_positive_bin():
    # 9 samples at 100 Hz: numpy labels bin 4 as +44.4 Hz, so a component there is kept.
    x = np.cos(2 * np.pi * 4 * np.arange(9) / 9)
    freqs, amps = sdk.calculate_fft_data(list(x), 100)
    assert freqs == pytest.approx([100 / 9 * k for k in (1, 2, 3, 4)], rel=1e-15)
    assert amps[3] == pytest.approx(4.5 / 50, rel=1e-12)


def test_degenerate_inputs():
    assert sdk.calculate_fft_data([], 250) == ([], [])
    assert sdk.calculate_fft_data([1.0], 250) == ([], [])
    assert sdk.calculate_fft_data([3] * 100, 250)[1] == pytest.approx([0.0] * 31, abs=1e-12)
    for fs in (math.nan, 0, -250, math.inf):
        with pytest.raises(ValueError, match=r"^argument 'fs': .* is out of range \(finite, fs > 0\)"):
            sdk.calculate_fft_data(list(range(64)), fs)


def test_argument_errors():
    with pytest.raises(TypeError, match="data"):
        sdk.calculate_fft_data("123", 250)
    with pytest.raises(TypeError, match="fs"):
        sdk.calculate_fft_data([1.0, 2.0], None)
