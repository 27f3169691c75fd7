"""Helpers shared by the signal-processing tests."""

import pytest


def panics(match=None):
    """Expects the panic exception: a BaseException that `except Exception` does not catch."""
    class Check:
        def __enter__(self):
            self.raises = pytest.raises(BaseException, match=match)
            self.info = self.raises.__enter__()
            return self.info

        def __exit__(self, *exc):
            handled = self.raises.__exit__(*exc)
            assert type(self.info.value).__name__ == "PanicException"
            assert not isinstance(self.info.value, Exception)
            return handled
    return Check()
