"""The Butterworth section classes (sample by sample) and NotchFilter / SosFilter (zero phase),
against scipy.signal."""

import math
import warnings

import numpy as np
import pytest
from scipy import signal

import orvia_sdk as sdk
from dsp_support import refused

RNG = np.random.default_rng(7)
CLASSES = [
    (sdk.LowPassFilter, (250.0, 30.0), "(fs, fl)", ["a", "d1", "d2", "w0", "w1", "w2"]),
    (sdk.HighPassFilter, (250.0, 1.0), "(fs, fu)", ["a", "d1", "d2", "w0", "w1", "w2"]),
    (sdk.BandPassFilter, (250.0, 8.0, 13.0), "(fs, fl, fu)",
     ["a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4"]),
    (sdk.BandStopFilter, (250.0, 49.0, 51.0), "(fs, fl, fu)",
     ["a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4", "r", "s"]),
]


def transfer_function(f):
    """The section's step as lfilter coefficients (gain moved into the numerator)."""
    if isinstance(f, (sdk.LowPassFilter, sdk.HighPassFilter)):
        sign = 1 if isinstance(f, sdk.LowPassFilter) else -1
        return f.a * np.array([1.0, 2 * sign, 1]), np.array([1.0, -f.d1, -f.d2])
    a = np.array([1.0, -f.d1, -f.d2, -f.d3, -f.d4])
    if isinstance(f, sdk.BandPassFilter):
        return f.a * np.array([1.0, 0, -2, 0, 1]), a
    return f.a * np.array([1.0, -f.r, f.s, -f.r, 1]), a


@pytest.mark.parametrize("cls,args,signature,fields", CLASSES)
def test_class_shape(cls, args, signature, fields):
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ == signature
    f = cls(*args)
    assert [name for name in fields if isinstance(getattr(f, name), float)] == fields
    assert all(getattr(f, name) == 0.0 for name in fields if name.startswith("w"))
    with pytest.raises(AttributeError):
        f.a = 1.0
    with pytest.raises(AttributeError):
        del f.w0
    assert not hasattr(f, "reset")


@pytest.mark.parametrize("cls,args,signature,fields", CLASSES)
def test_steps_match_lfilter_and_butter(cls, args, signature, fields):
    # Each class is scipy's order-2 Butterworth design: one second-order section for low- and
    # high-pass, one fourth-order section for the bands.
    f = cls(*args)
    b, a = transfer_function(f)
    kind = {sdk.LowPassFilter: "lowpass", sdk.HighPassFilter: "highpass",
            sdk.BandPassFilter: "bandpass", sdk.BandStopFilter: "bandstop"}[cls]
    edges = args[1] if len(args) == 2 else list(args[1:])
    eb, ea = signal.butter(2, edges, kind, fs=args[0])
    np.testing.assert_allclose(a, ea, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(b, eb, rtol=1e-10, atol=1e-16)

    x = RNG.normal(0, 10, 3000) + 4
    coefficients = [getattr(f, n) for n in fields if not n.startswith("w")]
    # Sample by sample, in pieces and in one go: the same outputs, equal to lfilter's to
    # rounding (our direct form II applies the gain on the output).
    stepwise = [f.apply(v) for v in x[:10]]
    pieces = f.filter(list(x[10:1000])) + f.filter(tuple(x[1000:1001])) + f.filter([]) + \
        f.filter(np.asarray(x[1001:]))
    ours = np.array(stepwise + pieces)
    fresh = cls(*args).filter(list(x))
    assert list(ours) == fresh
    np.testing.assert_allclose(ours, signal.lfilter(b, a, x), rtol=0, atol=1e-10 * 40)
    # Coefficients never change; w0 equals w1 after any step.
    assert [getattr(f, n) for n in fields if not n.startswith("w")] == coefficients
    assert f.w0 == f.w1


def test_first_step_and_edge_cases():
    f = sdk.LowPassFilter(250, 30)
    assert f.apply(2) == f.a * 2
    assert (f.w0, f.w1, f.w2) == (2.0, 2.0, 0.0)
    assert f.filter([]) == [] and (f.w0, f.w1, f.w2) == (2.0, 2.0, 0.0)
    assert sdk.BandPassFilter(250.0, 2.0, 45.0).a == 0.16297324553611073
    assert sdk.LowPassFilter(fs=250, fl=30).filter([3.0] * 2000)[-1] == pytest.approx(3.0)
    assert abs(sdk.HighPassFilter(250, 1).filter([3.0] * 5000)[-1]) < 1e-6


EDGE_ORDER = "ERROR: Lower half-power frequency is larger than or equal to higher half-power frequency"


def test_band_edges_refused():
    for args in [(250.0, 10.0, 10.0), (250.0, 20.0, 10.0), (500, 12, 8)]:
        for cls in (sdk.BandPassFilter, sdk.BandStopFilter):
            with refused("fl", EDGE_ORDER):
                cls(*args)
    with pytest.raises(ValueError, match="fl"):  # the comparison does not see a NaN edge
        sdk.BandPassFilter(250, math.nan, 10)


# Designs that cannot work are refused with ValueError naming the argument and its range; the
# edge-order refusal of the band classes keeps its own text and is checked first.
DESIGNS_REFUSED = [
    (sdk.LowPassFilter, (250, 200), "fl", r"200 is out of range \(0 < fl < fs/2 = 125\)"),
    (sdk.LowPassFilter, (250, 125), "fl", "out of range"),
    (sdk.LowPassFilter, (0, 20), "fs", r"0 is out of range \(finite, fs > 0\)"),
    (sdk.LowPassFilter, (math.nan, 20), "fs", "nan is out of range"),
    (sdk.LowPassFilter, (250, -5), "fl", "out of range"),
    (sdk.HighPassFilter, (math.inf, 1), "fs", "inf is out of range"),
    (sdk.HighPassFilter, (250, 0), "fu", "out of range"),
    (sdk.BandPassFilter, (250, math.nan, 10), "fl", "nan is out of range"),
    (sdk.BandPassFilter, (250, 2, 130), "fu", r"0 < fu < fs/2 = 125"),
    (sdk.BandStopFilter, (-250, 49, 51), "fs", "out of range"),
    (sdk.NotchFilter, (50, 250, 0), "quality", r"0 is out of range \(finite, quality > 0\)"),
    (sdk.NotchFilter, (50, 250, math.nan), "quality", "out of range"),
    (sdk.NotchFilter, (50, math.nan, 30), "fs", "out of range"),
    (sdk.NotchFilter, (130, 250, 30), "f0", r"0 < f0 < fs/2 = 125"),
]


@pytest.mark.parametrize("cls,args,name,text", DESIGNS_REFUSED)
def test_designs_that_cannot_work_are_refused(cls, args, name, text):
    with pytest.raises(ValueError, match=f"^argument '{name}': .*{text}"):
        cls(*args)


def test_edge_order_refusal_comes_first():
    with refused("fl", EDGE_ORDER):
        sdk.BandPassFilter(0, 200, 100)


def test_conversion_errors_change_nothing():
    f = sdk.BandStopFilter(250, 49, 51)
    f.filter([1.0, 2.0])
    state = (f.w0, f.w1, f.w2, f.w3, f.w4)
    with pytest.raises(TypeError, match="iter"):
        f.filter([1.0, "2"])
    with pytest.raises(TypeError, match="iter"):
        f.filter("12")
    with pytest.raises(TypeError, match="input"):
        f.apply(None)
    assert (f.w0, f.w1, f.w2, f.w3, f.w4) == state
    with pytest.raises(TypeError):
        sdk.LowPassFilter(250)
    with pytest.raises(TypeError, match="fu"):
        sdk.HighPassFilter(250, "1")


# ---- NotchFilter --------------------------------------------------------------------------------

def filtfilt_sections(sections, x):
    return signal.sosfiltfilt(np.atleast_2d(sections), x)


def cookbook_notch(f0, fs, q):
    w0 = f0 * 6.283185307179586 / fs
    alpha = math.sin(w0) / (2 * q)
    b0, b1, a2 = 1 / (1 + alpha), -2 * math.cos(w0) / (1 + alpha), (1 - alpha) / (1 + alpha)
    return [b0, b1, b0, 1.0, b1, a2]


def test_notch_filter_shape():
    assert sdk.NotchFilter.__module__ == "orvia_sdk._orvia_sdk"
    assert sdk.NotchFilter.__text_signature__ == "(f0, fs, quality)"
    assert sdk.NotchFilter.apply.__text_signature__ == "($self, signal)"
    assert [n for n in dir(sdk.NotchFilter) if not n.startswith("_")] == ["apply"]


@pytest.mark.parametrize("f0,fs,q", [(50, 250, 30), (60, 250, 30), (50, 500, 30), (60, 1000, 30),
                                     (50, 2000, 30), (60, 4000, 30),
                                     (50, 250, 5), (60, 500, 100), (50, 4000, 2.5)])
def test_notch_at_the_common_mains_pairs_is_iirnotch(f0, fs, q):
    # For 50/60 Hz at 250-4000 Hz the notch is scipy's iirnotch for every quality (at Q = 30
    # these are the well-known stored rows, bit for bit).
    b, a = signal.iirnotch(f0, q, fs)
    x = RNG.normal(0, 1, 1000) + np.sin(2 * np.pi * f0 * np.arange(1000) / fs)
    ours = sdk.NotchFilter(f0, fs, q).apply(list(x))
    np.testing.assert_allclose(ours, filtfilt_sections(np.concatenate([b, a]), x), rtol=0,
                               atol=1e-12)


def test_notch_quality_changes_the_result_for_stored_pairs():
    x = list(RNG.normal(0, 1, 500))
    narrow, wide = sdk.NotchFilter(50, 250, 30), sdk.NotchFilter(50, 250, 5)
    assert narrow.apply(x) != wide.apply(x)
    assert narrow.apply(x) == narrow.apply(x)  # no state between calls


@pytest.mark.parametrize("f0,fs,q", [(55, 250, 30), (50, 250.5, 30), (50, 300, 10),
                                     (60, 256, 30)])
def test_notch_elsewhere_is_the_cookbook_notch(f0, fs, q):
    # Away from the stored pairs the Audio EQ Cookbook notch applies; its bandwidth rule differs
    # from iirnotch's, so for the same Q the sections differ (b0 ~ 0.98441 vs 0.97948 at
    # 50/250.5 vs 50/250). Checked against the cookbook formula, run by sosfiltfilt.
    x = RNG.normal(0, 1, 800)
    ours = sdk.NotchFilter(f0, fs, q).apply(list(x))
    np.testing.assert_allclose(ours, filtfilt_sections(cookbook_notch(f0, fs, q), x), rtol=0,
                               atol=1e-12)
    assert cookbook_notch(50, 250.5, 30)[0] == pytest.approx(0.98441, abs=1e-5)


def test_notch_length_limit_and_errors():
    notch = sdk.NotchFilter(50.0, 250.0, 30.0)
    assert len(notch.apply([1.0] * 10)) == 10
    with refused("signal", "padlen, which is 9"):
        notch.apply([1.0] * 9)
    with refused("signal"):
        notch.apply([])
    with pytest.raises(TypeError, match="signal"):
        notch.apply("0123456789ab")
    with pytest.raises(TypeError, match="quality"):
        sdk.NotchFilter(50, 250, None)


# ---- SosFilter ----------------------------------------------------------------------------------

def test_sos_filter_shape():
    assert sdk.SosFilter.__module__ == "orvia_sdk._orvia_sdk"
    assert sdk.SosFilter.__doc__ is None
    with pytest.raises(TypeError):
        sdk.SosFilter()
    for name, signature in [("create_low_pass", "(order, fs, lowcut)"),
                            ("create_high_pass", "(order, fs, highcut)"),
                            ("create_band_pass", "(order, fs, lowcut, highcut)"),
                            ("create_band_stop", "(order, fs, lowcut, highcut)")]:
        assert getattr(sdk.SosFilter, name).__text_signature__ == signature


@pytest.mark.parametrize("method,kind,order,fs,edges", [
    ("create_low_pass", "lowpass", 4, 250, [30]),
    ("create_low_pass", "lowpass", 1, 1000, [100]),
    ("create_low_pass", "lowpass", 7, 2000, [40]),
    ("create_high_pass", "highpass", 4, 250, [1]),
    ("create_high_pass", "highpass", 3, 500, [0.5]),
    ("create_band_pass", "bandpass", 4, 250, [8, 13]),
    ("create_band_pass", "bandpass", 6, 2000, [1, 45]),
    ("create_band_stop", "bandstop", 4, 250, [49, 51]),
    ("create_band_stop", "bandstop", 5, 1000, [58, 62]),
    # More sections than the register-resident kernels take: the general loop.
    ("create_band_pass", "bandpass", 10, 2000, [5, 300]),
])
def test_sos_filter_matches_butter_and_sosfiltfilt(method, kind, order, fs, edges):
    f = getattr(sdk.SosFilter, method)(order, fs, *edges)
    sos = signal.butter(order, edges[0] if len(edges) == 1 else edges, kind, fs=fs, output="sos")
    x = RNG.normal(0, 20, 4 * fs) + 50 * np.sin(2 * np.pi * 10 * np.arange(4 * fs) / fs) + 7
    ours = f.apply(list(x))
    np.testing.assert_allclose(ours, signal.sosfiltfilt(sos, x), rtol=0,
                               atol=1e-10 * np.max(np.abs(x)))
    assert f.apply(list(x)) == ours


def test_sos_filter_low_pass_equals_the_table_function():
    x = list(RNG.normal(0, 1, 300))
    assert sdk.SosFilter.create_low_pass(4, 250.0, 30.0).apply(x) == sdk.apply_lowpass_filter(x, 0)


# Each refused design names the argument at fault; scipy refuses the same designs with
# ValueError too (but for the order cap, which is ours).
@pytest.mark.parametrize("method,order,fs,edges,argument,message", [
    ("create_low_pass", 4, 250, [0], "lowcut", "greater than 0"),
    ("create_band_pass", 4, 250, [13, 8], "lowcut", r"Wn\[0\] must be less than Wn\[1\]"),
    ("create_band_stop", 4, 250, [10, 10], "lowcut", r"Wn\[0\] must be less"),
    ("create_high_pass", 4, 250, [125], "highcut",
     r"0 < Wn < fs/2 \(fs=250\.0 -> fs/2=125\.0\)"),
    ("create_low_pass", 4, math.nan, [30], "fs", r"\(fs=nan -> fs/2=nan\)"),
    ("create_low_pass", 4, 500, [math.nan], "lowcut", r"0 < Wn < fs/2"),
    ("create_band_pass", 4, -250, [8, 13], "fs", "greater than 0"),
    ("create_band_stop", 4, 250, [49, 130], "highcut", r"0 < Wn < fs/2"),
    # An order no design needs, refused before it can ask for unbounded memory.
    ("create_low_pass", 4294967295, 250, [30], "order", "order must be at most 1000"),
    ("create_band_pass", 10**6, 250, [8, 13], "order", "order must be at most 1000"),
])
def test_sos_filter_refused_designs(method, order, fs, edges, argument, message):
    with refused(argument, message):
        getattr(sdk.SosFilter, method)(order, fs, *edges)
    if order <= 1000:
        kind = method[len("create_"):].replace("_", "")
        with pytest.raises(ValueError), warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # the peer's NaN arithmetic
            signal.butter(order, edges[0] if len(edges) == 1 else edges, kind, fs=fs,
                          output="sos")


def test_sos_filter_argument_errors_and_lengths():
    with pytest.raises(OverflowError, match="order"):
        sdk.SosFilter.create_low_pass(-1, 250.0, 30.0)
    with pytest.raises(OverflowError, match="order"):
        sdk.SosFilter.create_low_pass(2 ** 32, 250.0, 30.0)
    with pytest.raises(TypeError, match="order"):
        sdk.SosFilter.create_low_pass(4.0, 250.0, 30.0)
    low = sdk.SosFilter.create_low_pass(order=4, fs=250, lowcut=30)
    assert len(low.apply([1.0] * 16)) == 16
    with refused("signal", "padlen, which is 15"):
        low.apply([1.0] * 15)
    band = sdk.SosFilter.create_band_pass(4, 250, 8, 13)
    assert len(band.apply([1.0] * 28)) == 28
    with refused("signal", "padlen, which is 27"):
        band.apply([1.0] * 27)
    # Order 0 is scipy's pass-through section.
    x = list(RNG.normal(0, 1, 50))
    assert sdk.SosFilter.create_low_pass(0, 250, 30).apply(x) == pytest.approx(x, abs=1e-12)


def test_reentrant_access_fails_at_once():
    # An item's conversion that reads the filter while filter() holds it exclusively.
    f = sdk.LowPassFilter(250, 30)

    class Peeking:
        def __float__(self):
            return f.a

    with pytest.raises(RuntimeError):
        f.filter([1.0, Peeking()])
    assert (f.w0, f.w1, f.w2) == (0.0, 0.0, 0.0)
    assert f.apply(1.0) == f.a
