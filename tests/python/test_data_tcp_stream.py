"""PyTcpStream: an asynchronous iterator over a received-data broadcast channel. The test-only
module makes a stream over a channel that the test publishes to, closes and overflows."""

import asyncio
import json
import re
import subprocess
import sys
import textwrap

import pytest

CAPACITY = 16384
ENDED = "^Stream ended unexpectedly$"


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


async def settle():
    # Lets the awaits already made reach their wait inside the run time.
    await asyncio.sleep(0.05)


def test_class_has_no_constructor_and_only_the_iteration_slots(testing):
    import orvia_sdk._orvia_sdk as product

    for module in (product, testing):
        assert module.PyTcpStream.__module__ == "orvia_sdk._orvia_sdk"
        with pytest.raises(TypeError):
            module.PyTcpStream()
    stream = testing.open_tcp_stream()
    assert type(stream) is testing.PyTcpStream
    assert [n for n in dir(stream) if not n.startswith("__")] == []
    assert stream.__aiter__() is stream
    testing.close_tcp_channel()


def test_chunks_arrive_in_order_as_bytes_until_the_channel_closes(testing):
    async def main():
        stream = testing.open_tcp_stream()
        chunks = [b"\x00\x01", bytes(range(256)), b"x" * 81920]
        testing.publish_chunks(chunks)
        got = []
        with pytest.raises(RuntimeError, match=ENDED):
            async for chunk in stream:
                assert type(chunk) is bytes
                got.append(chunk)
                if len(got) == len(chunks):
                    testing.close_tcp_channel()
        assert got == chunks
        # A closed channel stays closed.
        for _ in range(2):
            with pytest.raises(RuntimeError, match=ENDED):
                await stream.__anext__()

    run(main())


def test_a_stream_sees_only_chunks_published_after_it_subscribed(testing):
    async def main():
        first = testing.open_tcp_stream()
        testing.publish_chunks([b"early"])
        second = testing.subscribe_tcp_stream()
        assert testing.publish_chunks([b"late"]) == 2
        assert [await first.__anext__(), await first.__anext__()] == [b"early", b"late"]
        assert await second.__anext__() == b"late"
        testing.close_tcp_channel()

    run(main())


def test_a_lagging_receiver_fails_once_then_goes_on_with_the_oldest_chunk_held(testing):
    async def main():
        stream = testing.open_tcp_stream()
        chunks = [i.to_bytes(3, "little") for i in range(CAPACITY + 5)]
        testing.publish_chunks(chunks)
        with pytest.raises(RuntimeError, match=ENDED):
            await stream.__anext__()
        assert await stream.__anext__() == chunks[5]
        assert await stream.__anext__() == chunks[6]
        testing.close_tcp_channel()

    run(main())


def test_concurrent_awaits_take_consecutive_chunks_in_the_order_they_waited(testing):
    async def main():
        stream = testing.open_tcp_stream()
        # Two awaited together get two different, consecutive chunks.
        pair = asyncio.gather(stream.__anext__(), stream.__anext__())
        await settle()
        testing.publish_chunks([b"a", b"b"])
        assert sorted(await pair) == [b"a", b"b"]
        # Awaits queued one after the other are served in that order.
        waiting = []
        for _ in range(5):
            waiting.append(stream.__anext__())
            await settle()
        testing.publish_chunks([bytes([i]) for i in range(5)])
        assert await asyncio.gather(*waiting) == [bytes([i]) for i in range(5)]
        testing.close_tcp_channel()

    run(main())


def test_cancelled_awaits_take_no_chunk_and_release_the_stream(testing):
    async def main():
        stream = testing.open_tcp_stream()
        receiving = stream.__anext__()  # holds the lock, waits for a chunk
        await settle()
        queued = stream.__anext__()  # waits for the lock
        await settle()
        receiving.cancel()
        queued.cancel()
        for future in (receiving, queued):
            with pytest.raises(asyncio.CancelledError):
                await future
        await settle()
        testing.publish_chunks([b"one"])
        assert await stream.__anext__() == b"one"
        # A time-out cancels the await where it waits for a chunk.
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(stream.__anext__(), 0.05)
        await settle()
        testing.publish_chunks([b"two"])
        assert await stream.__anext__() == b"two"
        testing.close_tcp_channel()

    run(main())


def test_each_chunk_is_logged_at_debug_with_every_byte(testing_dir):
    code = textwrap.dedent(f"""
        import asyncio, logging, sys
        sys.path.insert(0, {testing_dir!r})
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append((record.name, record.levelno, record.getMessage()))
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.DEBUG)
        import _orvia_testing as t

        async def main():
            stream = t.open_tcp_stream()
            t.publish_chunks([bytes([0, 7, 255]), b"", bytes(range(100))])
            for _ in range(3):
                await stream.__anext__()
        asyncio.run(main())
        print([r for r in records if r[0] == "orvia_sdk.python.py_tcp_client"])
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str([
        ("orvia_sdk.python.py_tcp_client", 10, "Received data: [0, 7, 255]"),
        ("orvia_sdk.python.py_tcp_client", 10, "Received data: []"),
        # Longer than the usual rendering's cut.
        ("orvia_sdk.python.py_tcp_client", 10, f"Received data: {list(range(100))}"),
    ])


def test_chunk_lines_are_limited_per_stream_and_counted_when_it_goes(testing_dir):
    # Twenty chunks read at once: a few lines a second, the rest counted, at the latest once the
    # stream is gone.
    code = textwrap.dedent(f"""
        import asyncio, gc, json, logging, sys
        sys.path.insert(0, {testing_dir!r})
        lines = []
        class Keep(logging.Handler):
            def emit(self, record):
                lines.append(record.getMessage())
        logging.getLogger("orvia_sdk.python.py_tcp_client").addHandler(Keep())
        logging.getLogger("orvia_sdk.python.py_tcp_client").setLevel(logging.DEBUG)
        import _orvia_testing as t

        async def main():
            stream = t.open_tcp_stream()
            t.publish_chunks([bytes([i]) for i in range(20)])
            for _ in range(20):
                await stream.__anext__()
            while_open = list(lines)
            del stream
            gc.collect()
            return while_open
        print(json.dumps([asyncio.run(main()), lines]))
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    while_open, lines = json.loads(result.stdout)
    shown = sum(line.startswith("Received data: ") for line in lines)
    summary = re.compile(r"Suppressed (\d+) similar lines within one second: Received data$")
    counted = [int(m.group(1)) for line in lines for m in [summary.match(line)] if m]
    assert shown + sum(counted) == 20
    assert shown < 20
    assert summary.match(lines[-1]) and len(lines) > len(while_open)
