import importlib
import os
import sys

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
