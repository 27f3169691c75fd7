"""The README's main job: examples/stream_eeg.py against the simulated headset, as a user runs it."""

import contextlib
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PROGRESS = re.compile(r"^\[\s*[\d.]+ s\] samples\s+(\d+)\s+rate\s+([\d.]+) Hz\s+RMS uV((?: [\d.]+)+)$")
SUMMARY = re.compile(r"^summary: (\d+) samples in ([\d.]+) s \(([\d.]+) Hz\), (\d+) gaps in the sample counter$")


def test_streams_from_the_simulated_headset_and_prints_progress_and_a_summary():
    done = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "stream_eeg.py"), "--rate", "1000", "--seconds", "5"],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert re.match(r"^simulated headset on 127\.0\.0\.1:\d+$", lines[0])
    assert lines[1] == "streaming 32 channels at 1000 Hz, band-pass 1.0-40.0 Hz"
    progress = [PROGRESS.match(line) for line in lines[2:-1]]
    assert len(progress) >= 2 and all(progress)
    counts = [int(p.group(1)) for p in progress]
    assert counts == sorted(counts) and counts[-1] > 0
    for p in progress[1:]:
        rms = [float(v) for v in p.group(3).split()]
        # The headset sends a 10 Hz sine of 10 + 0.5 * channel microvolts on each channel: the
        # 1-40 Hz band keeps it, so each RMS is near amplitude / sqrt(2) (noise adds a little).
        assert len(rms) == 32
        for channel, value in enumerate(rms):
            assert 0.9 * (10 + 0.5 * channel) / 2 ** 0.5 < value < 1.3 * (10 + 0.5 * channel) / 2 ** 0.5
    summary = SUMMARY.match(lines[-1])
    assert summary, lines[-1]
    # Batches that arrive after the last progress line, before the stream stops, count in the summary.
    assert int(summary.group(1)) >= counts[-1] >= 2000
    assert int(summary.group(4)) == 0


@pytest.mark.parametrize("verbose", [False, True], ids=["quiet", "verbose"])
def test_also_records_edf_and_pushes_to_lsl(tmp_path, verbose):
    """liblsl writes its INFO lines to standard error itself: the demo keeps them off unless
    --verbose. No configuration of the user's own is found: a fresh home and working directory."""
    if Path("/etc/lsl_api/lsl_api.cfg").exists():
        pytest.skip("a system-wide liblsl configuration decides liblsl's lines here")
    env = {k: v for k, v in os.environ.items() if k != "LSLAPICFG"} | {"HOME": str(tmp_path)}
    done = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "stream_eeg.py"), "--rate", "250", "--seconds", "2.5",
         "--edf", str(tmp_path), "--lsl", *(["--verbose"] if verbose else [])],
        capture_output=True, text=True, timeout=120, cwd=tmp_path, env=env,
    )
    assert done.returncode == 0, done.stderr
    recorded = [line for line in done.stdout.splitlines() if line.startswith("recording EDF+ to ")]
    assert len(recorded) == 1
    path = Path(recorded[0].removeprefix("recording EDF+ to "))
    assert path.parent == tmp_path and path.stat().st_size > 256 * 34
    assert SUMMARY.match(done.stdout.splitlines()[-1])
    assert (" INFO| " in done.stderr) == verbose, done.stderr


def test_help_shows_the_default_rate_the_readme_gives():
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "stream_eeg.py"), "--help"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    default = re.search(r"`--rate 250\|500\|1000\|2000` \((\d+) by default\)", readme).group(1)
    rate_help = " ".join(done.stdout.split("\n  --rate", 1)[1].split("\n  --seconds", 1)[0].split())
    assert f"(default: {default})" in rate_help, done.stdout


@contextlib.contextmanager
def simulated_headset():
    """The simulated headset started from its command line on 127.0.0.1; yields its port."""
    process = subprocess.Popen([sys.executable, str(ROOT / "tools" / "simulated_headset.py"), "--host", "127.0.0.1",
                                "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        found = re.search(r"listening on 127\.0\.0\.1 port (\d+)", line)
        assert found, line
        yield int(found.group(1))
    finally:
        process.terminate()
        process.wait(timeout=30)


# Runs the example with the host name resolver answering `answer` (addresses in its order, or
# None for a name that does not resolve), so that no name leaves this machine.
RESOLVER = """
import json, runpy, socket, sys
answer = json.loads(sys.argv.pop(1))
def getaddrinfo(host, port, *args, **kwargs):
    if answer is None:
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")
    return [(socket.AF_INET6, socket.SOCK_STREAM, 6, "", (a, port, 0, 0)) if ":" in a
            else (socket.AF_INET, socket.SOCK_STREAM, 6, "", (a, port)) for a in answer]
socket.getaddrinfo = getaddrinfo
sys.argv.pop(0)
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def run_example(*args, answer=()):
    command = [sys.executable, str(ROOT / "examples" / "stream_eeg.py"), *args]
    if answer != ():
        command[1:1] = ["-c", RESOLVER, json.dumps(answer)]
    return subprocess.run(command, capture_output=True, text=True, timeout=120)


# 127.0.0.2 is a loopback address on which the headset (on 127.0.0.1 and ::1) does not listen.
@pytest.mark.parametrize("answer", [(), ["127.0.0.2", "127.0.0.1"]], ids=["system resolver", "first address refuses"])
def test_streams_from_a_headset_given_by_host_name(answer):
    with simulated_headset() as port:
        done = run_example("--addr", "localhost", "--port", str(port), "--rate", "250", "--seconds", "1.5",
                           answer=answer)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "streaming 32 channels at 250 Hz, band-pass 1.0-40.0 Hz"
    summary = SUMMARY.match(lines[-1])
    assert summary and int(summary.group(1)) > 0, lines[-1]


@pytest.mark.parametrize("args,answer,error", [
    (["--addr", "headset.example", "--port", "7000"], None,
     "error: cannot resolve --addr 'headset.example': [Errno -2] Name or service not known"),
    (["--addr", "headset.example", "--port", "7000"], ["fe80::1%eth0"],
     "error: --addr 'headset.example' has no IPv4 or unscoped IPv6 address"),
    (["--addr", "127.0.0.1", "--port", "70000"], (), "stream_eeg.py: error: --port takes 1 to 65535"),
], ids=["unknown name", "only a scoped address", "port out of range"])
def test_an_address_it_cannot_use_is_one_error_line(args, answer, error):
    done = run_example(*args, answer=answer)
    assert done.returncode != 0
    assert done.stderr.splitlines()[-1] == error and "Traceback" not in done.stderr
