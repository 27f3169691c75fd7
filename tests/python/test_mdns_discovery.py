"""The three discovery functions against a scripted daemon: the test writes the browse events
(resolved services, search started/stopped, the end of the event queue) and checks what the
scans make of them, the callable slot, and the waits that must never block."""

import asyncio
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

MDNS = "orvia_sdk.utils.mdns"
CALLBACK = "orvia_sdk.python.orvia.py_mod_orvia"
FULLNAME = "{}._veldran-eeg._tcp.local."

# A lock-order fault would hang inside a call that holds the interpreter lock, out of reach of
# asyncio's time-outs: a watchdog thread ends the run instead.
pytestmark = pytest.mark.timeout(60, method="thread")


@pytest.fixture
def logs():
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.name, record.getMessage()))

    handler = Keep()
    for name in (MDNS, CALLBACK):
        logging.getLogger(name).setLevel(logging.DEBUG)
        logging.getLogger(name).addHandler(handler)
    yield records
    for name in (MDNS, CALLBACK):
        logging.getLogger(name).removeHandler(handler)


@pytest.fixture
def mdns(testing, logs):
    testing.mdns_script_install()
    yield testing
    run(testing.mdns_stop_scan)
    testing.mdns_use_network()


def run(work, timeout=10):
    """Runs a coroutine, or calls `work` inside a running loop and awaits what it returns."""
    async def bounded():
        return await asyncio.wait_for(work if asyncio.iscoroutine(work) else work(), timeout)
    return asyncio.run(bounded())


async def wait_for(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not met in time"
        await asyncio.sleep(0.01)


async def started_scan(m, with_sn=None):
    """A single scan whose browse is running."""
    before = m.mdns_script_counts()[1]
    scan = asyncio.ensure_future(m.mdns_start_scan(with_sn))
    await wait_for(lambda: m.mdns_script_counts()[1] > before)
    return scan


# ---- the single scan ---------------------------------------------------------------------------

SINGLE_CASES = [
    # (with_sn, [(instance, port, addresses, txt)...] emitted in order, expected result)
    (None, [("none", 1, [], ["sn=A1"]), ("v4", 2, ["10.0.0.2"], [])], ["10.0.0.2", 2]),
    (None, [("v6", 3, ["fe80::1%7"], [])], ["fe80::1", 3]),
    ("A1", [("other", 4, ["10.0.0.4"], ["sn=B2"]), ("mine", 5, ["10.0.0.5"], ["sn=A1"])],
     ["10.0.0.5", 5]),
    ("A1", [("nosn", 6, ["10.0.0.6"], ["model=Orvia"])], ["10.0.0.6", 6]),
    ("A1", [("lower", 7, ["10.0.0.7"], ["sn=a1"]), ("key", 8, ["10.0.0.8"], ["SN=A1"])],
     ["10.0.0.8", 8]),
    ("", [("novalue", 9, ["10.0.0.9"], ["sn"])], ["10.0.0.9", 9]),
    ("A1", [("novalue", 9, ["10.0.0.9"], ["sn"]), ("bad", 10, ["10.0.0.10"], [b"sn=\xff".decode("latin1")]),
            ("ok", 11, ["10.0.0.11"], ["sn=A1"])], ["10.0.0.11", 11]),
]


@pytest.mark.parametrize("with_sn,services,expected", SINGLE_CASES)
def test_single_scan_takes_the_first_matching_device(mdns, with_sn, services, expected):
    async def scenario():
        scan = await started_scan(mdns, with_sn)
        for instance, port, addresses, txt in services:
            mdns.mdns_script_resolved(instance, port, addresses, txt)
        return list(await scan)
    assert run(scenario()) == expected
    # The scan ended its own browse.
    assert mdns.mdns_script_counts()[0] == 0


def test_single_scan_outlives_search_stopped_and_fails_when_the_queue_ends(mdns, logs):
    async def scenario():
        scan = await started_scan(mdns)
        mdns.mdns_script_event("started", "")
        mdns.mdns_script_event("stopped", "")
        await asyncio.sleep(0.1)
        assert not scan.done()
        mdns.mdns_script_close()
        await scan
    with pytest.raises(RuntimeError) as raised:
        run(scenario())
    assert str(raised.value) == "Failed to scan for mDNS service: No service found"
    assert ("INFO", MDNS, "SearchStopped") in logs
    assert ("INFO", MDNS, "Receiver disconnected") in logs
    assert any(level == "DEBUG" and text.startswith("At ") and
               text.endswith(': SearchStarted("_veldran-eeg._tcp.local.")')
               for level, _, text in logs)


def test_single_scan_reports_a_browse_that_cannot_start(mdns):
    mdns.mdns_script_fail("socket closed", None)
    with pytest.raises(RuntimeError, match="^Failed to scan for mDNS service: socket closed$"):
        run(mdns.mdns_start_scan)


def test_arguments_are_checked_at_the_call(mdns):
    with pytest.raises(TypeError, match="with_sn"):
        mdns.mdns_start_scan(5)
    with pytest.raises(TypeError):
        mdns.mdns_start_scan_multi()


def test_single_scans_wait_without_holding_workers_and_end_their_browse_on_cancel(mdns):
    """More waiting scans than the run time has workers: a stop still runs at once, ends every
    browse and fails the waiting scans; a cancelled scan ends its browse by itself."""
    async def scenario():
        cancelled = await started_scan(mdns)
        cancelled.cancel()
        await wait_for(lambda: mdns.mdns_script_counts()[3] == 1)
        scans = [asyncio.ensure_future(mdns.mdns_start_scan()) for _ in range(4 * os.cpu_count())]
        await wait_for(lambda: mdns.mdns_script_counts()[0] == len(scans))
        assert await asyncio.wait_for(mdns.mdns_stop_scan(), 2) == ()
        return await asyncio.gather(*scans, return_exceptions=True)
    outcomes = run(scenario())
    assert {str(o) for o in outcomes} == {"Failed to scan for mDNS service: No service found"}
    assert mdns.mdns_script_counts()[0] == 0


# ---- the callback scan -------------------------------------------------------------------------

def test_callback_scan_delivers_records_with_the_scope(mdns, logs):
    records = []

    async def scenario():
        assert await mdns.mdns_start_scan_multi(records.append) == ()
        mdns.mdns_script_event("found", "eeg")
        mdns.mdns_script_resolved("none", 1, [], [])
        mdns.mdns_script_resolved("eeg", 7000, ["fe80::1%7"], ["sn=A1", "model=Orvia"])
        await wait_for(lambda: records)
    run(scenario())
    record = records[0]
    assert (record.fullname, record.hostname, record.addr, record.port, record.sn,
            record.model) == (FULLNAME.format("eeg"), "eeg.local.", "fe80::1%7", 7000, "A1", "Orvia")
    assert len(records) == 1
    assert ("WARNING", MDNS, "No address found for service: " + FULLNAME.format("none")) in logs
    assert ("INFO", MDNS, "Resolved Address: fe80::1%7") in logs
    assert any(text.startswith("At ") and text.endswith("s: ServiceFound") for _, _, text in logs)


def _exits(record):
    raise SystemExit(1)


@pytest.mark.parametrize("callable_,error", [
    (lambda record: 1 / 0, "ZeroDivisionError"),
    (_exits, "SystemExit"),
    (5, "TypeError"),
])
def test_a_failing_callable_is_logged_and_stays(mdns, logs, callable_, error):
    async def scenario():
        await mdns.mdns_start_scan_multi(callable_)
        for i in range(3):
            mdns.mdns_script_resolved(f"eeg{i}", 7000 + i, ["10.0.0.1"], [])
        await wait_for(lambda: sum(name == CALLBACK for _, name, _ in logs) == 3)
    run(scenario())
    failures = [text for level, name, text in logs if name == CALLBACK]
    assert all(t.startswith("Error in Python mdns callback: PyErr { type: <class '" + error)
               and "traceback: " in t for t in failures)
    assert all(level == "ERROR" for level, name, _ in logs if name == CALLBACK)


def test_one_callback_scan_runs_and_the_latest_callable_receives(mdns):
    first, second = [], []

    async def scenario():
        for _ in range(3):
            await mdns.mdns_start_scan_multi(first.append)
        await mdns.mdns_start_scan_multi(second.append)
        mdns.mdns_script_resolved("eeg", 7000, ["10.0.0.1"], [])
        await wait_for(lambda: second)
        await asyncio.sleep(0.1)
    run(scenario())
    assert mdns.mdns_script_counts()[1] == 1
    assert (len(first), len(second)) == (0, 1)


def test_the_callable_is_replaced_even_without_an_event_loop(mdns):
    records = []
    run(lambda: mdns.mdns_start_scan_multi(lambda r: None))
    with pytest.raises(RuntimeError):
        mdns.mdns_start_scan_multi(records.append)

    async def scenario():
        mdns.mdns_script_resolved("eeg", 7000, ["10.0.0.1"], [])
        await wait_for(lambda: records)
    run(scenario())


def test_nothing_is_delivered_once_the_stop_has_returned(mdns):
    records = []

    async def scenario():
        await mdns.mdns_start_scan_multi(records.append)
        for i in range(200):
            mdns.mdns_script_resolved(f"eeg{i}", 7000, ["10.0.0.1"], [])
        await wait_for(lambda: records)
        await mdns.mdns_stop_scan()
        seen = len(records)
        # The scan may still be draining its queue meanwhile.
        await asyncio.sleep(0.3)
        return seen
    seen = run(scenario())
    assert len(records) == seen


def test_stop_with_no_scan_and_a_failing_stop_still_resolve(mdns, logs):
    assert run(mdns.mdns_stop_scan) == ()
    mdns.mdns_script_fail(None, "daemon gone")
    assert run(mdns.mdns_stop_scan) == ()
    assert ("WARNING", MDNS, "Failed to stop browsing: daemon gone") in logs
    assert ("INFO", MDNS, "Stopping mdns scan") in logs
    assert ("DEBUG", MDNS, "Clearing mdns scan result callback") in logs


def test_the_callable_may_replace_or_clear_itself(mdns):
    """Calls from inside the callable reach the slot without waiting for the delivery to end
    (they then fail for want of an event loop on the delivering thread)."""
    second = []
    outcomes = []

    def first(record):
        for call in (lambda: mdns.mdns_start_scan_multi(second.append), mdns.mdns_stop_scan):
            try:
                call()
            except RuntimeError as error:
                outcomes.append(str(error))

    async def scenario():
        await mdns.mdns_start_scan_multi(first)
        mdns.mdns_script_resolved("a", 7000, ["10.0.0.1"], [])
        await wait_for(lambda: len(outcomes) == 2)
        mdns.mdns_script_resolved("b", 7001, ["10.0.0.1"], [])
        await wait_for(lambda: second)
    run(scenario())
    assert second[0].port == 7001


def test_replace_and_stop_while_a_callable_runs(mdns):
    release = threading.Event()
    entered = threading.Event()
    calls = []

    def slow(record):
        calls.append(record.port)
        entered.set()
        release.wait(5)  # releases the interpreter lock while it waits

    async def scenario():
        await mdns.mdns_start_scan_multi(slow)
        mdns.mdns_script_resolved("a", 7000, ["10.0.0.1"], [])
        mdns.mdns_script_resolved("b", 7001, ["10.0.0.1"], [])
        await asyncio.get_running_loop().run_in_executor(None, entered.wait, 5)
        await asyncio.wait_for(mdns.mdns_start_scan_multi(lambda r: calls.append(-1)), 2)
        await asyncio.wait_for(mdns.mdns_stop_scan(), 2)
        release.set()
        await asyncio.sleep(0.2)
    run(scenario())
    # The second record was queued behind the first call and never delivered after the stop.
    assert calls == [7000]


def test_interpreter_exit_with_a_callback_scan_delivering(testing_dir):
    """The interpreter exits while the callback scan delivers to a Python callable and a single
    scan waits: the process ends, without a crash or a hang."""
    code = textwrap.dedent("""
        import asyncio, sys, threading
        sys.path.insert(0, %r)
        import _orvia_testing as t
        t.mdns_script_install()
        seen = []
        async def main():
            await t.mdns_start_scan_multi(lambda record: seen.append(record))
            asyncio.ensure_future(t.mdns_start_scan("never"))
            await asyncio.sleep(0.05)
        asyncio.run(main())
        def emit():
            for i in range(100000):
                t.mdns_script_resolved("dev%%d" %% i, 5000, ["10.0.0.1"], ["sn=S%%d" %% i])
        threading.Thread(target=emit, daemon=True).start()
        while len(seen) < 20:
            pass
        print("exiting", flush=True)
    """ % testing_dir)
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                timeout=60)
        assert result.returncode == 0, result.stderr[-2000:]
        assert result.stdout == "exiting\n"
