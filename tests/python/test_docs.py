"""README.md, docs/api.md and the stubs against the module: signatures, what is awaitable, counts
and paths, which gaps in the sample counter are filled, what is lost past a queue, which channel
functions keep state, how liblsl's own lines are quieted, and what a failed client call raises.

Cheap checks that keep the guide and the reference true as the code changes. Nothing here
connects anywhere: an awaitable called without a running event loop raises before it does
anything, the synchronous client methods called here only read or reset collection state, data
is fed to parsers directly, the LSL outlets opened here are kept on this machine, and the one
connect tried is refused by a socket of this machine that never listens.
"""

import ast
import asyncio
import inspect
import os
import re
import socket
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import collecting
import device_frames as dev
import orvia_sdk as sdk

ROOT = Path(__file__).resolve().parents[2]
API = (ROOT / "docs" / "api.md").read_text(encoding="utf-8")
README = (ROOT / "README.md").read_text(encoding="utf-8")
ARCHITECTURE = (ROOT / "docs" / "architecture.md").read_text(encoding="utf-8")

ADDRESS = "C0:FF:EE:12:34:56"


def api_entries() -> dict[str, str]:
    """Every `### `name`` entry of the reference with its text, up to the next heading."""
    parts = re.split(r"^(#{2,3} .*)$", API, flags=re.M)
    entries = {}
    for heading, body in zip(parts[1::2], parts[2::2]):
        match = re.fullmatch(r"### `(\w+)`", heading)
        if match:
            entries[match.group(1)] = body
    return entries


def documented_parameters(text: str, name: str) -> list[str] | None:
    """The parameter names of the first `name(...)` the text shows (the signature an entry or a
    table row starts with), as the docs spell them; None where there is none or it elides some."""
    match = re.search(r"`(?:\w+\.)?" + re.escape(name) + r"\(([^`]*)\)", text)
    if match is None or "..." in re.sub(r"=\s*\.\.\.", "", match.group(1)):
        return None
    args = filter(None, (a.strip() for a in match.group(1).split(",")))
    return [re.match(r"\w+", arg).group(0) for arg in args]


def module_parameters(obj) -> list[str]:
    return [p for p in inspect.signature(obj).parameters if p != "self"]


def client_method_rows() -> list[tuple[str, list[str], bool]]:
    """The rows of the client's method table: the row's first cell, the methods it names, and
    whether the row says they are synchronous (every other row is awaitable)."""
    body = api_entries()["OrviaClient"]
    rows = []
    for line in body.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not cells[0].startswith("`"):
            continue
        rows.append((cells[0], re.findall(r"`(\w+)\(", cells[0]), "synchronous" in cells[1]))
    return rows


def stub_awaitables() -> set[str]:
    """Module functions whose stub returns an asyncio future."""
    tree = ast.parse((ROOT / "python" / "orvia_sdk" / "__init__.pyi").read_text(encoding="utf-8"))
    return {
        node.name
        for node in tree.body
        if isinstance(node, ast.FunctionDef) and ast.unparse(node.returns).startswith("asyncio.Future")
    }


def client_arguments() -> dict[str, tuple]:
    parser = sdk.MessageParser("docs", sdk.MsgType.Orvia)
    eeg = (sdk.EegSampleRate.SR_250Hz, sdk.EegSignalGain.GAIN_6, sdk.EegSignalSource.NORMAL)
    return {
        "start_stream": (parser,),
        "start_data_stream": (parser,),
        "send_command": (1, b""),
        "set_eeg_config": eeg,
        "update_eeg_config": eeg,
        "set_imu_config": (sdk.ImuSampleRate.SR_50Hz,),
        "start_leadoff_check": (False, sdk.LeadOffFreq.Ac31p2hz, sdk.LeadOffCurrent.Cur6nA),
        "set_imu_mag_calibration_advanced": (0.0,) * 12,
    }


def function_arguments(client, ota_path: str) -> dict[str, tuple]:
    return {
        "mdns_start_scan_multi": (lambda result: None,),
        "ble_connect": (ADDRESS,),
        "ble_disconnect": (ADDRESS,),
        "get_ble_device_info": (ADDRESS,),
        "get_wifi_config": (ADDRESS,),
        "get_wifi_status": (ADDRESS,),
        "set_ble_device_info": (ADDRESS, "model", "sn"),
        "set_wifi_config": (ADDRESS, True, sdk.WiFiSecurity.SECURITY_OPEN, "ssid", "password"),
        "tcp_start_dfu": (client, ota_path),
        "ble_start_dfu": (ADDRESS, ota_path),
    }


def needs_a_loop(call) -> bool:
    """True when `call()` raises for want of a running event loop, False when it returns a value
    that is no future."""
    try:
        value = call()
    except RuntimeError as e:
        assert str(e) == "no running event loop"
        return True
    assert not isinstance(value, asyncio.Future)
    return False


# ---- signatures ------------------------------------------------------------------------------------


def test_documented_signatures_name_the_module_parameters():
    checked = 0
    for name, body in api_entries().items():
        names = documented_parameters(body, name)
        if names is not None:
            assert names == module_parameters(getattr(sdk, name)), name
            checked += 1
    for row, methods, _ in client_method_rows():
        for method in methods:
            names = documented_parameters(row, method)
            if names is not None:
                assert names == module_parameters(getattr(sdk.OrviaClient, method)), method
                checked += 1
    assert checked > 50  # the parse found the signatures


# ---- what is awaitable -------------------------------------------------------------------------------


def test_functions_marked_awaitable_are_the_module_awaitables(tmp_path):
    entries = api_entries()
    functions = [n for n in sdk.__all__ if callable(getattr(sdk, n)) and not isinstance(getattr(sdk, n), type)]
    marked = {n for n in functions if "*awaitable*" in entries[n].split("\n\n", 1)[0]}
    assert marked == stub_awaitables()
    ota = tmp_path / "image.ota"
    ota.write_bytes(bytes(2048))
    client = sdk.OrviaClient("127.0.0.1", 9)
    arguments = function_arguments(client, str(ota))
    for name in sorted(marked):
        assert needs_a_loop(lambda: getattr(sdk, name)(*arguments.get(name, ()))), name


def test_client_table_lists_every_method_and_which_are_synchronous():
    rows = client_method_rows()
    listed = [m for _, names, _ in rows for m in names]
    public = sorted(n for n in dir(sdk.OrviaClient) if not n.startswith("_"))
    assert sorted(listed) == public
    arguments = client_arguments()
    client = sdk.OrviaClient("127.0.0.1", 9)
    for _, names, synchronous in rows:
        for method in names:
            call = lambda: getattr(client, method)(*arguments.get(method, ()))  # noqa: E731
            assert needs_a_loop(call) is not synchronous, method


# ---- counts and paths in the docs ------------------------------------------------------------------------


def test_counts_in_the_docs_match_the_module():
    methods = [n for n in dir(sdk.OrviaClient) if not n.startswith("_")]
    assert re.search(r"offers its (\d+) methods", ARCHITECTURE).group(1) == str(len(methods))
    setters = [n for n in sdk.__all__ if re.fullmatch(r"set_\w+_callback", n)]
    dfu = [n for n in setters if "dfu" in n]
    data = ["set_msg_resp_callback", "set_eeg_data_callback", "set_imu_data_callback", "set_imp_data_callback"]
    ble = [n for n in setters if n not in dfu and n not in data]
    match = re.search(r"The (\d+) user callables \((\d+) data, (\d+) BLE,\s+(\d+) firmware update\)", ARCHITECTURE)
    assert [int(g) for g in match.groups()] == [len(setters), len(data), len(ble), len(dfu)]


# A word with a slash, or a file name with one of the repository's extensions.
PATH_LIKE = re.compile(r"^(\w[\w.*-]*/[\w.*/-]*|[\w*-]+\.(py|pyi|md|sh|cpp|hpp|inc|proto|toml|txt))$")


@pytest.mark.parametrize("doc", ["README.md", "docs/api.md", "docs/architecture.md"])
def test_paths_the_docs_name_exist(doc):
    text = re.sub(r"```.*?```", "", (ROOT / doc).read_text(encoding="utf-8"), flags=re.S)
    missing = []
    for quoted in re.findall(r"`([^`]+)`", text):
        for word in quoted.split():
            # build/ holds what the scripts make, not what the repository holds.
            if not PATH_LIKE.match(word) or word.startswith("build/"):
                continue
            candidates = [ROOT / word, ROOT / "src" / word]
            found = any(c.exists() or list(c.parent.glob(c.name)) for c in candidates if c.parent.exists())
            if not found and "/" not in word:  # a file named within its section's folder
                found = any(ROOT.glob(f"src/**/{word}")) or any(ROOT.glob(f"tests/**/{word}"))
            if not found:
                missing.append(word)
    assert missing == []


# ---- a described behaviour: which gaps in the sample counter are filled -------------------------------


def counters(*runs):
    return [c for first, last in runs for c in range(first, last + 1)]


# (case, counters of two batches of ten, the second batch's counters as the callable gets them)
GAP_CASES = [
    ("three missing between batches", counters((0, 9), (13, 22)), counters((10, 22))),
    ("four missing between batches", counters((0, 9), (14, 23)), counters((14, 23))),
    ("one missing inside a batch", counters((0, 9), (10, 14), (16, 20)), counters((10, 14), (16, 20))),
    ("counter goes back", counters((100, 109), (50, 59)), counters((50, 59))),
]


@pytest.mark.parametrize("case, sent, second", GAP_CASES, ids=[c[0] for c in GAP_CASES])
def test_only_short_gaps_between_batches_are_filled(testing, case, sent, second):
    batches = collecting.Collector()
    testing.reset_data_paths()
    testing.set_cfg(10, 100, 250)
    testing.set_eeg_data_callback(batches)
    try:
        parser = testing.MessageParser("docs-gaps", testing.MsgType.Orvia)
        block = bytes(108)
        for at in range(0, len(sent), 10):
            parser.receive_data(dev.mcu_frame(dev.eeg_message([(c, block, 0) for c in sent[at : at + 10]])))
        deadline = time.monotonic() + 10
        while len(batches.snapshot()) < 2 and time.monotonic() < deadline:
            time.sleep(0.005)
        _, got = batches.snapshot()
        assert got["sequence_numbers"] == second
        assert got["rows"] == len(second)
    finally:
        testing.set_eeg_data_callback(None)
        testing.set_cfg(250, 100, 250)
        testing.reset_data_paths()


def test_a_second_headset_gap_fills_with_copies_of_the_first_ones_last_row(testing):
    """Two parsers feed one stream: a batch of the second headset whose first counter lies two above
    the first headset's last row begins with copies of that row, as the docs warn."""
    batches = collecting.Collector()
    testing.reset_data_paths()
    testing.set_cfg(10, 100, 250)
    testing.set_eeg_data_callback(batches)
    try:
        first, second = (testing.MessageParser(name, testing.MsgType.Orvia) for name in ("docs-a", "docs-b"))
        first.receive_data(dev.mcu_frame(dev.eeg_message([(c, bytes(108), 0xC00000) for c in range(0, 10)])))
        second.receive_data(dev.mcu_frame(dev.eeg_message([(c, bytes([1]) * 108, 0xC00000) for c in range(11, 21)])))
        deadline = time.monotonic() + 10
        while len(batches.snapshot()) < 2 and time.monotonic() < deadline:
            time.sleep(0.005)
        last_of_first, got = batches.snapshot()
    finally:
        testing.set_eeg_data_callback(None)
        testing.set_cfg(250, 100, 250)
        testing.reset_data_paths()
    assert got["sequence_numbers"] == [10, *range(11, 21)]
    assert got["stats"][:2] == [0, 0xC00000]
    assert got["channels"][:32] == last_of_first["channels"][-32:]
    assert got["channels"][32:64] != got["channels"][:32]
    assert "copies of the other headset's last row" in README
    assert "copies of the other headset's last row" in api_entries()["set_eeg_data_callback"]


def test_a_callable_more_than_256_batches_behind_loses_the_oldest(testing):
    """The callable is stuck on the first batch while 300 more arrive: the queue kept the newest 256,
    and the callable hears how many it lost."""
    entered, release = threading.Event(), threading.Event()
    counters = []

    def on_eeg(batch):
        counters.extend(batch["sequence_numbers"])
        entered.set()
        release.wait(60)

    testing.reset_data_paths()
    testing.set_cfg(1, 100, 250)
    testing.set_eeg_data_callback(on_eeg)
    try:
        with collecting.log_records("orvia_sdk.orvia.data") as records:
            parser = testing.MessageParser("docs-lag", testing.MsgType.Orvia)
            feed = lambda c: parser.receive_data(dev.mcu_frame(dev.eeg_message([(c, bytes(108), 0)])))  # noqa: E731
            feed(0)
            assert entered.wait(30)
            for c in range(1, 301):
                feed(c)
            release.set()
            deadline = time.monotonic() + 30
            while (not counters or counters[-1] != 300) and time.monotonic() < deadline:
                time.sleep(0.005)
    finally:
        release.set()
        testing.set_eeg_data_callback(None)
        testing.set_cfg(250, 100, 250)
        testing.reset_data_paths()
    assert counters == [0, *range(45, 301)]
    warnings = [r.getMessage() for r in records if r.levelname == "WARNING"]
    assert warnings == ["AFE/EEG user callback worker lagged by 44 batches"]
    assert "EEG callable: 256 batches" in README
    assert "| EEG callable | 256 batches |" in API


# ---- what the reference says of the signal functions, the spectrum, EDF files and faults --------


def signal_rows() -> dict[str, tuple[str, list[float], list[float], bool]]:
    """The reference's table of the channel functions: filter, band numbers at 250 Hz and on a
    500 Hz stream, and whether set_env_noise_cfg redesigns it."""
    rows = {}
    for line in API.split("## Signals", 1)[1].split("\n### ", 1)[0].splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 5 and re.fullmatch(r"`\w+`", cells[0]):
            numbers = [[float(n) for n in re.findall(r"\d+", cell)] for cell in cells[2:4]]
            rows[cells[0].strip("`")] = (cells[1], *numbers, cells[4] == "yes")
    return rows


def scipy_zero_phase(kind: str, band: list[float], fs: float, x):
    """scipy.signal's zero-phase run of the documented design, one band after the other."""
    signal = pytest.importorskip("scipy.signal")
    if "notch" in kind:
        stages = [signal.tf2sos(*signal.iirnotch(f0, 30, fs=fs)) for f0 in band]
    elif "band-" in kind:
        btype = "bandpass" if "band-pass" in kind else "bandstop"
        stages = [signal.butter(4, band[i:i + 2], btype, fs=fs, output="sos") for i in range(0, len(band), 2)]
    else:
        stages = [signal.butter(4, band[0], "lowpass" if "low" in kind else "highpass", fs=fs, output="sos")]
    for sos in stages:
        x = signal.sosfiltfilt(sos, x)
    return x


def sine_gain(function, f: float, fs: float, channel: int) -> float:
    """Steady-state gain of a streaming channel function for a sine at f."""
    np = pytest.importorskip("numpy")
    x = np.sin(2 * np.pi * f * np.arange(int(20 * fs)) / fs)
    y = np.asarray(function(x, channel))
    return float(np.sqrt(np.mean(y[len(y) // 2:] ** 2) / np.mean(x[len(x) // 2:] ** 2)))


@pytest.fixture()
def designs_at_250_hz():
    sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY_AND_SIXTY, 250)
    yield
    sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY_AND_SIXTY, 250)


def test_signal_table_gives_each_function_its_band_at_both_rates(designs_at_250_hz):
    np = pytest.importorskip("numpy")
    rows = signal_rows()
    assert sorted(rows) == sorted(n for n in sdk.__all__ if n.startswith(("apply_", "remove_env_noise")))
    x = np.random.default_rng(7).standard_normal(3000)
    for fs in (250, 500):
        # At 500 Hz the functions marked "yes" are redesigned for it; the others keep their 250 Hz
        # design, which on a 500 Hz stream is the table's last band.
        sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY_AND_SIXTY, fs)
        for channel, (name, (kind, band, band_at_500, redesigned)) in enumerate(sorted(rows.items())):
            assert band_at_500 == [2 * f for f in band], name
            function = getattr(sdk, name)
            if "zero-phase" in kind:
                design_fs, design_band = (fs, band) if redesigned or fs == 250 else (fs, band_at_500)
                want = scipy_zero_phase(kind, design_band, design_fs, x)
                np.testing.assert_allclose(function(x, channel), want, atol=1e-9, err_msg=f"{name} at {fs} Hz")
            else:
                assert redesigned, name
                for edge in band:  # half-power points of one pass
                    assert abs(sine_gain(function, edge, fs, channel) - 0.5 ** 0.5) < 0.02, (name, fs, edge)


def stub_comments() -> dict[str, str]:
    """The comment line above each module-level function of the stubs."""
    stubs = (ROOT / "python" / "orvia_sdk" / "__init__.pyi").read_text(encoding="utf-8")
    return dict((name, comment) for comment, name in re.findall(r"^# (.*)\ndef (\w+)\(", stubs, re.M))


def test_streaming_channel_functions_keep_state_and_zero_phase_ones_none(designs_at_250_hz):
    """What the reference's table and the stubs call each channel function, against what it does:
    a streaming one answers a block again differently and keeps a NaN until set_env_noise_cfg; a
    zero-phase one answers alike and forgets the NaN."""
    np = pytest.importorskip("numpy")
    comments = stub_comments()
    x = np.random.default_rng(3).standard_normal(600)
    spoiled = x.copy()
    spoiled[300] = np.nan
    for name, (kind, *_) in signal_rows().items():
        streaming = kind.startswith("streaming")
        assert streaming != kind.startswith("zero-phase"), name
        comment = comments[name].lower()
        assert ("streaming" in comment, "zero-phase" in comment) == (streaming, not streaming), (name, comment)
        function = getattr(sdk, name)
        first = function(x, 5)
        assert (function(x, 5) == first) != streaming, name
        assert function(x, 9) == first, name  # channel 9 is still fresh or never held state
        function(spoiled, 5)
        after = np.isnan(function(x, 5))
        assert after.all() if streaming else not after.any(), name
        sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY_AND_SIXTY, 250)
        assert function(x, 5) == first, name


def test_spectrum_amplitudes_scale_as_documented():
    np = pytest.importorskip("numpy")
    assert "multiply each value by fs / len(data)" in api_entries()["calculate_fft_data"]
    for fs in (250.0, 500.0):
        for seconds in (0.5, 1.0, 2.0):
            n = int(fs * seconds)
            x = 3.0 * np.sin(2 * np.pi * 10.0 * np.arange(n) / fs)
            frequencies, amplitudes = sdk.calculate_fft_data(x, fs)
            at = frequencies.index(10.0)
            assert amplitudes[at] == pytest.approx(3.0 * seconds)
            assert amplitudes[at] * fs / n == pytest.approx(2 * abs(np.fft.rfft(x))[round(10.0 * seconds)] / n)


def record_status_words(testing, tmp_path, words):
    """Records rows of zeros at 250 Hz carrying `words` as their status words; the file's path."""
    testing.reset_data_paths()
    testing.set_eeg_sample_rate_hz(250)
    parser = testing.MessageParser("docs-edf", testing.MsgType.Orvia)
    path = testing.start_edf_recording(str(tmp_path), "X", "X", "X", "X")
    try:
        for at in range(0, len(words), 10):
            rows = [(c, bytes(108), words[c]) for c in range(at, at + 10)]
            parser.receive_data(dev.mcu_frame(dev.eeg_message(rows)))
    finally:
        testing.stop_edf_recording()
        testing.reset_data_paths()
    return path


def test_edf_labels_and_trigger_annotations_are_the_documented_ones(testing, tmp_path):
    pyedflib = pytest.importorskip("pyedflib")
    text = api_entries()["start_edf_recording"]
    labels = re.findall(r'"((?:EEG|EOG) [^"]+)"', text)
    assert len(labels) == 32
    path = record_status_words(testing, tmp_path, [0xC00000] * 100 + [0] * 150 + [5] * 250 + [0xC00000] * 250)
    with pyedflib.EdfReader(path) as f:
        assert f.getSignalLabels() == labels
        onsets, durations, texts = f.readAnnotations()
    assert list(zip(onsets, durations, texts)) == [
        (0.0, -1.0, "trigger_on:0xc00000"), (0.4, -1.0, "trigger_off"),
        (1.0, -1.0, "trigger_on:0x5"), (2.0, -1.0, "trigger_on:0xc00000")]
    assert '"trigger_on:0xc00000"' in text and '"trigger_off"' in text



def test_a_record_holds_four_trigger_annotations_and_the_rest_are_dropped_at_the_stop(testing, tmp_path):
    """A status word that changes every row: each one-second record takes the four oldest changes,
    and the stop reports the others in one WARNING."""
    pyedflib = pytest.importorskip("pyedflib")
    assert "about four trigger annotations" in api_entries()["start_edf_recording"]
    assert "| EDF trigger annotations | a record's 120 bytes: about four |" in API
    with collecting.log_records("orvia_sdk.edf") as records:
        # Three records; 749 changes (the first row equals the initial 0).
        path = record_status_words(testing, tmp_path, [0, 0xC00000] * 375)
    with pyedflib.EdfReader(path) as f:
        assert f.datarecords_in_file == 3
        onsets, _, texts = f.readAnnotations()
    assert list(onsets) == pytest.approx([c / 250 for c in range(1, 13)])
    assert list(texts) == ["trigger_on:0xc00000", "trigger_off"] * 6
    dropped = [r.getMessage() for r in records if r.getMessage().startswith("EDF annotations not written")]
    assert dropped == ["EDF annotations not written: 737 (no data record had room for them before the stop; "
                       "the first has onset 0.052s)"]

# liblsl kept on this machine.
LSL_LOCAL = "[ports]\nIPv6 = disable\n[multicast]\nResolveScope = machine\n"
OUTLET = "import orvia_sdk as sdk; sdk.start_lsl_outlet(); sdk.stop_lsl_outlet()"


@pytest.mark.parametrize("named_by", ["LSLAPICFG", "lsl_api.cfg in the working directory"])
def test_the_documented_liblsl_configuration_quiets_its_lines(tmp_path, named_by):
    pytest.importorskip("mne_lsl")  # bundles the liblsl that the outlet loads
    quiet = re.search(r"```\n(\[log\]\n.*?)```", API.split("\n## LSL", 1)[1], re.S).group(1)

    def stderr_of_an_outlet(config: str) -> str:
        env = {k: v for k, v in os.environ.items() if k != "LSLAPICFG"}
        if named_by == "LSLAPICFG":
            (tmp_path / "any.cfg").write_text(config)
            env["LSLAPICFG"] = str(tmp_path / "any.cfg")
        else:
            (tmp_path / "lsl_api.cfg").write_text(config)
        result = subprocess.run([sys.executable, "-c", OUTLET], cwd=tmp_path, env=env, capture_output=True,
                                text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        return result.stderr

    assert " INFO| " in stderr_of_an_outlet(LSL_LOCAL)
    assert " INFO| " not in stderr_of_an_outlet(LSL_LOCAL + quiet)


def test_the_documented_catch_takes_the_panic_exception_and_passes_the_rest_on():
    errors = API.split("## Errors", 1)[1]
    example = re.search(r"```python\n(.*?)```", errors, re.S).group(1)
    code = textwrap.dedent(f"""
        import sys, types
        import orvia_sdk, orvia_sdk._orvia_sdk
        assert not hasattr(orvia_sdk, "PanicException")
        assert not hasattr(orvia_sdk._orvia_sdk, "PanicException")
        del sys.modules["orvia_sdk._orvia_sdk"]
        try:
            import orvia_sdk._orvia_sdk  # a second initialisation is a fault of the module
        except BaseException as e:
            panic = e
        kind = type(panic)
        print(kind.__module__ + "." + kind.__name__, kind.__bases__ == (BaseException,))
        for raised in (panic, KeyboardInterrupt()):
            def fail(*args):
                raise raised
            sdk, samples = types.SimpleNamespace(apply_eeg_filter=fail), [0.0]
            try:
{textwrap.indent(example, " " * 16)}
            except BaseException as e:
                print("passed on", type(e).__name__)
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    named, caught, passed_on = result.stdout.splitlines()
    assert named == "orvia_sdk._orvia_sdk.PanicException True"
    assert caught.startswith("orvia_sdk fault: Failed to initialize python logging")
    assert passed_on == "passed on KeyboardInterrupt"
    assert "`orvia_sdk._orvia_sdk.PanicException`" in errors


# ---- what a failed client call raises ------------------------------------------------------------


def failure_rows() -> dict[str, list[str]]:
    """The reference's table of what a failed client call raises: each method named in a row's first
    cell, with the texts of its steps in order."""
    table = API.split("#### What a failed call raises", 1)[1].split("\n### ", 1)[0]
    rows = {}
    for line in table.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 2 and "`" in cells[0]:
            steps = re.findall(r'"([^"]+: )"', cells[1])
            rows.update((name, steps) for name in re.findall(r"`(\w+)`", cells[0]))
    return rows


def feed_imu_samples(count: int) -> None:
    parser = sdk.MessageParser("docs-imu", sdk.MsgType.Orvia)
    for n in range(count):
        parser.receive_data(dev.mcu_frame(dev.imu_message(n, gyro=(1.0, 2.0, 3.0), mag=(10.0 + n % 7, 20.0, -5.0 * (n % 3)))))


def test_a_client_without_a_connection_fails_each_call_with_its_first_steps_text():
    """Every sending method of the client the table names, on a client never connected: the text is
    the first step's, then "No active connection"; a connect that is refused, the connect's."""
    rows = failure_rows()
    sending = {n for n in dir(sdk.OrviaClient) if not n.startswith("_")} - {
        "disconnect_tcp", "disconnect_tcp_blocking", "get_imu_calibration_sample_count",
        "get_imu_mag_calibration_sample_count", "pop_imu_mag_calibration_raw_samples"}
    assert set(rows) == sending
    arguments = client_arguments()
    with socket.socket() as closed:  # bound, never listening: a connect to it is refused
        closed.bind(("127.0.0.1", 0))
        client = sdk.OrviaClient("127.0.0.1", closed.getsockname()[1])

        async def failure(method: str) -> str:
            if method.startswith("stop_imu_"):  # with nothing collected it resolves to None unsent
                with pytest.raises(RuntimeError):  # collects all the same
                    await getattr(client, method.replace("stop_", "start_"))()
                feed_imu_samples(80)
            with pytest.raises(RuntimeError) as raised:
                await getattr(client, method)(*arguments.get(method, ()))
            return str(raised.value)

        for method, steps in sorted(rows.items()):
            text = asyncio.run(failure(method))
            if method in ("start_stream", "start_data_stream"):
                assert text == steps[0] + "Connection refused", method
            else:
                assert text == steps[0] + "No active connection", method
    # The failed stop took the samples all the same (they belong to the process, not the client).
    assert (client.get_imu_calibration_sample_count(), client.get_imu_mag_calibration_sample_count()) == (0, 0)
