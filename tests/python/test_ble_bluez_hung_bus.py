"""A system bus that accepts and never answers: the BLE calls that meet it wait, but nothing
else of the module does. The module runs in a process of its own whose DBUS_SYSTEM_BUS_ADDRESS
names the silent bus, so that its first bus open meets it."""

import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")

SCRIPT = """
import asyncio, logging, os, socket, sys, threading, time
sys.path.insert(0, {tools!r})
import orvia_sdk as sdk
import simulated_headset as sim

warnings = []
class Keep(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.WARNING:
            warnings.append(record.getMessage())
logging.getLogger().addHandler(Keep())

# The silent bus: accepts every connection and keeps it without a word.
silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
silent.bind({socket_path!r})
silent.listen(16)
accepted = []
knocked = threading.Event()
def accept_forever():
    while True:
        accepted.append(silent.accept()[0])
        knocked.set()
threading.Thread(target=accept_forever, daemon=True).start()

lock = threading.Lock()
arrivals = []  # (time, first sequence number, last sequence number)
def on_batch(batch):
    seq = batch["sequence_numbers"]
    with lock:
        arrivals.append((time.monotonic(), seq[0], seq[-1]))

def batches():
    with lock:
        return len(arrivals)

async def wait_batches(count, what):
    # The bound only turns a stalled stream into a failure instead of a wait for the bus.
    deadline = time.monotonic() + 20
    while batches() < count:
        assert time.monotonic() < deadline, f"the stream stalled {{what}}"
        await asyncio.sleep(0.01)

async def main():
    sdk.set_eeg_data_callback(on_batch)
    sdk.set_cfg(25, 100, 250)  # ten batches a second at 250 Hz
    async with sim.SimulatedHeadset() as headset:
        client = sdk.OrviaClient("127.0.0.1", headset.port)
        await client.start_stream(sdk.MessageParser("dev", sdk.MsgType.Orvia), fs=sdk.EegSampleRate.SR_250Hz)
        await wait_batches(5, "before the bus call")

        first = asyncio.ensure_future(sdk.init_adapter())
        await asyncio.get_running_loop().run_in_executor(None, knocked.wait)
        hung_from = batches()
        sdk.ble_start_scan()
        second = asyncio.ensure_future(sdk.init_adapter())
        # Thirty batches (three seconds of EEG) while both calls hang on the bus.
        await wait_batches(hung_from + 30, "while the bus hangs")
        assert not first.done() and not second.done()
        assert len(accepted) == 1, f"{{len(accepted)}} bus connections for two calls"

        for call in (first, second):
            call.cancel()
            with pytest_raises(asyncio.CancelledError):
                await asyncio.wait_for(call, 10)
        cancelled_at = batches()
        await wait_batches(cancelled_at + 10, "after the cancel")  # the stream goes on

        await client.stop_eeg_stream()
        await client.disconnect_tcp()
        sdk.set_eeg_data_callback(None)

    with lock:
        seen = list(arrivals)
    gaps = [b[0] - a[0] for a, b in zip(seen, seen[1:])]
    print("largest gap", max(gaps))
    assert max(gaps) < 1.0, f"largest gap between batches {{max(gaps):.2f}} s"
    assert all(b[1] == a[2] + 1 for a, b in zip(seen, seen[1:])), "batches lost"
    assert not [w for w in warnings if "lagged" in w], warnings

class pytest_raises:
    def __init__(self, kind):
        self.kind = kind
    def __enter__(self):
        return self
    def __exit__(self, kind, value, traceback):
        assert kind is not None and issubclass(kind, self.kind), f"expected {{self.kind}}, got {{kind}}"
        return True

asyncio.run(main())
os._exit(0)  # the bus open may still wait for its handshake: no need to wait for it
"""


def test_init_adapter_on_a_silent_bus_holds_no_stream_and_is_cancelled_at_once(tmp_path):
    try:
        import orvia_sdk
    except ImportError:
        pytest.skip("orvia_sdk is not installed")
    if not hasattr(orvia_sdk, "init_adapter"):
        pytest.skip("this build of orvia_sdk has no BLE functions")
    socket_path = str(tmp_path / "bus")
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={socket_path}")
    code = textwrap.dedent(SCRIPT).format(tools=TOOLS, socket_path=socket_path)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
