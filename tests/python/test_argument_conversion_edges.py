"""Argument conversion against hostile inputs: sequences whose __len__ lies and errors whose
class cannot carry the argument prefix. Every case is an ordinary exception, never the panic
exception, and leaves the target unchanged."""

import multiprocessing
import pickle
import re
from concurrent.futures import ProcessPoolExecutor

import pytest

import orvia_sdk as sdk


def lying_sequence(claimed, items):
    class Lying:
        def __len__(self):
            return claimed

        def __getitem__(self, i):
            if i < len(items):
                return items[i]
            raise IndexError(i)
    return Lying()


CALLS = [
    lambda data: sdk.apply_lowpass_filter(data, 0),
    lambda data: sdk.NotchFilter(50.0, 250.0, 30.0).apply(data),
    lambda data: sdk.MessageParser("dev", sdk.MsgType.Orvia).receive_data(data),
]


def test_sequence_whose_len_lies_is_an_argument_error():
    for call in CALLS:
        with pytest.raises(IndexError, match=r"^argument '(data|signal)': 2$"):
            call(lying_sequence(5, [1, 2]))
    # A list subclass may lie through __len__ as well.
    lying_list = type("LyingList", (list,), {"__len__": lambda self: 5})([1, 2])
    with pytest.raises(IndexError, match=r"^argument 'data': list index out of range$"):
        sdk.MessageParser("dev", sdk.MsgType.Orvia).receive_data(lying_list)


@pytest.mark.parametrize("claimed", [2**62, 2**40])
def test_length_that_cannot_fit_in_memory_is_refused_before_any_item(claimed):
    for call in CALLS:
        with pytest.raises(MemoryError, match=rf"^argument '(data|signal)': a sequence of "
                                              rf"{claimed} items cannot fit in memory$"):
            call(lying_sequence(claimed, [1, 2]))
    lying_list = type("LyingList", (list,), {"__len__": lambda self: claimed})([1, 2])
    with pytest.raises(MemoryError, match="^argument 'data'"):
        sdk.MessageParser("dev", sdk.MsgType.Orvia).receive_data(lying_list)


def test_error_whose_class_refuses_a_message_is_kept_unchanged():
    config = sdk.LslConfig()
    # A lone surrogate cannot be encoded: the encoder's own error reaches the caller.
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        config.stream_name = "\udc80"
    with pytest.raises(UnicodeEncodeError):
        sdk.LslConfig(stream_name="\udc80")
    with pytest.raises(UnicodeEncodeError):
        sdk.MessageParser("\udc80", sdk.MsgType.Orvia)
    assert config.stream_name == sdk.LslConfig().stream_name

    class TwoPartError(Exception):
        def __init__(self, code, detail):
            super().__init__(code, detail)

    class Refusing:
        def __float__(self):
            raise TwoPartError(7, "no number")
    with pytest.raises(TwoPartError) as caught:
        sdk.apply_lowpass_filter([Refusing()], 0)
    assert caught.value.args == (7, "no number")

    # A class that takes one message still carries the prefix.
    class Plain:
        def __float__(self):
            raise KeyError("k")
    with pytest.raises(KeyError, match="argument 'data': 'k'"):
        sdk.apply_lowpass_filter([Plain()], 0)


# A value of the wrong type is named in Python's words: what the argument takes, and the type
# it got, as CPython's own argument errors say it ("must be str, not int").
WRONG_TYPES = [
    (lambda: sdk.MessageParser(5, sdk.MsgType.Orvia), "device_id", "str", "int"),
    (lambda: sdk.OrviaClient(b"127.0.0.1", 1), "addr", "str", "bytes"),
    (lambda: sdk.get_eeg_buffer(1, 0), "clean", "bool", "int"),
    (lambda: sdk.apply_lowpass_filter("0123456789abcdef", 0), "data", "a sequence of numbers",
     "str"),
    (lambda: sdk.apply_lowpass_filter(5, 0), "data", "a sequence of numbers", "int"),
    (lambda: sdk.NotchFilter(50, 250, 30).apply({1.0: 1}), "signal", "a sequence of numbers",
     "dict"),
    (lambda: sdk.MessageParser("dev", sdk.MsgType.Orvia).receive_data("ab"), "data",
     "bytes or a sequence of ints", "str"),
    (lambda: sdk.ble_start_scan("0000180f-0000-1000-8000-00805f9b34fb"), "with_uuids",
     "a sequence of str", "str"),
    (lambda: sdk.set_env_noise_cfg(1, 250.0), "noise_type", "NoiseTypes", "int"),
    (lambda: sdk.set_eeg_data_callback(5), "func", "callable or None", "int"),
]


@pytest.mark.parametrize("call,argument,expected,got", WRONG_TYPES)
def test_wrong_types_are_named_in_python_words(call, argument, expected, got):
    with pytest.raises(TypeError, match=rf"^argument '{argument}': must be {expected}, not {got}$"):
        call()


# An integer out of its parameter's range is a ValueError that names the argument, the value and
# the range; it is also an OverflowError, the interpreter's own error for an integer too wide.
U64 = 2**64 - 1
OUT_OF_RANGE = [
    (lambda v: sdk.set_cfg(v, 100, 250), "eeg_buffer_len", -1, f"0 to {U64}"),
    (lambda v: sdk.set_cfg(250, v, 250), "imu_buffer_len", 2**64, f"0 to {U64}"),
    (lambda v: sdk.set_cfg(250, 100, v), "imp_win_len", -(2**70), f"0 to {U64}"),
    (lambda v: sdk.set_cfg(v, 100, 250), "eeg_buffer_len", 2**100, f"0 to {U64}"),
    (lambda v: sdk.OrviaClient("127.0.0.1", v), "port", 70000, "0 to 65535"),
    (lambda v: sdk.OrviaClient("127.0.0.1", v), "port", -1, "0 to 65535"),
    (lambda v: sdk.PyTcpClient("127.0.0.1", v), "port", 65536, "0 to 65535"),
    (lambda v: sdk.get_eeg_buffer(v, False), "take", -1, f"0 to {U64}"),
    (lambda v: sdk.apply_eeg_filter([1.0], v), "channel", -5, "0 to 31"),
    (lambda v: sdk.SosFilter.create_low_pass(v, 250.0, 30.0), "order", 2**32, "0 to 4294967295"),
    (lambda v: sdk.MessageParser("dev", sdk.MsgType.Orvia).receive_data([1, v]), "data", 256,
     "0 to 255"),
    (lambda v: setattr(sdk.LslConfig(), "channel_count", v), "channel_count", 2**64,
     f"0 to {U64}"),
]


@pytest.mark.parametrize("call,argument,value,allowed", OUT_OF_RANGE,
                         ids=[f"{argument}={value}" for _, argument, value, _ in OUT_OF_RANGE])
def test_integer_out_of_range_is_a_value_error_naming_argument_and_range(call, argument, value,
                                                                         allowed):
    with pytest.raises(ValueError, match=rf"^argument '{argument}': {value} is out of range "
                                         rf"\({allowed}\)$") as caught:
        call(value)
    assert isinstance(caught.value, OverflowError)


def test_integer_range_bounds_and_other_errors_of_set_cfg():
    try:
        sdk.set_cfg(U64, U64, U64)
        # Through __index__ as well.
        index = type("Index", (), {"__index__": lambda self: -1})()
        with pytest.raises(ValueError, match=rf"^argument 'imu_buffer_len': -1 is out of range "
                                             rf"\(0 to {U64}\)$"):
            sdk.set_cfg(250, index, 250)
        # An int longer than the interpreter prints is still refused in the same words.
        with pytest.raises(ValueError, match=rf"^argument 'eeg_buffer_len': an int too long to "
                                             rf"print is out of range \(0 to {U64}\)$"):
            sdk.set_cfg(10**5000, 100, 250)
    finally:
        sdk.set_cfg(250, 100, 250)
    # A size of 0 converts but is refused by the setting itself; a float is the wrong type.
    with pytest.raises(RuntimeError, match="^Invalid buffer config: eeg_buffer_len must be at "
                                           "least 1$"):
        sdk.set_cfg(0, 100, 250)
    with pytest.raises(TypeError, match="^argument 'imp_win_len': 'float' object cannot be "
                                        "interpreted as an integer$"):
        sdk.set_cfg(250, 100, 250.0)
    for port in (0, 65535):
        assert type(sdk.OrviaClient("127.0.0.1", port)) is sdk.OrviaClient


# Every function that takes a channel index, found by its parameters. A channel out of range is a
# range error naming the channels, 0 to 31, at both ends: the conversion refuses what no index holds
# (a negative int, one beyond 64 bits), the filter core a channel above 31 in its own words.
def parameters(obj):
    return re.findall(r"\w+", getattr(obj, "__text_signature__", None) or "")


CHANNEL_FUNCTIONS = [getattr(sdk, name) for name in sdk.__all__
                     if "channel" in parameters(getattr(sdk, name))]
CHANNEL_REFUSALS = [
    (-1, "-1"),
    (-(2**70), str(-(2**70))),
    (2**64, str(2**64)),
    (32, "channel index 32"),
    (U64, f"channel index {U64}"),
]


@pytest.mark.parametrize("channel,shown", CHANNEL_REFUSALS,
                         ids=[str(channel) for channel, _ in CHANNEL_REFUSALS])
def test_channel_out_of_range_names_0_to_31_in_every_channel_function(channel, shown):
    names = {f.__name__ for f in CHANNEL_FUNCTIONS}
    assert {"apply_eeg_filter", "remove_env_noise_notch", "apply_bandstop_filter"} <= names
    data = [0.0] * 64  # long enough for every zero-phase run: only the channel is refused
    for function in CHANNEL_FUNCTIONS:
        # Too short a block as well: the channel is refused first.
        for samples in (data, []):
            with pytest.raises(ValueError, match=rf"^argument 'channel': {shown} is out of range "
                                                 rf"\(0 to 31\)$") as caught:
                function(samples, channel)
            # One class at both ends, caught by handlers of either base.
            assert type(caught.value) is sdk.ArgumentRangeError, function.__name__
            assert isinstance(caught.value, OverflowError)
        # The ends of the range are taken.
        assert len(function(data, 0)) == len(function(data, 31)) == len(data)


def test_a_range_error_pickles_as_itself():
    with pytest.raises(sdk.ArgumentRangeError) as caught:
        sdk.OrviaClient("127.0.0.1", 70000)
    error = caught.value
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        again = pickle.loads(pickle.dumps(error, protocol))
        assert type(again) is sdk.ArgumentRangeError
        assert str(again) == str(error) == "argument 'port': 70000 is out of range (0 to 65535)"
        assert isinstance(again, ValueError) and isinstance(again, OverflowError)


def test_a_range_error_in_a_worker_process_reaches_the_parent_as_itself():
    # A spawned worker: a fresh interpreter, not a fork of this process and its threads.
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        future = pool.submit(sdk.OrviaClient, "127.0.0.1", 70000)
        with pytest.raises(sdk.ArgumentRangeError,
                           match=r"^argument 'port': 70000 is out of range \(0 to 65535\)$"):
            future.result(timeout=120)
