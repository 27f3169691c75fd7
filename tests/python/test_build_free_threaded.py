"""The source build on a free-threaded CPython (3.13t, 3.14t), which has no limited API to build
the module for: configuration stops at once with the cause, where the compiler would stop later at
Python.h's own error. No free-threaded interpreter runs here, so a wrapper stands in for one: it
answers the build-configuration question as such an interpreter does and hands every other
question to this one."""

import os
import subprocess
import sys

import cmake

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CMAKE = os.path.join(cmake.CMAKE_BIN_DIR, "cmake")


def configure(build_dir, python):
    return subprocess.run([CMAKE, "-S", ROOT, "-B", str(build_dir), "-DORVIA_TESTS=OFF",
                           f"-DPython_EXECUTABLE={python}"],
                          capture_output=True, text=True, timeout=300)


def test_a_free_threaded_interpreter_is_refused_at_configuration_and_a_regular_one_is_not(tmp_path):
    free_threaded = tmp_path / "python3.14t"
    free_threaded.write_text(
        "#!/bin/sh\n"
        'case "$*" in *Py_GIL_DISABLED*) echo 1; exit 0;; esac\n'
        f'exec "{sys.executable}" "$@"\n')
    free_threaded.chmod(0o755)

    refused = configure(tmp_path / "free-threaded", free_threaded)
    assert refused.returncode != 0
    message = " ".join(refused.stderr.split())
    assert (f"orvia_sdk needs a CPython with the interpreter lock (the GIL): {free_threaded} is a "
            "free-threaded build, which has no limited API (abi3) to build the module for and cannot "
            "import it. Build and use orvia_sdk with a regular CPython >= 3.11.") in message

    regular = configure(tmp_path / "regular", sys.executable)
    assert regular.returncode == 0, regular.stderr[-2000:]
