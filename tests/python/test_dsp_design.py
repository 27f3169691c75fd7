"""Butterworth designs as second-order sections, step by step, against scipy.signal.butter."""

import os
import subprocess

import numpy as np
import pytest
from scipy import signal

TOOL = os.path.join(os.environ.get("ORVIA_TOOLS_DIR", ""), "dsp_design_tool")
pytestmark = pytest.mark.skipif(not os.path.exists(TOOL), reason="dsp_design_tool not built")

# (kind, order, fs, edges): the module's own tables first, then a spread of orders and rates.
CASES = [
    ("lowpass", 4, 250, [30]),
    ("highpass", 4, 250, [1]),
    ("bandpass", 4, 250, [8, 13]),
    ("bandstop", 4, 250, [49, 51]),
    ("bandstop", 4, 250, [59, 61]),
    ("bandpass", 4, 250, [2, 45]),
    ("bandpass", 4, 250, [30, 32]),
    ("bandpass", 4, 500, [30, 32]),
    ("bandstop", 4, 2000, [59, 61]),
] + [
    (kind, order, fs, edges)
    for order in (1, 2, 3, 5, 8, 11)
    for fs in (250, 1000, 2000)
    for kind, edges in (("lowpass", [0.2 * fs]), ("highpass", [0.01 * fs]),
                        ("bandpass", [0.05 * fs, 0.3 * fs]), ("bandstop", [0.1 * fs, 0.12 * fs]))
]


def run(*args):
    return subprocess.run([TOOL, *map(str, args)], check=True, capture_output=True,
                          text=True).stdout


def scipy_butter(kind, order, fs, edges, output):
    wn = edges[0] if len(edges) == 1 else edges
    return signal.butter(order, wn, kind, fs=fs, output=output)


@pytest.mark.parametrize("kind,order,fs,edges", CASES)
def test_sections_match_butter(kind, order, fs, edges):
    rows = np.array([[float(v) for v in line.split()]
                     for line in run("sos", kind, order, fs, *edges).splitlines()])
    expected = scipy_butter(kind, order, fs, edges, "sos")
    # Same pairing and ordering of sections; the arithmetic follows the same steps, so the
    # coefficients agree to the last place or one unit in it (most are bit-identical).
    assert rows.shape == expected.shape
    np.testing.assert_allclose(rows, expected, rtol=1e-14, atol=1e-16)


@pytest.mark.parametrize("kind,order,fs,edges", CASES[:9])
def test_zeros_poles_gain_match_butter(kind, order, fs, edges):
    lines = run("zpk", kind, order, fs, *edges).splitlines()
    n_zeros = int(lines[0].split()[1])
    zeros = np.array([complex(*map(float, l.split())) for l in lines[1:1 + n_zeros]])
    n_poles = int(lines[1 + n_zeros].split()[1])
    poles = np.array([complex(*map(float, l.split()))
                      for l in lines[2 + n_zeros:2 + n_zeros + n_poles]])
    gain = float(lines[-1].split()[1])
    z, p, k = scipy_butter(kind, order, fs, edges, "zpk")
    # Each step (prototype, band transform, bilinear transform) yields the same roots in the
    # same order.
    np.testing.assert_allclose(zeros, z, rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(poles, p, rtol=1e-14, atol=1e-15)
    assert gain == pytest.approx(k, rel=1e-13)


@pytest.mark.parametrize("kind,order,fs,edges,message", [
    ("lowpass", 4, 250, [0], "filter critical frequencies must be greater than 0"),
    ("bandpass", 4, 250, [13, 8], "Wn[0] must be less than Wn[1]"),
    ("bandstop", 4, 110, [59, 61],
     "Digital filter critical frequencies must be 0 < Wn < fs/2 (fs=110.0 -> fs/2=55.0)"),
    ("lowpass", 4, 250, [125],
     "Digital filter critical frequencies must be 0 < Wn < fs/2 (fs=250.0 -> fs/2=125.0)"),
])
def test_refusals_match_butter(kind, order, fs, edges, message):
    assert run("sos", kind, order, fs, *edges).strip() == "error " + message
    with pytest.raises(ValueError) as refused:
        scipy_butter(kind, order, fs, edges, "sos")
    assert str(refused.value) == message
