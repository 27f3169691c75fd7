"""The asyncio bridge, driven through awaitables of the test-only module."""

import asyncio
import os
import random
import threading
import time

import pytest


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize("kind,value,expected", [
    ("unit", 0, ()), ("none", 0, None), ("int", 4294967295, 4294967295), ("int", 0, 0),
])
def test_results(testing, kind, value, expected):
    async def main():
        return await testing.sleep_then(5, kind, value)
    result = run(main())
    assert result == expected and type(result) is type(expected)


def test_error_text_becomes_runtime_error(testing):
    async def main():
        await testing.sleep_then(1, "error", 7)
    with pytest.raises(RuntimeError) as caught:
        run(main())
    assert type(caught.value) is RuntimeError
    assert caught.value.args == ("failed: 7",)


def test_fault_in_the_work_becomes_the_bridge_fault(testing):
    async def main():
        await testing.sleep_then(1, "fault")
    with pytest.raises(testing.AwaitableFault, match="impossible state in the work"):
        run(main())


def test_no_running_loop_raises_runtime_error(testing):
    with pytest.raises(RuntimeError):
        testing.sleep_then(1, "unit")
    # Argument conversion still comes first.
    with pytest.raises(TypeError, match="argument 'ms'"):
        testing.sleep_then("x", "unit")


def test_future_belongs_to_the_running_loop_and_work_starts_without_await(testing):
    async def main():
        started = testing.sleep_counters()[0]
        future = testing.sleep_then(1, "int", 3)
        assert isinstance(future, asyncio.Future)
        assert future.get_loop() is asyncio.get_running_loop()
        await asyncio.sleep(0.2)
        assert future.done() and future.result() == 3
        assert testing.sleep_counters()[0] == started + 1
    run(main())


def test_cancelling_the_future_aborts_the_work(testing):
    async def main():
        started, finished, aborted = testing.sleep_counters()
        future = testing.sleep_then(10_000, "int", 1)
        await asyncio.sleep(0.05)
        assert testing.sleep_counters()[0] == started + 1
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        for _ in range(200):
            if testing.sleep_counters()[2] == aborted + 1:
                break
            await asyncio.sleep(0.01)
        assert testing.sleep_counters()[1:] == [finished, aborted + 1]
    run(main())


def test_wait_for_timeout_cancels_the_work(testing):
    async def main():
        aborted = testing.sleep_counters()[2]
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(testing.sleep_then(10_000, "unit"), 0.05)
        for _ in range(200):
            if testing.sleep_counters()[2] == aborted + 1:
                return
            await asyncio.sleep(0.01)
        pytest.fail("the work was not aborted")
    run(main())


def test_many_concurrent_awaitables_complete_without_a_thread_each(testing):
    """While the loop's thread holds the interpreter lock, completions queue for it: they wait
    on one thread of the bridge, not on a thread each."""
    threads = lambda: len(os.listdir("/proc/self/task"))  # noqa: E731
    before, peak, done = threads(), [0], threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], threads())
            time.sleep(0.001)

    async def main():
        values = list(range(2000))
        futures = [testing.sleep_then(random.randint(0, 20), "int", v) for v in values]
        return await asyncio.gather(*futures)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        assert run(main()) == list(range(2000))
    finally:
        done.set()
        watcher.join()
    assert peak[0] - before <= 4


def test_awaitables_from_several_loops_in_threads(testing):
    import threading
    results = {}

    def worker(n):
        async def main():
            return await asyncio.gather(*(testing.sleep_then(1, "int", n * 100 + i)
                                          for i in range(50)))
        results[n] = asyncio.run(main())

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {n: [n * 100 + i for i in range(50)] for n in range(4)}


def test_closed_loop_is_no_problem(testing):
    loop = asyncio.new_event_loop()

    async def start():
        return testing.sleep_then(100, "int", 1)

    loop.run_until_complete(start())
    loop.close()  # the work completes later into a closed loop
    run(asyncio.sleep(0.3))
