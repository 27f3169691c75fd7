"""The README's main job: examples/stream_eeg.py against the simulated headset, as a user runs it."""

import re
import subprocess
import sys
from pathlib import Path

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


def test_also_records_edf_and_pushes_to_lsl(tmp_path):
    done = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "stream_eeg.py"), "--rate", "250", "--seconds", "2.5",
         "--edf", str(tmp_path), "--lsl"],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    recorded = [line for line in done.stdout.splitlines() if line.startswith("recording EDF+ to ")]
    assert len(recorded) == 1
    path = Path(recorded[0].removeprefix("recording EDF+ to "))
    assert path.parent == tmp_path and path.stat().st_size > 256 * 34
    assert SUMMARY.match(done.stdout.splitlines()[-1])
