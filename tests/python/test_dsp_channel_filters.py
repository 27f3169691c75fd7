"""Per-channel streaming filters, zero-phase table filters and mains-noise removal, against
scipy.signal (lfilter with the sections' transfer functions, sosfiltfilt, butter, iirnotch)."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest
from scipy import signal

import orvia_sdk as sdk
from dsp_support import refused

NT = sdk.NoiseTypes
RNG = np.random.default_rng(20261212)

# The 250 Hz constants of the streaming tables: a, d1..d4 (and r, s for the band-stops).
EEG_250 = (0.16297324553611073, 2.4987127797454463, -2.279096658060669, 1.010219938883916,
           -0.23162256770830622)
IMPEDANCE_250 = (0.0006098547187172994, 2.796465747851274, -3.8845937646265196,
                 2.698786137029781, -0.9313816821269025)
MAINS50_250 = (0.965080986344734, 1.214493479318978, -2.2978033419137995, 1.1720716293477162,
               -0.9313816821269025, 1.2364584643335808, 2.382207383505539)
MAINS60_250 = (0.965080986344734, 0.2467782611297855, -1.9441717846913507, 0.2381583792217435,
               -0.9313816821269025, 0.25124142285106943, 2.0157805631390575)


def band_pass_ba(a, d1, d2, d3, d4):
    """The band-pass step as a transfer function: a (1 - 2 z^-2 + z^-4) / (1 - d1 z^-1 - ...)."""
    return a * np.array([1.0, 0, -2, 0, 1]), np.array([1.0, -d1, -d2, -d3, -d4])


def band_stop_ba(a, d1, d2, d3, d4, r, s):
    return a * np.array([1.0, -r, s, -r, 1]), np.array([1.0, -d1, -d2, -d3, -d4])


def lfilter_chunks(ba, chunks):
    """scipy's lfilter over consecutive chunks, carrying its state across them."""
    b, a = ba
    zi = np.zeros(len(a) - 1)
    out = []
    for chunk in chunks:
        if len(chunk) == 0:  # lfilter does not hand its state through an empty chunk
            continue
        y, zi = signal.lfilter(b, a, chunk, zi=zi)
        out.append(y)
    return np.concatenate(out)


def eeg_like(n, fs=250.0, seed=None):
    rng = RNG if seed is None else np.random.default_rng(seed)
    t = np.arange(n) / fs
    return (30 * np.sin(2 * np.pi * 10 * t) + 8 * np.sin(2 * np.pi * 50 * t + 0.3)
            + 5 * np.sin(2 * np.pi * 60 * t + 1.1) + 12 + rng.normal(0, 4, n))


def split(x, sizes):
    chunks, start = [], 0
    for size in sizes:
        chunks.append(x[start:start + size])
        start += size
    chunks.append(x[start:])
    return chunks


@pytest.fixture(autouse=True)
def fresh_tables():
    """Every test starts from the 250 Hz designs with zero state and both mains bands."""
    sdk.set_env_noise_cfg(NT.FIFTY_AND_SIXTY, 250)
    yield
    sdk.set_env_noise_cfg(NT.FIFTY_AND_SIXTY, 250)


def test_one_section_designs_are_the_order_2_butterworth_band_filters():
    # The classic band formulas give the same transfer function as butter(2, band): 4 poles.
    for fs, fl, fu in [(250, 2, 45), (250, 30, 32), (500, 2, 45), (1000, 30, 32)]:
        f = sdk.BandPassFilter(fs, fl, fu)
        b, a = band_pass_ba(f.a, f.d1, f.d2, f.d3, f.d4)
        eb, ea = signal.butter(2, [fl, fu], "bandpass", fs=fs)
        np.testing.assert_allclose(a, ea, rtol=1e-12, atol=1e-13)
        np.testing.assert_allclose(b, eb, rtol=1e-10, atol=1e-16)
    for fs, fl, fu in [(250, 49, 51), (250, 59, 61), (2000, 49, 51)]:
        f = sdk.BandStopFilter(fs, fl, fu)
        b, a = band_stop_ba(f.a, f.d1, f.d2, f.d3, f.d4, f.r, f.s)
        eb, ea = signal.butter(2, [fl, fu], "bandstop", fs=fs)
        np.testing.assert_allclose(a, ea, rtol=1e-12, atol=1e-13)
        np.testing.assert_allclose(b, eb, rtol=1e-12, atol=1e-13)


@pytest.mark.parametrize("function,ba,tolerance", [
    (sdk.apply_eeg_filter, band_pass_ba(*EEG_250), 1e-12),
    # The narrow 30-32 Hz band has poles close to the unit circle: its unscaled intermediate
    # values are ~1/a times the output, so rounding shows a little more.
    (sdk.apply_impendance_filter, band_pass_ba(*IMPEDANCE_250), 1e-10),
])
def test_streaming_band_pass_matches_lfilter_across_chunks(function, ba, tolerance):
    # Our step is direct form II with the gain on the output; lfilter runs transposed direct
    # form II with the gain in the numerator: same filter, different rounding. Tolerance is
    # relative to the signal's peak.
    x = eeg_like(5000)
    chunks = split(x, [1, 0, 17, 250, 999, 3])
    ours = np.concatenate([function(list(c), 6) for c in chunks])
    expected = lfilter_chunks(ba, chunks)
    np.testing.assert_allclose(ours, expected, rtol=0, atol=tolerance * np.max(np.abs(x)))


@pytest.mark.parametrize("noise_type,stages", [
    (NT.FIFTY, [MAINS50_250]),
    (NT.SIXTY, [MAINS60_250]),
    (NT.FIFTY_AND_SIXTY, [MAINS50_250, MAINS60_250]),
])
def test_remove_env_noise_matches_lfilter_across_chunks(noise_type, stages):
    sdk.set_env_noise_cfg(noise_type, 250)
    x = eeg_like(4000)
    chunks = split(x, [5, 250, 1000])
    ours = np.concatenate([sdk.remove_env_noise(list(c), 30) for c in chunks])
    expected = x
    for stage in stages:
        expected = lfilter_chunks(band_stop_ba(*stage), split(expected, [5, 250, 1000]))
    np.testing.assert_allclose(ours, expected, rtol=0, atol=1e-11 * np.max(np.abs(x)))
    # The mains lines are gone after the transient, the 10 Hz rhythm is kept.
    tail = np.asarray(ours[2000:])
    spectrum = np.abs(np.fft.rfft(tail)) / len(tail) * 2
    freqs = np.fft.rfftfreq(len(tail), 1 / 250)
    for f in ([50] if noise_type != NT.SIXTY else []) + ([60] if noise_type != NT.FIFTY else []):
        assert spectrum[np.argmin(np.abs(freqs - f))] < 0.05
    assert spectrum[np.argmin(np.abs(freqs - 10))] == pytest.approx(30, rel=0.02)


def test_impulse_responses_and_channel_independence():
    assert sdk.apply_eeg_filter([1.0, 0.0, 0.0, 0.0, 0.0], 0) == pytest.approx(
        [0.16297324553611073, 0.40722333137767236, 0.3201558719970325, 0.03651505738754992,
         -0.10181544450578961], rel=1e-15, abs=1e-16)
    # Channel 3's call leaves channel 4 at zero state: an impulse there starts fresh.
    sdk.apply_eeg_filter(list(eeg_like(100)), 3)
    assert sdk.apply_eeg_filter([1.0], 4) == [EEG_250[0]]
    # Ints are accepted as samples; an empty list changes nothing.
    assert sdk.apply_impendance_filter([], 5) == []
    assert sdk.apply_impendance_filter((1, 0), 5)[0] == IMPEDANCE_250[0]


def reference_steps(coefficients, band_stop, samples):
    """The streaming step written out in plain Python floats, in the same order of operations:
    with the literal constants it must reproduce the tables bit for bit."""
    a, d1, d2, d3, d4 = coefficients[:5]
    w1 = w2 = w3 = w4 = 0.0
    out = []
    for x in samples:
        w0 = d1 * w1 + d2 * w2 + d3 * w3 + d4 * w4 + x
        if band_stop:
            r, s = coefficients[5:]
            out.append(a * ((((w0 - r * w1) + s * w2) - r * w3) + w4))
        else:
            out.append(a * ((w0 - 2 * w2) + w4))
        w1, w2, w3, w4 = w0, w1, w2, w3
    return out


def test_streaming_tables_hold_the_literal_250_hz_constants():
    # Bit-exact agreement shows every coefficient is the literal value, fresh and after a
    # redesign for 250 Hz (which the fixture ran), on every channel.
    x = list(eeg_like(400))
    for channel in (0, 17, 31):
        assert sdk.apply_eeg_filter(x, channel) == reference_steps(EEG_250, False, x)
        assert sdk.apply_impendance_filter(x, channel) == reference_steps(IMPEDANCE_250, False, x)
    sdk.set_env_noise_cfg(NT.FIFTY, 250)
    assert sdk.remove_env_noise(x, 9) == reference_steps(MAINS50_250, True, x)
    sdk.set_env_noise_cfg(NT.SIXTY, 250)
    assert sdk.remove_env_noise(x, 9) == reference_steps(MAINS60_250, True, x)
    sdk.set_env_noise_cfg(NT.FIFTY_AND_SIXTY, 250)
    assert sdk.remove_env_noise(x, 9) == reference_steps(
        MAINS60_250, True, reference_steps(MAINS50_250, True, x))



def test_first_use_of_the_tables_in_a_new_process():
    # The tables as created on first use, before any redesign: a fresh interpreter's outputs
    # equal the literal constants' steps bit for bit.
    x = list(eeg_like(300))
    script = ("import json, sys, orvia_sdk as sdk; x = json.load(sys.stdin); json.dump(["
              "sdk.apply_eeg_filter(x, 5), sdk.apply_impendance_filter(x, 5), "
              "sdk.remove_env_noise(x, 5)], sys.stdout)")
    run = subprocess.run([sys.executable, "-c", script], input=json.dumps(x), text=True,
                         capture_output=True, check=True)
    eeg, impedance, mains = json.loads(run.stdout)
    assert eeg == reference_steps(EEG_250, False, x)
    assert impedance == reference_steps(IMPEDANCE_250, False, x)
    # Created as FIFTY_AND_SIXTY: both mains sections, 50 Hz first.
    assert mains == reference_steps(MAINS60_250, True, reference_steps(MAINS50_250, True, x))

def test_constant_inputs():
    ones = [2.5] * 6000
    assert abs(sdk.apply_eeg_filter(ones, 1)[-1]) < 1e-9
    assert sdk.remove_env_noise(ones, 1)[-1] == pytest.approx(2.5, abs=1e-9)


def test_set_env_noise_cfg_round_trip_restores_the_constants():
    x = list(eeg_like(600))
    impulse = [1.0] + [0.0] * 299

    def outputs():
        return [sdk.apply_eeg_filter(impulse, 0), sdk.apply_impendance_filter(impulse, 0),
                sdk.remove_env_noise(impulse, 0), sdk.remove_env_noise_notch(x, 0),
                sdk.remove_env_noise_sosfiltfilt(x, 0), sdk.apply_eeg_sosfiltfilt(x, 0)]

    fresh = outputs()
    # The streaming tables hold the constants: scipy's response to them, to rounding.
    assert fresh[0][0] == EEG_250[0]
    np.testing.assert_allclose(fresh[0], signal.lfilter(*band_pass_ba(*EEG_250), impulse),
                               rtol=0, atol=1e-14)
    np.testing.assert_allclose(fresh[1], signal.lfilter(*band_pass_ba(*IMPEDANCE_250), impulse),
                               rtol=0, atol=1e-14)

    sdk.set_env_noise_cfg(NT.SIXTY, 500)
    assert sdk.apply_eeg_filter(impulse, 0)[0] == sdk.BandPassFilter(500, 2, 45).a
    sdk.set_env_noise_cfg(NT.FIFTY_AND_SIXTY, 250)
    assert outputs() == fresh  # bit for bit: the literal tables are back, state zero


def test_redesign_for_another_rate_matches_scipy():
    fs = 500
    sdk.set_env_noise_cfg(NT.FIFTY_AND_SIXTY, fs)
    x = eeg_like(3000, fs)
    scale = np.max(np.abs(x))
    # Zero-phase tables redesigned for the new rate, bands unchanged.
    for function, design in [
        (sdk.apply_eeg_sosfiltfilt, signal.butter(4, [2, 45], "bandpass", fs=fs, output="sos")),
        (sdk.apply_impendance_sosfiltfilt,
         signal.butter(4, [30, 32], "bandpass", fs=fs, output="sos")),
    ]:
        np.testing.assert_allclose(function(list(x), 2), signal.sosfiltfilt(design, x), rtol=0,
                                   atol=1e-10 * scale)
    both = signal.sosfiltfilt(signal.butter(4, [59, 61], "bandstop", fs=fs, output="sos"),
                              signal.sosfiltfilt(signal.butter(4, [49, 51], "bandstop", fs=fs,
                                                               output="sos"), x))
    np.testing.assert_allclose(sdk.remove_env_noise_sosfiltfilt(list(x), 2), both, rtol=0,
                               atol=1e-10 * scale)
    b50, a50 = signal.iirnotch(50, 30, fs)
    b60, a60 = signal.iirnotch(60, 30, fs)
    notched = signal.filtfilt(b60, a60, signal.filtfilt(b50, a50, x, padlen=9), padlen=9)
    np.testing.assert_allclose(sdk.remove_env_noise_notch(list(x), 2), notched, rtol=0,
                               atol=1e-10 * scale)
    # The streaming sections too.
    design = sdk.BandPassFilter(fs, 2, 45)
    np.testing.assert_allclose(
        sdk.apply_eeg_filter(list(x), 2),
        signal.lfilter(*band_pass_ba(design.a, design.d1, design.d2, design.d3, design.d4), x),
        rtol=0, atol=1e-11 * scale)
    # The fixed tables keep their 250 Hz designs.
    np.testing.assert_allclose(
        sdk.apply_lowpass_filter(list(x), 0),
        signal.sosfiltfilt(signal.butter(4, 30, fs=250, output="sos"), x), rtol=0,
        atol=1e-10 * scale)
    np.testing.assert_allclose(
        sdk.apply_bandstop_filter(list(x), 0),
        signal.sosfiltfilt(signal.butter(4, [49, 51], "bandstop", fs=250, output="sos"), x),
        rtol=0, atol=1e-10 * scale)


@pytest.mark.parametrize("function,design,minimum", [
    (sdk.apply_lowpass_filter, ("lowpass", 30), 16),
    (sdk.apply_highpass_filter, ("highpass", 1), 16),
    (sdk.apply_bandpass_filter, ("bandpass", [8, 13]), 28),
    (sdk.apply_bandstop_filter, ("bandstop", [49, 51]), 28),
    (sdk.apply_eeg_sosfiltfilt, ("bandpass", [2, 45]), 28),
    (sdk.apply_impendance_sosfiltfilt, ("bandpass", [30, 32]), 28),
])
def test_zero_phase_tables_match_sosfiltfilt(function, design, minimum):
    sos = signal.butter(4, design[1], design[0], fs=250, output="sos")
    for n in (minimum, 100, 2501):
        x = eeg_like(n)
        ours = function(list(x), n % 32)
        # The same cascade, padding (odd, 3 x taps) and steady-state start: agreement to
        # rounding, relative to the peak of the signal.
        np.testing.assert_allclose(ours, signal.sosfiltfilt(sos, x), rtol=0,
                                   atol=1e-10 * np.max(np.abs(x)))
        assert function(list(x), 31) == ours  # no state, every channel alike
    with refused("data", "padlen"):
        function([1.0] * (minimum - 1), 0)
    with refused("data"):
        function([], 0)
    with pytest.raises(ValueError):  # the peer refuses the same length alike
        signal.sosfiltfilt(sos, np.ones(minimum - 1))


def test_mains_notch_and_band_stop_limits_and_composition():
    x = list(eeg_like(500))
    assert len(sdk.remove_env_noise_notch(x[:10], 0)) == 10
    with refused("data", "padlen, which is 9"):
        sdk.remove_env_noise_notch(x[:9], 0)
    assert len(sdk.remove_env_noise_sosfiltfilt(x[:28], 0)) == 28
    with refused("data", "padlen, which is 27"):
        sdk.remove_env_noise_sosfiltfilt(x[:27], 0)

    both = (sdk.remove_env_noise(x, 8), sdk.remove_env_noise_notch(x, 8),
            sdk.remove_env_noise_sosfiltfilt(x, 8))
    sdk.set_env_noise_cfg(NT.FIFTY, 250)
    fifty = (sdk.remove_env_noise(x, 8), sdk.remove_env_noise_notch(x, 8),
             sdk.remove_env_noise_sosfiltfilt(x, 8))
    sdk.set_env_noise_cfg(NT.SIXTY, 250)
    assert sdk.remove_env_noise(fifty[0], 8) == both[0]
    assert sdk.remove_env_noise_notch(fifty[1], 20) == both[1]
    assert sdk.remove_env_noise_sosfiltfilt(fifty[2], 31) == both[2]


def test_channel_above_31_is_refused_without_state_change():
    x = list(eeg_like(64))
    first = sdk.apply_eeg_filter(x[:32], 31)
    for function in (sdk.apply_eeg_filter, sdk.apply_impendance_filter, sdk.remove_env_noise,
                     sdk.remove_env_noise_notch, sdk.remove_env_noise_sosfiltfilt,
                     sdk.apply_lowpass_filter, sdk.apply_highpass_filter,
                     sdk.apply_bandpass_filter, sdk.apply_bandstop_filter,
                     sdk.apply_eeg_sosfiltfilt, sdk.apply_impendance_sosfiltfilt):
        for data in (x, []):
            with refused("channel", r"channel index 32 is out of range \(0 to 31\)"):
                function(data, 32)
    # Channel 31 continues as if nothing had happened in between.
    rest = sdk.apply_eeg_filter(x[32:], 31)
    sdk.set_env_noise_cfg(NT.FIFTY_AND_SIXTY, 250)
    assert first + rest == sdk.apply_eeg_filter(x, 31)


def test_argument_errors_name_the_argument_and_change_nothing():
    x = list(eeg_like(40))
    with pytest.raises(TypeError, match="data"):
        sdk.apply_eeg_filter("1.0", 0)
    with pytest.raises(TypeError, match="data"):
        sdk.remove_env_noise([1.0, "x"], 0)
    with pytest.raises(TypeError, match="data"):
        sdk.apply_lowpass_filter(None, 0)
    with pytest.raises(OverflowError, match="channel"):
        sdk.apply_eeg_filter(x, -1)
    with pytest.raises(TypeError, match="channel"):
        sdk.apply_eeg_filter(x, 1.0)
    with pytest.raises(TypeError, match="noise_type"):
        sdk.set_env_noise_cfg(0, 250)
    with pytest.raises(TypeError, match="fs"):
        sdk.set_env_noise_cfg(NT.FIFTY, "250")
    # Nothing changed: channel 0 still starts from zero state.
    assert sdk.apply_eeg_filter([1.0], 0) == [EEG_250[0]]
    sdk.set_env_noise_cfg(fs=250, noise_type=NT.SIXTY)


@pytest.mark.parametrize("fs", [100, 110, 122, 0, -250, math.nan, math.inf])
def test_refused_rate_raises_and_changes_nothing(fs):
    sdk.set_env_noise_cfg(NT.FIFTY, 250)
    x = list(eeg_like(300))
    head = [sdk.apply_eeg_filter(x[:100], 7), sdk.remove_env_noise(x[:100], 7),
            sdk.apply_impendance_filter(x[:100], 7)]
    zero_phase = [sdk.remove_env_noise_notch(x, 7), sdk.remove_env_noise_sosfiltfilt(x, 7),
                  sdk.apply_eeg_sosfiltfilt(x, 7), sdk.apply_impendance_sosfiltfilt(x, 7)]

    with pytest.raises(ValueError, match=r"^argument 'fs': .* is out of range \(finite, fs > 122"):
        sdk.set_env_noise_cfg(NT.SIXTY, fs)

    # Noise type (FIFTY), designs and streaming state are as they were.
    tail = [sdk.apply_eeg_filter(x[100:], 7), sdk.remove_env_noise(x[100:], 7),
            sdk.apply_impendance_filter(x[100:], 7)]
    assert [sdk.remove_env_noise_notch(x, 7), sdk.remove_env_noise_sosfiltfilt(x, 7),
            sdk.apply_eeg_sosfiltfilt(x, 7), sdk.apply_impendance_sosfiltfilt(x, 7)] == zero_phase
    sdk.set_env_noise_cfg(NT.FIFTY, 250)
    assert [h + t for h, t in zip(head, tail)] == [
        sdk.apply_eeg_filter(x, 7), sdk.remove_env_noise(x, 7), sdk.apply_impendance_filter(x, 7)]


def test_lowest_accepted_rate():
    sdk.set_env_noise_cfg(NT.SIXTY, 122.5)
    x = eeg_like(400, 122.5)
    sos = signal.butter(4, [59, 61], "bandstop", fs=122.5, output="sos")
    np.testing.assert_allclose(sdk.remove_env_noise_sosfiltfilt(list(x), 0),
                               signal.sosfiltfilt(sos, x), rtol=0, atol=1e-9 * np.max(np.abs(x)))


def test_signal_conversion_paths():
    x = eeg_like(50)
    as_list = sdk.apply_lowpass_filter(list(x), 0)
    # Tuples, arrays, ints and objects with __float__ give the same result as a list of floats.
    assert sdk.apply_lowpass_filter(tuple(x), 0) == as_list
    assert sdk.apply_lowpass_filter(x, 0) == as_list

    class Number:
        def __init__(self, v):
            self.v = v

        def __float__(self):
            return self.v
    assert sdk.apply_lowpass_filter([Number(float(v)) for v in x], 0) == as_list
    assert sdk.apply_lowpass_filter([int(v) for v in x], 0) == sdk.apply_lowpass_filter(
        [float(int(v)) for v in x], 0)

    # An item whose conversion empties the list mid-way is an argument error, not a crash, and
    # the streaming state is untouched.
    data = [1.0] * 10

    class Emptying:
        def __float__(self):
            data.clear()
            return 2.0
    data[3] = Emptying()
    with pytest.raises(IndexError, match="data"):
        sdk.apply_eeg_filter(data, 0)
    assert sdk.apply_eeg_filter([1.0], 0) == [EEG_250[0]]


def test_list_shrinking_during_conversion_is_an_error_not_a_crash():
    for container in (list, type("Samples", (list,), {})):
        data = container([1.0] * 10)

        class Emptying:
            def __float__(self):
                data.clear()
                return 2.0
        data[3] = Emptying()
        with pytest.raises(IndexError, match="data"):
            sdk.apply_lowpass_filter(data, 0)


def test_text_signatures_and_registration_order():
    functions = ["set_env_noise_cfg", "remove_env_noise", "remove_env_noise_notch",
                 "remove_env_noise_sosfiltfilt", "calculate_fft_data", "apply_impendance_filter",
                 "apply_impendance_sosfiltfilt", "apply_eeg_filter", "apply_eeg_sosfiltfilt",
                 "apply_lowpass_filter", "apply_highpass_filter", "apply_bandpass_filter",
                 "apply_bandstop_filter"]
    assert [n for n in sdk.__all__ if n in functions] == functions
    for name in functions:
        expected = {"set_env_noise_cfg": "(noise_type, fs)",
                    "calculate_fft_data": "(data, fs)"}.get(name, "(data, channel)")
        assert getattr(sdk, name).__text_signature__ == expected
    classes = ["NotchFilter", "SosFilter", "LowPassFilter", "HighPassFilter", "BandPassFilter",
               "BandStopFilter"]
    assert [n for n in sdk.__all__ if n in classes] == classes
