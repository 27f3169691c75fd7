"""The module's fork handlers, and what they hold, are all in place once it is imported: whatever a
program then uses (a stream and the module's threads, lines the line limiter holds back, the
filter tables, the transforms' kept tables, an LSL outlet), no further handler is registered, so a
fork at any moment finds every one of them.

The handlers are counted by a small library preloaded into a fresh Python process, which sees
each registration that the module makes through the C library."""

import asyncio
import json
import os
import sys

import pytest

import simulated_headset as sim

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.abspath(os.path.join(HERE, "..", "..", "tools"))


def use_everything(port):
    """Imports the module, then uses each part that holds a lock across forks; returns the number
    of fork handlers the module registered by then, at import and at the end."""
    import ctypes

    registered = ctypes.CDLL(None).orvia_sdk_fork_handlers_registered
    import numpy as np
    import orvia_sdk as sdk

    at_import = registered()
    rows = []
    sdk.set_eeg_data_callback(lambda batch: rows.extend(batch["sequence_numbers"]))
    client = sdk.OrviaClient("127.0.0.1", port)

    async def stream():
        await client.start_stream(sdk.MessageParser("guards", sdk.MsgType.Orvia))
        while len(rows) < 200:
            await asyncio.sleep(0.01)
        await client.stop_eeg_stream()
        await client.disconnect_tcp()

    asyncio.run(asyncio.wait_for(stream(), 60))
    sdk.set_eeg_data_callback(None)
    # A parser fed bytes that are no frame logs through its line limiter.
    parser = sdk.MessageParser("noise", sdk.MsgType.Orvia)
    for _ in range(20):
        parser.receive_data(bytes(range(256)))
    samples = np.sin(np.arange(1000) * 0.1).tolist()
    sdk.calculate_fft_data(samples, 250.0)
    sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY_AND_SIXTY, 500.0)
    sdk.apply_eeg_filter(samples, 3)
    sdk.remove_env_noise(samples, 3)
    try:
        sdk.start_lsl_outlet(sdk.LslConfig(sample_rate=500.0))
        sdk.stop_lsl_outlet()
    except RuntimeError:
        pass  # no liblsl on this machine: the outlet's threads are not started
    return {"at_import": at_import, "at_end": registered()}


def test_no_fork_handler_is_registered_after_import(testing_dir):
    counter = os.path.join(testing_dir, "libatfork_counter.so")
    if not os.path.exists(counter):
        pytest.skip("the preloaded counter is not built (ORVIA_TESTING_MODULE=ON)")

    async def main():
        async with sim.SimulatedHeadset(seed=5) as headset:
            code = (f"import json, sys; sys.path[:0] = {[HERE, TOOLS]!r}; "
                    f"import test_fork_guards as t; "
                    f"print('RESULT', json.dumps(t.use_everything({headset.port})), flush=True)")
            env = dict(os.environ, LD_PRELOAD=counter)
            proc = await asyncio.create_subprocess_exec(
                sys.executable, "-c", code, env=env,
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
            try:
                stdout, stderr = await asyncio.wait_for(proc.communicate(), 120)
            except asyncio.TimeoutError:
                proc.kill()
                await proc.wait()
                pytest.fail("the program did not finish within 120 s")
            lines = [line for line in stdout.decode().splitlines() if line.startswith("RESULT ")]
            assert proc.returncode == 0 and lines, stderr.decode()[-4000:]
            return json.loads(lines[-1][len("RESULT "):])

    counts = asyncio.run(main())
    assert counts["at_import"] >= 1
    assert counts["at_end"] == counts["at_import"]
