#!/usr/bin/env bash
# The system's main job in one command: installs what is missing, builds and installs the
# package, then streams EEG live from the simulated headset on 127.0.0.1 (or, with
# --addr HOST --port N, from a real headset). Arguments go to examples/stream_eeg.py:
#     scripts/demo.sh --rate 2000 --seconds 10 [--lsl] [--edf DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh >/dev/null
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation \
    --no-deps -C build-dir=build/py -C cmake.build-type=RelWithDebInfo \
    -C cmake.define.ORVIA_TESTS=OFF -C cmake.define.ORVIA_TESTING_MODULE=OFF .
exec python3 examples/stream_eeg.py "$@"
