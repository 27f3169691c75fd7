"""Arrays (numpy float64/float32, array.array, memoryview, strided views) as signal inputs give
the same results as lists of the same floats; arrays of zero or two dimensions are refused."""

import array

import numpy as np
import pytest

import orvia_sdk as sdk

NT = sdk.NoiseTypes
FS = 250


def signal_calls():
    """(name, fresh(data) -> result) for every function and method that takes samples; each call
    starts from the same state."""
    def channel_fn(fn, *extra):
        def run(data):
            sdk.set_env_noise_cfg(NT.FIFTY_AND_SIXTY, FS)  # restarts every streaming state
            return fn(data, *extra)
        return run

    def fresh(make, method):
        return lambda data: getattr(make(), method)(data)

    functions = [
        (name, channel_fn(getattr(sdk, name), 3)) for name in (
            "remove_env_noise", "remove_env_noise_notch", "remove_env_noise_sosfiltfilt",
            "apply_impendance_filter", "apply_impendance_sosfiltfilt", "apply_eeg_filter",
            "apply_eeg_sosfiltfilt", "apply_lowpass_filter", "apply_highpass_filter",
            "apply_bandpass_filter", "apply_bandstop_filter")]
    functions.append(("calculate_fft_data", channel_fn(sdk.calculate_fft_data, FS)))
    methods = [
        ("LowPassFilter.filter", fresh(lambda: sdk.LowPassFilter(FS, 30), "filter")),
        ("HighPassFilter.filter", fresh(lambda: sdk.HighPassFilter(FS, 1), "filter")),
        ("BandPassFilter.filter", fresh(lambda: sdk.BandPassFilter(FS, 8, 13), "filter")),
        ("BandStopFilter.filter", fresh(lambda: sdk.BandStopFilter(FS, 49, 51), "filter")),
        ("NotchFilter.apply", fresh(lambda: sdk.NotchFilter(50, FS, 30), "apply")),
        ("SosFilter.apply", fresh(lambda: sdk.SosFilter.create_band_pass(4, FS, 2, 45), "apply")),
    ]
    return functions + methods


CALLS = signal_calls()


def signal_data(n=600):
    t = np.arange(n) / FS
    return 30 * np.sin(2 * np.pi * 10 * t) + 8 * np.sin(2 * np.pi * 50 * t) + 3 * np.cos(t)


@pytest.mark.parametrize("name,call", CALLS, ids=[name for name, _ in CALLS])
def test_arrays_give_the_list_result(name, call):
    x = signal_data()
    expected = call(x.tolist())
    wide = np.zeros((len(x), 3))
    wide[:, 1] = x
    spaced = np.zeros(2 * len(x))
    spaced[::2] = x
    unaligned = np.frombuffer(b"\0" + x.tobytes(), dtype=np.float64, offset=1)
    read_only = x.copy()
    read_only.flags.writeable = False
    for data in (x, array.array("d", x.tolist()), memoryview(array.array("d", x.tolist())),
                 wide[:, 1], spaced[::2], x[::-1][::-1], x.astype("<f8"), unaligned, read_only):
        assert call(data) == expected, type(data)
    # Arrays are only read, whether in place or through a copy.
    assert x.tolist() == signal_data().tolist() and unaligned.tolist() == x.tolist()
    # Reversed (negative stride) arrays read in their own order.
    assert call(x[::-1]) == call(x[::-1].tolist())
    # float32 items widen exactly, contiguous or not.
    narrow = x.astype(np.float32)
    narrow_expected = call(narrow.tolist())
    assert call(narrow) == narrow_expected
    assert call(array.array("f", narrow.tolist())) == narrow_expected
    assert call(np.repeat(narrow, 2)[::2]) == narrow_expected
    # Other item types keep the item-by-item path.
    ints = np.arange(len(x)) % 17
    assert call(ints) == call(ints.tolist())
    assert call(x.astype(">f8")) == expected
    # Zero-stride (broadcast) views hold one item and are read as sequences.
    assert call(np.broadcast_to(1.5, (len(x),))) == call([1.5] * len(x))


@pytest.mark.parametrize("name,call", CALLS, ids=[name for name, _ in CALLS])
def test_arrays_without_one_dimension_are_refused(name, call):
    with pytest.raises(TypeError, match="argument '.*': a 0-dimensional array"):
        call(np.array(1.5))
    for shape in ((300, 2), (2, 300), (2, 2, 150)):
        for dtype in (np.float64, np.float32, np.int64):
            with pytest.raises(ValueError, match=f"got {len(shape)} dimensions"):
                call(np.ones(shape, dtype=dtype))
    with pytest.raises(ValueError, match="got 2 dimensions"):
        call(memoryview(array.array("d", [1.0] * 600)).cast("B").cast("d", (300, 2)))


def test_bytes_stay_sequences_of_integers():
    data = bytes(range(40, 240))
    assert sdk.apply_lowpass_filter(data, 0) == sdk.apply_lowpass_filter(list(data), 0)
    assert sdk.apply_lowpass_filter(bytearray(data), 0) == sdk.apply_lowpass_filter(list(data), 0)
