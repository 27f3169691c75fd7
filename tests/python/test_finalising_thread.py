"""Module calls made by the thread that finalises the interpreter: exit hooks that run after the
module's own, and finalisers of objects collected at exit."""
import subprocess
import sys
import textwrap

import pytest

CASES = {
    "exit hook registered before the import": """
        import atexit
        def late():
            import orvia_sdk
            orvia_sdk.clear_eeg_buffer()
            print("late hook done", flush=True)
        atexit.register(late)  # runs after the module's own exit hook
        import orvia_sdk
    """,
    "finaliser of a module-level object": """
        import orvia_sdk
        class Holder:
            def __del__(self):
                orvia_sdk.stop_lsl_outlet()
                orvia_sdk.get_imu_buffer(0, True)
                print("finaliser done", flush=True)
        holder = Holder()
    """,
}


@pytest.mark.parametrize("code", CASES.values(), ids=CASES.keys())
def test_finalising_thread_returns_from_module_calls(code):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                            text=True, timeout=20)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip().endswith("done")
