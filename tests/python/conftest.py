import importlib
import os
import sys
import tempfile

import pytest

# The test-only extension module and the command-line tools live in the build tree, never in
# the installed package.
_testing_dir = os.environ.get("ORVIA_TESTING_DIR")
if _testing_dir and _testing_dir not in sys.path:
    sys.path.insert(0, _testing_dir)

# The simulated headset (tools/simulated_headset.py) is importable by every test.
_tools_dir = os.path.join(os.path.dirname(__file__), "..", "..", "tools")
if os.path.abspath(_tools_dir) not in sys.path:
    sys.path.insert(0, os.path.abspath(_tools_dir))


# The run times' stall detector: every process of the run (this one and the ones tests start,
# which inherit the variable) appends a report to this file when a worker stays blocked in one
# handler outside a blocking region; the test during which one appears fails.
if os.environ.get("ORVIA_STALL_REPORT", "-") == "-":
    os.environ["ORVIA_STALL_REPORT"] = os.path.join(
        tempfile.mkdtemp(prefix="orvia-stalls-"), "reports.txt"
    )
_STALL_REPORT = os.environ["ORVIA_STALL_REPORT"]


def _stall_report_size():
    try:
        return os.path.getsize(_STALL_REPORT)
    except OSError:
        return 0


@pytest.fixture(autouse=True)
def _fail_on_stall():
    start = _stall_report_size()
    yield
    if _stall_report_size() <= start:
        return
    with open(_STALL_REPORT, "rb") as reports:
        reports.seek(start)
        text = reports.read().decode(errors="replace")
    pytest.fail("a run time's worker was held outside a blocking region:\n" + text, pytrace=False)


@pytest.fixture(scope="session")
def testing():
    """The test-only module: the same binding layer plus hooks to drive it from the inside."""
    try:
        return importlib.import_module("_orvia_testing")
    except ImportError:
        pytest.skip("the test-only module is not built (ORVIA_TESTING_MODULE=ON)")


@pytest.fixture(scope="session")
def testing_dir(testing):
    return os.path.dirname(testing.__file__)
