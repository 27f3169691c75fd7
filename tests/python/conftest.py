import os
import sys

# The test-only extension module and the command-line tools live in the build tree, never in
# the installed package.
_testing_dir = os.environ.get("ORVIA_TESTING_DIR")
if _testing_dir and _testing_dir not in sys.path:
    sys.path.insert(0, _testing_dir)
