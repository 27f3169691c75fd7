#!/usr/bin/env bash
# The system's main job in one command: installs what is missing, builds and installs the
# package, then streams EEG live from the simulated headset on 127.0.0.1 (or, with
# --addr HOST --port N, from a real headset). Arguments go to examples/stream_eeg.py:
#     scripts/demo.sh --rate 2000 --seconds 10 [--lsl] [--edf DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

echo "==> checking what the build needs (scripts/install_deps.sh installs what is missing)"
scripts/install_deps.sh

echo "==> building and installing orvia_sdk with pip (a first build takes a few minutes)"
mkdir -p build
log=build/demo-build.log
# One line per build step; the whole output goes to the log.
if ! python3 -m pip install -v --disable-pip-version-check --root-user-action=ignore \
        --no-build-isolation --no-deps -C build-dir=build/py -C cmake.build-type=RelWithDebInfo \
        -C cmake.define.ORVIA_TESTS=OFF -C cmake.define.ORVIA_TESTING_MODULE=OFF . 2>&1 |
        tee "$log" | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' | sed -u 's/^ *//' || true; }; then
    echo "the build failed; the end of $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
fi

echo "==> streaming"
status=0
python3 examples/stream_eeg.py "$@" || status=$?
echo "Next: the reference of every function, class and callable is docs/api.md."
exit "$status"
