"""Argument conversion against hostile inputs: sequences whose __len__ lies and errors whose
class cannot carry the argument prefix. Every case is an ordinary exception, never the panic
exception, and leaves the target unchanged."""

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
