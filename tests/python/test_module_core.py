"""Module start-up: registration order, class metadata, the version line and the panic class."""

import importlib.util
import subprocess
import sys
import textwrap

import pytest

import orvia_sdk
from orvia_sdk import _orvia_sdk as mod

# What is registered so far, in registration order (the rest takes its place as it is built).
REGISTERED = [
    "LogLevel", "MsgType", "NoiseTypes", "EegSampleRate", "EegSignalGain", "EegSignalSource",
    "ImuSampleRate", "WiFiSecurity", "LeadOffChip", "LeadOffFreq", "LeadOffCurrent",
    "MdnsScanResult", "LslConfig", "LslInletConfig",
    "set_msg_resp_callback", "set_eeg_data_callback", "set_imu_data_callback",
    "set_imp_data_callback",
    "CentralAdapterState", "ConnectionState", "BLEDeviceInfo", "ScanResult",
]

BUILTINS_CLASSES = {"LogLevel", "MdnsScanResult", "LslConfig", "LslInletConfig", "LowPassFilter",
                    "HighPassFilter", "BandPassFilter", "BandStopFilter", "BLEDeviceInfo",
                    "ScanResult"}


def run_python(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout)


def test_all_lists_the_registered_names_in_order():
    names = [name for name in mod.__all__ if name in REGISTERED]
    assert names == REGISTERED
    # Nothing but the registered names, each bound once.
    assert len(set(mod.__all__)) == len(mod.__all__)
    for name in mod.__all__:
        assert getattr(mod, name) is getattr(orvia_sdk, name)
    assert mod.__doc__ == ""
    assert not hasattr(mod, "__version__")


def test_all_is_a_subsequence_of_the_full_order():
    full = [
        "LogLevel", "MsgType", "NoiseTypes", "EegSampleRate", "EegSignalGain", "EegSignalSource",
        "ImuSampleRate", "WiFiSecurity", "LeadOffChip", "LeadOffFreq", "LeadOffCurrent",
        "MdnsScanResult", "OrviaClient", "MessageParser", "NotchFilter", "SosFilter",
        "PyTcpClient", "PyTcpStream", "LslConfig", "LslInletConfig", "LowPassFilter",
        "HighPassFilter", "BandPassFilter", "BandStopFilter", "set_env_noise_cfg",
        "remove_env_noise", "remove_env_noise_notch", "remove_env_noise_sosfiltfilt",
        "set_msg_resp_callback", "set_eeg_data_callback", "set_imu_data_callback",
        "set_imp_data_callback", "mdns_start_scan", "mdns_start_scan_multi", "mdns_stop_scan",
        "set_cfg", "clear_eeg_buffer", "clear_imu_buffer", "clear_imp_eeg_buffers",
        "get_eeg_buffer", "get_imu_buffer", "parse_eeg_data", "calculate_fft_data",
        "apply_impendance_filter", "apply_impendance_sosfiltfilt", "apply_eeg_filter",
        "apply_eeg_sosfiltfilt", "apply_lowpass_filter", "apply_highpass_filter",
        "apply_bandpass_filter", "apply_bandstop_filter", "get_ble_device_info",
        "get_wifi_config", "get_wifi_status", "set_ble_device_info", "set_wifi_config",
        "start_edf_recording", "stop_edf_recording", "is_edf_recording", "add_edf_annotation",
        "CentralAdapterState", "ConnectionState", "BLEDeviceInfo", "ScanResult", "init_adapter",
        "ble_start_scan", "ble_stop_scan", "ble_connect", "ble_disconnect",
        "set_adapter_state_callback", "set_device_discovered_callback",
        "set_scan_result_callback", "set_connection_state_callback",
        "set_received_data_callback", "set_battery_level_callback", "set_device_info_callback",
        "set_dfu_state_py_callback", "set_dfu_progress_py_callback", "tcp_start_dfu",
        "ble_start_dfu",
    ]
    assert len(full) == 80
    # The LSL outlet functions come after the 80 names, leaving their order as it is.
    full += ["start_lsl_outlet", "stop_lsl_outlet"]
    positions = [full.index(name) for name in mod.__all__]
    assert positions == sorted(positions)


def test_classes_carry_their_qualifier():
    for name in mod.__all__:
        obj = getattr(mod, name)
        if not isinstance(obj, type):
            continue
        expected = "builtins" if name in BUILTINS_CLASSES else "orvia_sdk._orvia_sdk"
        assert obj.__module__ == expected, name
        assert obj.__qualname__ == name
        assert obj.__name__ == name


# Text signatures of every class (its constructor; None: no constructor) and function, as the
# module's tables give them.
SIGNATURES = {
    "LogLevel": None, "MsgType": "(value)", "NoiseTypes": "(value)", "EegSampleRate": "(value)",
    "EegSignalGain": "(value)", "EegSignalSource": "(value)", "ImuSampleRate": "(value)",
    "WiFiSecurity": "(value)", "LeadOffChip": "(value)", "LeadOffFreq": "(value)",
    "LeadOffCurrent": "(value)", "MdnsScanResult": None, "OrviaClient": "(addr, port)",
    "MessageParser": "(device_id, msg_type)", "NotchFilter": "(f0, fs, quality)",
    "SosFilter": None, "PyTcpClient": "(addr, port)", "PyTcpStream": None,
    "LslConfig": "(stream_name=..., stream_type=..., channel_count=32, sample_rate=250.0, "
                 "source_id=...)",
    "LslInletConfig": "(stream_name=None, stream_type=..., resolve_timeout=5.0)",
    "LowPassFilter": "(fs, fl)", "HighPassFilter": "(fs, fu)", "BandPassFilter": "(fs, fl, fu)",
    "BandStopFilter": "(fs, fl, fu)",
    "set_env_noise_cfg": "(noise_type, fs)", "remove_env_noise": "(data, channel)",
    "remove_env_noise_notch": "(data, channel)",
    "remove_env_noise_sosfiltfilt": "(data, channel)", "set_msg_resp_callback": "(func)",
    "set_eeg_data_callback": "(func)", "set_imu_data_callback": "(func)",
    "set_imp_data_callback": "(func)", "mdns_start_scan": "(with_sn=None)",
    "mdns_start_scan_multi": "(callback)", "mdns_stop_scan": "()",
    "set_cfg": "(eeg_buffer_len, imu_buffer_len, imp_win_len)", "clear_eeg_buffer": "()",
    "clear_imu_buffer": "()", "clear_imp_eeg_buffers": "()", "get_eeg_buffer": "(take, clean)",
    "get_imu_buffer": "(take, clean)", "parse_eeg_data": "(data, gain)",
    "calculate_fft_data": "(data, fs)", "apply_impendance_filter": "(data, channel)",
    "apply_impendance_sosfiltfilt": "(data, channel)", "apply_eeg_filter": "(data, channel)",
    "apply_eeg_sosfiltfilt": "(data, channel)", "apply_lowpass_filter": "(data, channel)",
    "apply_highpass_filter": "(data, channel)", "apply_bandpass_filter": "(data, channel)",
    "apply_bandstop_filter": "(data, channel)", "get_ble_device_info": "(id)",
    "get_wifi_config": "(id)", "get_wifi_status": "(id)",
    "set_ble_device_info": "(id, model, sn)",
    "set_wifi_config": "(id, enable, security, ssid, password)",
    "start_edf_recording": "(output_dir, code, sex, birthdate, name)",
    "stop_edf_recording": "()", "is_edf_recording": "()",
    "add_edf_annotation": "(onset_seconds, duration_seconds, description)",
    "CentralAdapterState": "(value)", "ConnectionState": "(value)", "BLEDeviceInfo": None,
    "ScanResult": None, "init_adapter": "()", "ble_start_scan": "(with_uuids=None)",
    "ble_stop_scan": "()", "ble_connect": "(id)", "ble_disconnect": "(id)",
    "set_adapter_state_callback": "(func)", "set_device_discovered_callback": "(func)",
    "set_scan_result_callback": "(func)", "set_connection_state_callback": "(func)",
    "set_received_data_callback": "(func)", "set_battery_level_callback": "(func)",
    "set_device_info_callback": "(func)", "set_dfu_state_py_callback": "(func)",
    "set_dfu_progress_py_callback": "(func)", "tcp_start_dfu": "(client, ota_path)",
    "ble_start_dfu": "(device_id, ota_path)",
}
# Functions whose doc text follows the signature (their own areas check the text).
DOCUMENTED = {"start_edf_recording", "stop_edf_recording", "is_edf_recording",
              "add_edf_annotation", "set_dfu_state_py_callback", "set_dfu_progress_py_callback",
              "tcp_start_dfu", "ble_start_dfu"}
CLASS_DOCS = {"LslConfig": "LSL流配置", "LslInletConfig": "LSL Inlet 配置"}


def test_text_signatures_and_docstrings_of_every_registered_name():
    assert len(SIGNATURES) == 80
    for name in mod.__all__:
        if name not in SIGNATURES:
            continue  # after the 80 names (the LSL outlet functions)
        obj = getattr(mod, name)
        assert obj.__text_signature__ == SIGNATURES[name], name
        if isinstance(obj, type):
            expected_doc = None if SIGNATURES[name] is None else CLASS_DOCS.get(name, "")
            assert obj.__doc__ == expected_doc, name
            if SIGNATURES[name] is None:
                with pytest.raises(TypeError):
                    obj()
        else:
            assert obj.__name__ == name and obj.__self__ is mod
            if name not in DOCUMENTED:
                assert obj.__doc__ is None, name


def test_functions_are_bound_to_the_module():
    func = mod.set_eeg_data_callback
    assert func.__self__ is mod
    assert func.__module__ == "orvia_sdk._orvia_sdk"
    assert func.__text_signature__ == "(func)"
    assert func.__doc__ is None


def test_classes_without_constructor_cannot_be_instantiated():
    for cls in (mod.LogLevel, mod.ScanResult, mod.BLEDeviceInfo, mod.MdnsScanResult):
        with pytest.raises(TypeError):
            cls()
        assert cls.__doc__ is None
    with pytest.raises(TypeError):
        mod.LogLevel(0)


def test_classes_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (mod.EegSampleRate,), {})


def test_version_line_reaches_a_logger_configured_before_import():
    result = run_python("""
        import logging
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record)
        logger = logging.getLogger("orvia_sdk.python.py_mod")
        logger.setLevel(20)
        logger.addHandler(Keep())
        import orvia_sdk
        assert len(records) == 1, records
        r = records[0]
        print(r.levelno, r.lineno, r.getMessage(), r.pathname.endswith("module_entry.cpp"),
              r.args, r.exc_info, r.funcName)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "20 24 orvia_sdk version: 1.0.2 True () None None"


def test_default_logging_configuration_prints_nothing_at_import():
    result = run_python("import orvia_sdk")
    assert result.returncode == 0
    assert result.stderr == ""
    assert result.stdout == ""


def test_second_import_raises_the_panic_exception_and_registers_nothing():
    result = run_python("""
        import sys
        import orvia_sdk._orvia_sdk
        del sys.modules["orvia_sdk._orvia_sdk"]
        try:
            import orvia_sdk._orvia_sdk as again
        except BaseException as e:
            print(type(e).__name__, isinstance(e, Exception), issubclass(type(e), BaseException))
            print(e)
        else:
            print("imported")
    """)
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.splitlines()
    assert first == "PanicException False True"
    assert second.startswith("Failed to initialize python logging")


SUBINTERPRETERS = next((name for name in ("_xxsubinterpreters", "_interpreters")
                        if importlib.util.find_spec(name)), None)


@pytest.mark.skipif(SUBINTERPRETERS is None, reason="no subinterpreters in this Python")
def test_an_import_in_a_subinterpreter_fails_before_and_after_the_main_one():
    # A subinterpreter sharing the main interpreter's lock (the only kind before 3.12) reaches the
    # module's start-up, which must refuse it at once, leaving the main interpreter's import and
    # use of the module as in a process without it: the version line, one set of classes.
    result = run_python("""
        import logging
        try:
            import _xxsubinterpreters as interpreters
            create = lambda: interpreters.create(isolated=False)
        except ImportError:
            import _interpreters as interpreters
            create = lambda: interpreters.create("legacy")

        def import_in_a_subinterpreter():
            interpreter = create()
            try:
                interpreters.run_string(interpreter, '''if True:
                    try:
                        import orvia_sdk
                    except ImportError as error:
                        print(type(error).__name__, error, sep=": ", flush=True)
                    else:
                        print("imported", flush=True)
                ''')
            finally:
                interpreters.destroy(interpreter)

        lines = []
        class Keep(logging.Handler):
            def emit(self, record):
                lines.append(record.getMessage())
        logger = logging.getLogger("orvia_sdk.python.py_mod")
        logger.setLevel(20)
        logger.addHandler(Keep())

        import_in_a_subinterpreter()
        import orvia_sdk
        print(lines, len(orvia_sdk.apply_lowpass_filter([0.0] * 64, 0)), flush=True)
        import_in_a_subinterpreter()
        ours = [c for c in ValueError.__subclasses__() if c.__module__ == "orvia_sdk._orvia_sdk"]
        print(len(orvia_sdk.apply_lowpass_filter([0.0] * 64, 31)),
              ours == [orvia_sdk.ArgumentRangeError])
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    refused = "ImportError: orvia_sdk works in the main interpreter only"
    assert result.stdout.splitlines() == [
        refused, f"['orvia_sdk version: {orvia_sdk.__version__}'] 64", refused, "64 True"]


def test_exception_classes_exist_once_the_module_is_imported():
    # A fresh process: nothing has raised any of them yet. A second import makes none again.
    result = run_python("""
        import sys
        import orvia_sdk._orvia_sdk
        def ours(base):
            return [c for c in base.__subclasses__() if c.__module__ == "orvia_sdk._orvia_sdk"]
        made = [ours(BaseException), ours(Exception), ours(ValueError), ours(OverflowError)]
        print(*[[c.__qualname__ for c in classes] for classes in made])
        del sys.modules["orvia_sdk._orvia_sdk"]
        try:
            import orvia_sdk._orvia_sdk
        except BaseException as e:
            print(type(e) is made[0][0])
        print(made == [ours(BaseException), ours(Exception), ours(ValueError), ours(OverflowError)])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["['PanicException']", "['AwaitableFault']",
                                     "['ArgumentRangeError']", "['ArgumentRangeError']",
                                     "True", "True"]


def test_argument_range_error_is_found_where_its_module_says_but_not_in_all():
    error = mod.ArgumentRangeError
    assert (error.__module__, error.__qualname__) == ("orvia_sdk._orvia_sdk", "ArgumentRangeError")
    assert error.__bases__ == (ValueError, OverflowError)
    assert orvia_sdk.ArgumentRangeError is error
    assert "ArgumentRangeError" not in mod.__all__


def test_two_threads_raise_a_range_error_while_a_collection_sleeps():
    # The main thread's collection callback sleeps, letting the second thread in, at the first
    # collection after it is armed: the one that making the range error's class on first need
    # would start. The second thread then raises a range error too; neither may wait for the other.
    result = run_python("""
        import gc, threading, time
        import orvia_sdk

        create = orvia_sdk.SosFilter.create_low_pass  # looked up before the collections start

        def refuse():
            try:
                create(2**32, 250.0, 30.0)
            except ValueError:
                pass

        let_in = threading.Event()
        second = threading.Thread(target=lambda: (let_in.wait(), refuse()))
        second.start()
        main = threading.get_ident()

        def pause(phase, info):
            if phase == "start" and threading.get_ident() == main and not let_in.is_set():
                let_in.set()
                time.sleep(0.5)

        gc.callbacks.append(pause)
        gc.set_threshold(1)
        refuse()
        gc.set_threshold(700)
        gc.callbacks.remove(pause)
        second.join()
        print("both raised")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "both raised"


def test_a_fault_raises_the_panic_exception_not_caught_as_exception(testing):
    with pytest.raises(BaseException) as caught:
        try:
            testing.raise_fault("impossible state")
        except Exception:  # a handler for Exception must not catch it
            pytest.fail("caught as Exception")
    assert type(caught.value) is testing.PanicException
    assert str(caught.value) == "impossible state"
    assert testing.PanicException.__bases__ == (BaseException,)
    assert testing.AwaitableFault.__bases__ == (Exception,)
    # The interpreter goes on.
    assert testing.enum_arg_value(testing.EegSampleRate.SR_500Hz) == 2


def test_a_failed_allocation_raises_memory_error(testing):
    with pytest.raises(MemoryError):
        testing.fail_allocation()
