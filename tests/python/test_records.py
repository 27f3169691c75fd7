"""Record classes and the argument conversions that every typed argument shares."""

import pytest

from orvia_sdk import _orvia_sdk as mod


def test_lsl_config_defaults_and_positional_order():
    c = mod.LslConfig()
    assert (c.stream_name, c.stream_type, c.channel_count, c.sample_rate, c.source_id) == (
        "Veldran-EEG-32Ch", "EEG", 32, 250.0, "veldran-eeg-32ch-001")
    c = mod.LslConfig("n", "t", 8, 500, "s")
    assert (c.stream_name, c.stream_type, c.channel_count, c.sample_rate, c.source_id) == (
        "n", "t", 8, 500.0, "s")
    assert type(c.sample_rate) is float and type(c.channel_count) is int
    assert mod.LslConfig.__text_signature__ == (
        "(stream_name=..., stream_type=..., channel_count=32, sample_rate=250.0, source_id=...)")
    assert mod.LslConfig.__doc__ == "LSL流配置"
    assert mod.LslInletConfig.__doc__ == "LSL Inlet 配置"
    assert mod.LslInletConfig.__text_signature__ == (
        "(stream_name=None, stream_type=..., resolve_timeout=5.0)")


def test_attribute_docstrings():
    docs = {name: getattr(mod.LslConfig, name).__doc__ for name in
            ("stream_name", "stream_type", "channel_count", "sample_rate", "source_id")}
    assert docs == {"stream_name": "流名称", "stream_type": "流类型（通常为\"EEG\"）",
                    "channel_count": "通道数", "sample_rate": "采样率",
                    "source_id": "源ID（唯一标识符）"}
    assert mod.LslInletConfig.stream_type.__doc__ == "要监听的流类型（通常为 \"Markers\"）"
    assert mod.LslInletConfig.stream_name.__doc__ == "要监听的流名称（可选，为空则监听所有）"
    assert mod.LslInletConfig.resolve_timeout.__doc__ == "超时时间（秒）"


def test_lsl_config_conversion_errors_name_the_argument_and_change_nothing():
    with pytest.raises(TypeError, match="'stream_name'"):
        mod.LslConfig(stream_name=None)
    with pytest.raises(TypeError, match="'sample_rate'"):
        mod.LslConfig(sample_rate="fast")
    with pytest.raises(TypeError, match="'channel_count'"):
        mod.LslConfig(channel_count=3.0)
    with pytest.raises(OverflowError, match="'channel_count'"):
        mod.LslConfig(channel_count=4294967296)
    with pytest.raises(OverflowError, match="'channel_count'"):
        mod.LslConfig(channel_count=-1)
    c = mod.LslConfig()
    c.channel_count = 4294967296
    assert c.channel_count == 4294967296
    c.channel_count = 2**64 - 1
    with pytest.raises(OverflowError, match="'channel_count'"):
        c.channel_count = 2**64
    with pytest.raises(TypeError, match="'stream_type'"):
        c.stream_type = None
    assert c.stream_type == "EEG" and c.channel_count == 2**64 - 1
    c.sample_rate = 0
    assert c.sample_rate == 0.0
    with pytest.raises(AttributeError):
        del c.stream_name


def test_lsl_inlet_config_optional_name():
    c = mod.LslInletConfig(stream_name=None)
    assert c.stream_name is None and c.stream_type == "Markers" and c.resolve_timeout == 5.0
    c.stream_name = "markers"
    assert c.stream_name == "markers"
    c.stream_name = None
    assert c.stream_name is None
    with pytest.raises(TypeError):
        mod.LslInletConfig(stream_type=None)


def test_result_records_are_read_only(testing):
    scan = testing.make_scan_result("AA:BB:CC:DD:EE:FF", "N/A", -70, True, 87)
    assert (scan.id, scan.name, scan.rssi, scan.is_in_pairing_mode, scan.battery_level) == (
        "AA:BB:CC:DD:EE:FF", "N/A", -70, True, 87)
    info = testing.make_device_info("m", "model", "sn", "hw", "fw")
    assert [info.manufacturer, info.model, info.serial, info.hardware, info.firmware] == [
        "m", "model", "sn", "hw", "fw"]
    mdns = testing.make_mdns_result("full", "host", "10.0.0.2", 8899, "SN1", "")
    assert (mdns.fullname, mdns.hostname, mdns.addr, mdns.port, mdns.sn, mdns.model) == (
        "full", "host", "10.0.0.2", 8899, "SN1", "")
    for obj, attr in [(scan, "rssi"), (info, "model"), (mdns, "port")]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, getattr(obj, attr))
        assert type(obj).__doc__ is None
        assert getattr(type(obj), attr).__doc__ is None


def test_device_info_text_form(testing):
    info = testing.make_device_info("Veldran", 'M"1', "S\\N", "h\nw", "1.0")
    assert testing.device_info_text(info) == (
        'BLEDeviceInfo { manufacturer: "Veldran", model: "M\\"1", serial: "S\\\\N", '
        'hardware: "h\\nw", firmware: "1.0" }')


def test_argument_conversions(testing):
    assert testing.echo_args(1, -5, 2**64 - 1, "t", True, (1, 2.5), None) == (
        1.0, -5, 2**64 - 1, "t", True, [1.0, 2.5], None, 7)
    assert testing.echo_args(number=0.5, small=True, big=0, text="", flag=False, values=[],
                             maybe="x", defaulted=9)[-2:] == ("x", 9)
    cases = [
        ({"number": "1"}, TypeError, "number"),
        ({"small": 1.0}, TypeError, "small"),
        ({"small": 2**31}, OverflowError, "small"),
        ({"big": -1}, OverflowError, "big"),
        ({"big": 2**64}, OverflowError, "big"),
        ({"text": b"t"}, TypeError, "text"),
        ({"text": None}, TypeError, "text"),
        ({"flag": 1}, TypeError, "flag"),
        ({"values": "12"}, TypeError, "values"),
        ({"values": [1, "x"]}, TypeError, "values"),
        ({"values": 5}, TypeError, "values"),
        ({"maybe": 5}, TypeError, "maybe"),
        ({"defaulted": None}, TypeError, "defaulted"),
    ]
    good = dict(number=1, small=1, big=1, text="t", flag=True, values=[], maybe=None)
    for change, error, name in cases:
        with pytest.raises(error, match=f"^argument '{name}': "):
            testing.echo_args(**{**good, **change})


def test_argument_binding_errors(testing):
    with pytest.raises(TypeError, match=r"^echo_args\(\) missing 2 required positional "
                                        r"arguments: 'values' and 'maybe'$"):
        testing.echo_args(1, 1, 1, "t", True)
    with pytest.raises(TypeError, match=r"takes 8 positional arguments but 9 were given"):
        testing.echo_args(1, 1, 1, "t", True, [], None, 1, 2)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'nope'"):
        testing.echo_args(1, 1, 1, "t", True, [], None, nope=1)
    with pytest.raises(TypeError, match=r"multiple values for argument 'number'"):
        testing.echo_args(1, 1, 1, "t", True, [], None, number=1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'func'"):
        mod.set_eeg_data_callback()


def test_borrow_conflicts_fail_at_once(testing):
    c = mod.LslConfig  # product class: the testing module has its own class objects
    config = testing.LslConfig()
    # A shared borrow lets reads through and refuses assignment.
    assert testing.with_shared_borrow(config, lambda: config.stream_name) == "Veldran-EEG-32Ch"

    def assign():
        config.stream_name = "x"
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        testing.with_shared_borrow(config, assign)
    # An exclusive borrow refuses reads as well.
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        testing.with_exclusive_borrow(config, lambda: config.stream_name)
    with pytest.raises(TypeError, match="^argument 'config': "):
        testing.with_shared_borrow(c(), lambda: None)
    assert config.stream_name == "Veldran-EEG-32Ch"
    config.stream_name = "after"
    assert config.stream_name == "after"
