"""The enum classes: one table of every class, checked member by member."""

import pytest

from orvia_sdk import _orvia_sdk as mod

ENUMS = {
    "EegSampleRate": [("SR_None", 0), ("SR_250Hz", 1), ("SR_500Hz", 2), ("SR_1000Hz", 3),
                      ("SR_2000Hz", 4)],
    "EegSignalGain": [("GAIN_NONE", 0), ("GAIN_1", 1), ("GAIN_2", 2), ("GAIN_4", 3),
                      ("GAIN_6", 4), ("GAIN_8", 5), ("GAIN_12", 6), ("GAIN_24", 7)],
    "EegSignalSource": [("SIGNAL_NONE", 0), ("NORMAL", 1), ("SHORTED", 2), ("MVDD", 3),
                        ("TEST_SIGNAL", 4)],
    "ImuSampleRate": [("SR_NONE", 0), ("SR_50Hz", 1), ("SR_100Hz", 2)],
    "WiFiSecurity": [("SECURITY_NONE", 0), ("SECURITY_OPEN", 1),
                     ("SECURITY_WPA2_MIXED_PSK", 2)],
    "LeadOffChip": [("None", 0), ("Chip1", 1), ("Chip2", 2), ("Chip3", 3), ("Chip4", 4)],
    "LeadOffFreq": [("None", 0), ("Dc", 1), ("Ac7p8hz", 2), ("Ac31p2hz", 3), ("AcFdr4", 4)],
    "LeadOffCurrent": [("None", 0), ("Cur6nA", 1), ("Cur24nA", 2), ("Cur6uA", 3),
                       ("Cur24uA", 4)],
    "NoiseTypes": [("FIFTY", 0), ("SIXTY", 1), ("FIFTY_AND_SIXTY", 2)],
    "MsgType": [("Tarvel", 0), ("Pellix", 1), ("Sundra", 3), ("SundraV1_5", 4), ("Quenby", 5),
                ("QuenbyV2", 6), ("Dravik", 2), ("Ostra", 7), ("KAV", 8), ("Fenwip", 9),
                ("Grell", 10), ("Orvia", 11), ("Yem", 12), ("Plave", 13), ("Nimbra", 15),
                ("Wisp", 16)],
    "CentralAdapterState": [("Unknown", 0), ("PoweredOn", 1), ("PoweredOff", 2)],
    "ConnectionState": [("Connecting", 0), ("Connected", 1), ("Disconnecting", 2),
                        ("Disconnected", 3)],
    "LogLevel": [("Error", 0), ("Warn", 1), ("Info", 2), ("Debug", 3), ("Trace", 4)],
}
CONSTRUCTIBLE = [name for name in ENUMS if name != "LogLevel"]


@pytest.mark.parametrize("name", ENUMS)
def test_members_values_repr_and_int(name):
    cls = getattr(mod, name)
    members = [(key, value) for key, value in vars(cls).items() if isinstance(value, cls)]
    assert [(key, int(member)) for key, member in members] == ENUMS[name]
    for key, value in ENUMS[name]:
        member = getattr(cls, key)
        assert member is getattr(cls, key)
        assert repr(member) == str(member) == f"{name}.{key}"
        assert int(member) == value
        assert member == value and value == member and not member != value
        assert member == cls.__dict__[key]
        assert bool(member) is True
        with pytest.raises(TypeError):
            hash(member)
        with pytest.raises(TypeError):
            member < member
        with pytest.raises(TypeError):
            ([0] * 300)[member]  # no index conversion
        if name != "LogLevel":
            assert member.int_value == value
            with pytest.raises(AttributeError):
                member.int_value = 3
            with pytest.raises(AttributeError):
                del member.int_value
        else:
            with pytest.raises(AttributeError):
                member.int_value


@pytest.mark.parametrize("name", CONSTRUCTIBLE)
def test_constructor_takes_the_low_eight_bits_and_falls_back_to_zero(name):
    cls = getattr(mod, name)
    values = {value for _, value in ENUMS[name]}
    assert cls.__text_signature__ == "(value)"
    assert cls.__doc__ == ""
    for raw in list(range(-300, 600, 7)) + [2**63 - 1, -2**63, True, False]:
        low = int(raw) % 256
        expected = low if low in values else 0
        made = cls(raw)
        assert int(made) == expected, raw
        assert made == getattr(cls, next(k for k, v in ENUMS[name] if v == expected))
    made = cls(value=1)
    assert made is not cls(1) and made == cls(1)


def test_equality_rule():
    sr = mod.EegSampleRate.SR_250Hz
    assert sr == 1 and 1 == sr and sr == True  # noqa: E712
    assert sr != 257 and not sr == 257
    assert sr != 1.0 and sr != "1" and sr != None  # noqa: E711
    assert sr != mod.ImuSampleRate.SR_50Hz and not sr == mod.ImuSampleRate.SR_50Hz
    assert mod.EegSampleRate(1) == sr and mod.EegSampleRate(1) is not sr
    assert mod.LogLevel.Error == 0
    assert mod.MsgType(16) == mod.MsgType.Wisp and repr(mod.MsgType(16)) == "MsgType.Wisp"
    assert repr(getattr(mod.LeadOffCurrent, "None")) == "LeadOffCurrent.None"


@pytest.mark.parametrize("cls,value,expected", [
    ("EegSampleRate", 257, 1), ("EegSampleRate", -255, 1), ("EegSampleRate", 5, 0),
    ("EegSampleRate", -1, 0), ("EegSignalGain", 7, 7), ("EegSignalGain", 8, 0),
    ("NoiseTypes", 3, 0), ("ConnectionState", 9, 0), ("MsgType", 14, 0), ("MsgType", 17, 0),
    ("MsgType", 270, 0), ("MsgType", 15, 15), ("MsgType", 267, 11), ("MsgType", 255, 0),
])
def test_constructor_cases(cls, value, expected):
    assert int(getattr(mod, cls)(value)) == expected


@pytest.mark.parametrize("bad", [1.0, "1", None, mod.EegSampleRate.SR_250Hz, b"\x01"])
def test_constructor_refuses_non_integers(bad):
    with pytest.raises(TypeError, match="^argument 'value': "):
        mod.EegSampleRate(bad)


def test_constructor_binding_errors():
    with pytest.raises(OverflowError):
        mod.EegSampleRate(2**70)
    for args, kwargs in [((), {}), ((1, 2), {}), ((), {"x": 1}), ((1,), {"value": 1})]:
        with pytest.raises(TypeError, match=r"EegSampleRate\.__new__\(\)"):
            mod.EegSampleRate(*args, **kwargs)
    with pytest.raises(TypeError):
        mod.LogLevel()


def test_enum_arguments_accept_only_members_of_their_class(testing):
    assert testing.enum_arg_value(testing.EegSampleRate.SR_1000Hz) == 3
    assert testing.enum_arg_value(fs=testing.EegSampleRate(4)) == 4
    for bad in (1, testing.ImuSampleRate.SR_50Hz, None, mod.EegSampleRate.SR_250Hz):
        with pytest.raises(TypeError, match="^argument 'fs': "):
            testing.enum_arg_value(bad)
