"""Helpers shared by the signal-processing tests."""

import pytest


def refused(argument, match=""):
    """Expects the ValueError of a value that converts but cannot work, naming `argument`: an
    ordinary exception that `except Exception` catches."""
    return pytest.raises(ValueError, match=f"^argument '{argument}': .*{match}")
