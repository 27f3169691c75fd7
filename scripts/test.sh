#!/usr/bin/env bash
# Builds everything and runs every test: C++ tests plain, under AddressSanitizer + UBSan and under
# ThreadSanitizer, the fuzzers for a bounded number of inputs, and the Python tests against the
# installed package.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh

CMAKE_BIN_DIR=$(python3 -c 'import cmake; print(cmake.CMAKE_BIN_DIR)')
CMAKE="$CMAKE_BIN_DIR/cmake"
CTEST="$CMAKE_BIN_DIR/ctest"
JOBS=${ORVIA_JOBS:-$(nproc)}
FUZZ_RUNS=${ORVIA_FUZZ_RUNS:-200000}

step() { printf '\n==== %s\n' "$*"; }

# The run times' stall detector is on for every test process (C++ and Python, and the processes
# they start): a worker blocked in one handler outside a blocking region is reported, with its
# stack, on standard error and in this file, and fails the test during which it happened.
mkdir -p build
export ORVIA_STALL_REPORT="$PWD/build/stall-reports.txt"
: > "$ORVIA_STALL_REPORT"
# The run-time tests that hold a worker or lend its role run once more with the detector off (an
# empty value), as in a user's process: its looks at a held worker must not hide a gap of the
# monitor's.
runtime_tests_undetected() {
    ORVIA_STALL_REPORT= "$CTEST" --test-dir "$1" --output-on-failure -j "$JOBS" \
        -R '^Runtime(Monitor|BlockingRegion|BlockOn)\.'
}

step "package, test-only module and C++ tests (plain build)"
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation --no-deps \
    -C build-dir=build/py -C cmake.build-type=RelWithDebInfo \
    -C cmake.define.ORVIA_TESTS=ON -C cmake.define.ORVIA_TESTING_MODULE=ON .
"$CTEST" --test-dir build/py --output-on-failure -j "$JOBS"
runtime_tests_undetected build/py

step "C++ tests under AddressSanitizer + UBSan"
"$CMAKE" -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVIA_PYTHON=OFF \
    -DORVIA_SANITIZE=address,undefined >/dev/null
"$CMAKE" --build build/asan -j "$JOBS"
"$CTEST" --test-dir build/asan --output-on-failure -j "$JOBS"
runtime_tests_undetected build/asan

step "C++ tests under ThreadSanitizer"
"$CMAKE" -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVIA_PYTHON=OFF \
    -DORVIA_SANITIZE=thread >/dev/null
"$CMAKE" --build build/tsan -j "$JOBS" --target orvia_core_tests
"$CTEST" --test-dir build/tsan --output-on-failure -j "$JOBS"
runtime_tests_undetected build/tsan

step "fuzzers (clang, AddressSanitizer + UBSan, $FUZZ_RUNS inputs each)"
CXX=clang++-16 "$CMAKE" -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVIA_PYTHON=OFF -DORVIA_TESTS=OFF -DORVIA_FUZZ=ON -DORVIA_SANITIZE=address,undefined >/dev/null
"$CMAKE" --build build/fuzz -j "$JOBS"
for fuzzer in build/fuzz/*_fuzzer; do
    [[ -x $fuzzer ]] || continue
    name=$(basename "$fuzzer")
    mkdir -p "build/fuzz-corpus/$name"
    seeds=()
    [[ -d tests/fuzz/seeds/$name ]] && seeds=("tests/fuzz/seeds/$name")
    "$fuzzer" -runs="$FUZZ_RUNS" -max_len=4096 "build/fuzz-corpus/$name" "${seeds[@]}" 2>&1 | tail -n 3
done

step "type stubs: stubtest against the installed module, mypy --strict on the examples and the README"
python3 -m mypy.stubtest orvia_sdk --allowlist scripts/stubtest_allowlist.txt
mkdir -p build/readme
python3 scripts/readme_example.py > build/readme/readme_example.py
python3 -m mypy --strict examples build/readme/readme_example.py

step "Python tests"
status=0
ORVIA_TESTING_DIR="$PWD/build/py/testing" ORVIA_TOOLS_DIR="$PWD/build/py/tools" \
    python3 -m pytest -q tests/python || status=$?
# Exit code 5 means no test was collected, which is not a failure.
if [[ $status -ne 0 && $status -ne 5 ]]; then exit "$status"; fi
