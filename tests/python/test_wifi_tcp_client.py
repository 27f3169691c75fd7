"""PyTcpClient against the simulated headset and plain asyncio servers on 127.0.0.1 and [::1]:
construction, sends, the parsing task, the read loop's endings, disconnects and shut-down.
Log lines are checked in fresh interpreters, since a target's first record fixes its level."""

import asyncio
import json
import logging
import os
import random
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import simulated_headset as sim
from collecting import Collector, until

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")
TARGET = "orvia_sdk.utils.tcp_client"
SETTERS = ("set_eeg_data_callback", "set_imu_data_callback", "set_imp_data_callback", "set_msg_resp_callback")


def run(coro, limit=60):
    return asyncio.run(asyncio.wait_for(coro, limit))


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


HOSTS = ["127.0.0.1", pytest.param("::1", marks=pytest.mark.skipif(not has_ipv6_loopback(), reason="no ::1"))]


@pytest.fixture()
def mod(testing):
    for setter in SETTERS:
        getattr(testing, setter)(None)
    testing.reset_data_paths()
    yield testing
    for setter in SETTERS:
        getattr(testing, setter)(None)
    testing.reset_data_paths()
    testing.set_tcp_read_timeout(5.0)
    testing.set_mcu_dfu_in_progress(False)


class Warnings(logging.Handler):
    """Collects the client's warnings (they reach Python whatever the debug settings are)."""

    def __enter__(self):
        self.messages = []
        logging.getLogger(TARGET).addHandler(self)
        return self

    def __exit__(self, *exc):
        logging.getLogger(TARGET).removeHandler(self)

    def emit(self, record):
        self.messages.append(record.getMessage())


def app_frame(**fields):
    return sim.build_frame(sim.messages()["AppMain"](**fields).SerializeToString(), sim.APP, sim.MCU)


def mcu_frame(**fields):
    return sim.build_frame(sim.messages()["MainApp"](**fields).SerializeToString())


class PlainServer:
    """A bare asyncio TCP server: records what it receives, writes what the test tells it to."""

    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.received = bytearray()
        self.writers = []
        self.accepted = 0
        self.read = True

    async def __aenter__(self):
        self.server = await asyncio.start_server(self._on_client, self.host, 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self.server.close()
        for w in self.writers:
            w.close()
        await self.server.wait_closed()

    async def _on_client(self, reader, writer):
        self.accepted += 1
        self.writers.append(writer)
        while True:
            while not self.read:
                await asyncio.sleep(0.01)
            data = await reader.read(1 << 20)
            if not data:
                return
            self.received += data

    async def write(self, data):
        writer = self.writers[-1]
        writer.write(data)
        await writer.drain()


def run_script(body, timeout=60):
    """Runs `body` in a fresh interpreter with the test-only module and the headset importable
    and every record of the module collected into `records` (name, level, message)."""
    code = textwrap.dedent(f"""
        import asyncio, logging, sys, threading, time
        sys.path[:0] = [{os.environ.get("ORVIA_TESTING_DIR", "")!r}, {TOOLS!r}]
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append((record.name, record.levelname, record.getMessage()))
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.DEBUG)
        logging.getLogger("asyncio").setLevel(logging.WARNING)
        import _orvia_testing as t
        import simulated_headset as sim
        def lines(level=None):
            return [m for n, l, m in records if n == {TARGET!r} and (level is None or l == level)]
    """) + textwrap.dedent(body)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, result.stderr[-4000:]
    return result.stdout


# ---- construction and arguments ---------------------------------------------------------------


def test_constructor_takes_only_ip_literals_and_16_bit_ports(mod):
    for addr, port in [("127.0.0.1", 0), ("::1", 65535), ("10.1.2.3", 80), ("fe80::1", 1), ("::ffff:1.2.3.4", 5)]:
        assert type(mod.PyTcpClient(addr, port)) is mod.PyTcpClient
    for addr in ["localhost", "127.0.0.1:80", "[::1]", "fe80::1%lo", " 127.0.0.1", "", "1.2.3", "host.local"]:
        with pytest.raises(ValueError, match="^argument 'addr': .* is not an IP address"):
            mod.PyTcpClient(addr, 80)
    for port in [65536, -1, 2**64]:
        with pytest.raises(OverflowError, match="port"):
            mod.PyTcpClient("127.0.0.1", port)
    with pytest.raises(TypeError, match="port"):
        mod.PyTcpClient("127.0.0.1", "80")
    with pytest.raises(TypeError, match="addr"):
        mod.PyTcpClient(b"127.0.0.1", 80)
    assert mod.PyTcpClient(port=1, addr="::1") is not None


def test_class_shape_signatures_and_docstrings(mod):
    cls = mod.PyTcpClient
    assert cls.__module__ == "orvia_sdk._orvia_sdk"
    assert cls.__text_signature__ == "(addr, port)"
    assert [n for n in cls.__dict__ if not n.startswith("__")] == [
        "start_data_stream", "send_command", "disconnect_tcp", "disconnect_tcp_blocking"]
    assert cls.start_data_stream.__text_signature__ == "($self, py_parser)"
    assert cls.send_command.__text_signature__ == "($self, msg_id, data)"
    assert cls.disconnect_tcp.__doc__ == (
        "Disconnect TCP connection and abort background read/parse tasks.\n\n"
        "This is important for graceful shutdown to avoid native crashes during\n"
        "interpreter teardown when background callbacks might still run.")
    assert cls.disconnect_tcp_blocking.__doc__ == (
        "Blocking disconnect. Does NOT require a running Python asyncio event loop.\n\n"
        'Use this in Qt shutdown paths where "no running event loop" can occur,\n'
        "to ensure background tasks are aborted before interpreter teardown.")
    assert not cls.start_data_stream.__doc__ and not cls.send_command.__doc__


def test_send_before_connect_and_argument_errors(mod):
    async def main():
        client = mod.PyTcpClient("127.0.0.1", 9)
        with pytest.raises(RuntimeError, match="^Failed to send command to TCP server: No active connection$"):
            await client.send_command(1, b"\x01")
        with pytest.raises(TypeError, match="data"):
            client.send_command(1, "text")
        with pytest.raises(OverflowError, match="msg_id"):
            client.send_command(2**32, b"")
        with pytest.raises(OverflowError, match="data"):
            client.send_command(1, [1, 2, 300])
        with pytest.raises(TypeError, match="py_parser"):
            client.start_data_stream(b"not a parser")
        assert await client.disconnect_tcp() == ()

    run(main())
    with pytest.raises(RuntimeError):
        mod.PyTcpClient("127.0.0.1", 9).send_command(1, b"")  # no running loop


# ---- sending -----------------------------------------------------------------------------------


@pytest.mark.parametrize("host", HOSTS)
def test_sends_reach_the_server_byte_for_byte(mod, host):
    async def main():
        async with PlainServer(host) as server:
            client = mod.PyTcpClient(host, server.port)
            assert await client.start_data_stream(mod.MessageParser("d", mod.MsgType.Orvia)) == ()
            big = random.Random(1).randbytes(300_000)
            data = bytearray(b"xyz")
            sent = [
                (await client.send_command(7, [1, 2, 3]), b"\x01\x02\x03"),
                (await client.send_command(8, b""), b""),
                (await client.send_command(2**32 - 1, big), big),
            ]
            pending = client.send_command(9, data)
            data[:] = b"abc"  # the bytes were copied at the call
            sent.append((await pending, b"xyz"))
            assert [ret for ret, _ in sent] == [7, 8, 2**32 - 1, 9]
            expected = b"".join(b for _, b in sent)
            await until(lambda: len(server.received) >= len(expected))
            await asyncio.sleep(0.05)
            assert bytes(server.received) == expected
            await client.disconnect_tcp()

    run(main())


# ---- receiving -----------------------------------------------------------------------------------


def device_stream(rng, answers=40, eeg_messages=60):
    """MainApp frames: answers interleaved with EEG messages of ten samples each."""
    m = sim.messages()
    out = []
    counter = 0
    for i in range(max(answers, eeg_messages)):
        if i < answers:
            out.append(mcu_frame(msg_id=i + 1, hw_info=m["HardwareInfo"](bat_level=i)))
        if i < eeg_messages:
            data = m["EegData"]()
            for k in range(10):
                block = bytes(rng.randrange(256) for _ in range(108))
                getattr(data, f"sample_{k + 1}").CopyFrom(m["EegSample"](timestamp=counter, data=block, stat=k))
                counter += 1
            out.append(mcu_frame(eeg=m["EegAcqResponse"](data=data)))
    return b"".join(out)


def test_random_chunkings_reach_the_consumers_as_receive_data_does(mod):
    rng = random.Random(5)
    stream = device_stream(rng)
    mod.set_cfg(50, 100, 250)

    def collect(feed):
        answers, eeg = Collector(), Collector()
        mod.set_msg_resp_callback(answers)
        mod.set_eeg_data_callback(eeg)
        feed(lambda: len(answers.snapshot()) >= 40 and len(eeg.snapshot()) >= 12)
        time.sleep(0.1)
        mod.reset_data_paths()
        mod.set_cfg(50, 100, 250)
        return [t for _, t in answers.snapshot()], [(b["sequence_numbers"], b["channels"]) for b in eeg.snapshot()]

    def by_receive_data(done):
        parser = mod.MessageParser("dev", mod.MsgType.Orvia)
        parser.receive_data(stream)
        deadline = time.monotonic() + 10
        while not done() and time.monotonic() < deadline:
            time.sleep(0.01)

    def over_tcp(done):
        async def main():
            async with PlainServer() as server:
                client = mod.PyTcpClient("127.0.0.1", server.port)
                await client.start_data_stream(mod.MessageParser("dev", mod.MsgType.Orvia))
                await until(lambda: server.writers)
                at = 0
                while at < len(stream):
                    size = rng.randint(1, 700)
                    await server.write(stream[at : at + size])
                    at += size
                    if rng.random() < 0.2:
                        await asyncio.sleep(0.001)
                await until(done)
                await client.disconnect_tcp()

        run(main())

    reference = collect(by_receive_data)
    assert len(reference[0]) == 40 and len(reference[1]) == 12
    assert collect(over_tcp) == reference


def test_parser_copy_starts_with_the_objects_buffered_bytes(mod):
    async def main():
        answers = Collector()
        mod.set_msg_resp_callback(answers)
        frame = mcu_frame(msg_id=77)
        parser = mod.MessageParser("dev", mod.MsgType.Orvia)
        parser.receive_data(frame[:9])
        async with PlainServer() as server:
            client = mod.PyTcpClient("127.0.0.1", server.port)
            await client.start_data_stream(parser)
            await until(lambda: server.writers)
            await server.write(frame[9:])
            await until(lambda: len(answers.snapshot()) == 1)
            # The object itself still holds its nine bytes: the rest completes the frame there too.
            parser.receive_data(frame[9:])
            await until(lambda: len(answers.snapshot()) == 2)
            assert [json.loads(t)["Mcu2App"]["msgId"] for _, t in answers.snapshot()] == [77, 77]
            await client.disconnect_tcp()

    run(main())


def test_a_stream_of_the_client_yields_its_chunks(mod):
    async def main():
        async with PlainServer() as server:
            client = mod.PyTcpClient("127.0.0.1", server.port)
            stream = mod.tcp_client_stream(client)
            await client.start_data_stream(mod.MessageParser("dev", mod.MsgType.Orvia))
            await until(lambda: server.writers)
            await server.write(b"hello")
            got = b""
            async for chunk in stream:
                got += chunk
                if len(got) >= 5:
                    break
            assert got == b"hello"
            await client.disconnect_tcp()

    run(main())


# ---- the read loop's endings -----------------------------------------------------------------


def test_peer_close_ends_the_loop_and_the_next_start_opens_a_new_connection(mod):
    async def main():
        answers = Collector()
        mod.set_msg_resp_callback(answers)
        async with sim.SimulatedHeadset() as headset:
            client = mod.PyTcpClient("127.0.0.1", headset.port)
            await client.start_data_stream(mod.MessageParser("dev", mod.MsgType.Orvia))
            await headset.wait_until(lambda: headset.accepted == 1 and headset.connections)
            with Warnings() as warnings:
                headset.close_connections()
                await until(lambda: "Connection closed by peer." in warnings.messages)
            # The ended connection does not count as connected: a new one is opened.
            await client.start_data_stream(mod.MessageParser("dev", mod.MsgType.Orvia))
            await headset.wait_until(lambda: headset.accepted == 2)
            await client.send_command(5, app_frame(msg_id=5, hw_info_req=sim.messages()["BoolValue"](value=True)))
            await until(lambda: answers.snapshot())
            await client.disconnect_tcp()

    run(main())


@pytest.mark.parametrize("dfu", [False, True])
def test_silence_ends_the_loop_unless_an_mcu_update_runs(mod, dfu):
    async def main():
        answers = Collector()
        mod.set_msg_resp_callback(answers)
        mod.set_tcp_read_timeout(0.2)
        mod.set_mcu_dfu_in_progress(dfu)
        async with sim.SimulatedHeadset() as headset:
            client = mod.PyTcpClient("127.0.0.1", headset.port)
            with Warnings() as warnings:
                await client.start_data_stream(mod.MessageParser("dev", mod.MsgType.Orvia))
                await headset.wait_until(lambda: headset.connections)
                await asyncio.sleep(0.7)  # three time-outs and more
                if not dfu:
                    await until(lambda: "TCP read timeout occurred" in warnings.messages)
            assert warnings.messages == ([] if dfu else ["TCP read timeout occurred"])
            await headset.send_message(sim.messages()["MainApp"](msg_id=3))
            if dfu:
                await until(lambda: len(answers.snapshot()) == 1)
            else:
                await asyncio.sleep(0.3)
                assert answers.snapshot() == []
                # Stale: the next start reconnects and data flows again.
                await client.start_data_stream(mod.MessageParser("dev", mod.MsgType.Orvia))
                await headset.wait_until(lambda: headset.accepted == 2)
                await headset.send_message(sim.messages()["MainApp"](msg_id=4))
                await until(lambda: answers.snapshot())
            await client.disconnect_tcp()

    run(main())


def test_real_five_second_silence_ends_the_read_loop():
    out = run_script("""
        async def main():
            async with sim.SimulatedHeadset() as headset:
                client = t.PyTcpClient("127.0.0.1", headset.port)
                start = time.monotonic()
                await client.start_data_stream(t.MessageParser("d", t.MsgType.Orvia))
                while "TCP read timeout occurred" not in lines("WARNING"):
                    await asyncio.sleep(0.05)
                    assert time.monotonic() - start < 20
                print(round(time.monotonic() - start, 1))
                assert "Connection already exists." not in lines()
                await client.disconnect_tcp()
        asyncio.run(main())
    """)
    assert 5.0 <= float(out) < 15


def test_log_lines_of_connect_restart_refused_and_disconnect():
    out = run_script("""
        import json
        out = {}
        async def main():
            async with sim.SimulatedHeadset() as headset:
                port = headset.port
                for host in ("127.0.0.1", "::1"):
                    if host == "::1" and not headset.ipv6:
                        continue
                    records.clear()
                    client = t.PyTcpClient(host, port)
                    await client.start_data_stream(t.MessageParser("d", t.MsgType.Orvia))
                    await client.start_data_stream(t.MessageParser("d", t.MsgType.Orvia))
                    await client.disconnect_tcp()
                    out[host] = [r[1:] for r in records if r[0] == "orvia_sdk.utils.tcp_client"]
                    out["port"] = port
            records.clear()
            never = t.PyTcpClient("127.0.0.1", 9)
            await never.disconnect_tcp()
            out["never"] = lines()
            s = __import__("socket").socket(); s.bind(("127.0.0.1", 0)); closed = s.getsockname()[1]; s.close()
            refused = t.PyTcpClient("127.0.0.1", closed)
            try:
                await refused.start_data_stream(t.MessageParser("d", t.MsgType.Orvia))
            except RuntimeError as e:
                out["refused"] = str(e)
            records.clear()
            await refused.disconnect_tcp()
            out["after_refused"] = lines("DEBUG")
        asyncio.run(main())
        print(json.dumps(out))
    """)
    out = json.loads(out)
    port = out["port"]
    v4 = out["127.0.0.1"]
    assert ["DEBUG", "tcp data stream subscribe"] in v4
    assert v4.index(["INFO", f"Connecting to 127.0.0.1:{port}"]) < v4.index(["DEBUG", "Connection established"]) \
        < v4.index(["DEBUG", "tcp enable_listening"]) < v4.index(["INFO", f"Connected to 127.0.0.1:{port}"])
    assert v4.count(["DEBUG", "tcp start_listen done"]) == 2
    assert v4.count(["DEBUG", "Aborted old parsing task in start_listen"]) == 1
    assert v4.count(["WARNING", "Connection already exists."]) == 1
    assert v4[-6:] == [
        ["INFO", f"Disconnecting from 127.0.0.1:{port}"],
        ["DEBUG", "Reading task aborted"],
        ["DEBUG", "Parsing task aborted"],
        ["INFO", f"Stopping TCP stream for 127.0.0.1:{port}"],
        ["DEBUG", "Reader closed"],
        ["INFO", f"TCP stream stopped for 127.0.0.1:{port}"],
    ]
    if "::1" in out:
        v6 = out["::1"]
        assert ["INFO", f"Connecting to ::1:{port}"] in v6
        assert ["INFO", f"Connected to [::1]:{port}"] in v6
    assert out["never"] == ["Disconnecting from 127.0.0.1:9", "Stopping TCP stream for 127.0.0.1:9",
                            "TCP stream stopped for 127.0.0.1:9"]
    assert out["refused"] == "Failed to connect to TCP server: Connection refused"
    assert out["after_refused"] == ["Parsing task aborted"]


# ---- faults that must stay fixed -------------------------------------------------------------


def test_records_of_many_refused_connects_wait_for_the_interpreter_lock_without_a_thread_each():
    """Every refused connect logs from the run time's worker while the loop's thread holds the
    lock: one waiting thread is lent out, the others wait with their role."""
    out = run_script("""
        import json, os
        threads = lambda: len(os.listdir("/proc/self/task"))
        peak, stop = [0], threading.Event()
        def watch():
            while not stop.is_set():
                peak[0] = max(peak[0], threads())
                time.sleep(0.001)
        s = __import__("socket").socket(); s.bind(("127.0.0.1", 0)); closed = s.getsockname()[1]; s.close()
        async def main():
            clients = [t.PyTcpClient("127.0.0.1", closed) for _ in range(200)]
            await asyncio.gather(*(c.disconnect_tcp() for c in clients))  # the run times are up
            before = threads()
            threading.Thread(target=watch, daemon=True).start()
            records.clear()
            futures = [c.start_data_stream(t.MessageParser("d", t.MsgType.Orvia)) for c in clients]
            busy = time.monotonic() + 0.2
            while time.monotonic() < busy:  # the loop's thread holds the lock meanwhile
                pass
            outcomes = await asyncio.gather(*futures, return_exceptions=True)
            stop.set()
            return before, sum(isinstance(o, RuntimeError) for o in outcomes)
        before, refused = asyncio.run(main())
        print(json.dumps({"extra": peak[0] - before, "refused": refused, "records": len(lines())}))
    """)
    got = json.loads(out)
    assert got["refused"] == 200 and got["records"] >= 200
    assert got["extra"] <= 8


def test_a_cancelled_send_that_started_writing_still_writes_the_whole_frame(mod):
    async def main():
        async with PlainServer() as server:
            server.read = False
            client = mod.PyTcpClient("127.0.0.1", server.port)
            await client.start_data_stream(mod.MessageParser("d", mod.MsgType.Orvia))
            big = random.Random(3).randbytes(16 << 20)  # far more than the socket buffers hold
            pending = client.send_command(1, big)
            await asyncio.sleep(0.3)  # the write has started and is stuck on a full socket
            pending.cancel()
            with pytest.raises(asyncio.CancelledError):
                await pending
            after = client.send_command(2, b"tail")
            server.read = True
            assert await asyncio.wait_for(after, 30) == 2
            await until(lambda: len(server.received) >= len(big) + 4, 30)
            assert bytes(server.received) == big + b"tail"
            await client.disconnect_tcp()

    run(main())


def test_disconnect_blocking_releases_the_interpreter_while_the_client_is_held():
    # A task holds the client and logs through Python meanwhile: the blocking disconnect waits
    # for the client without holding the interpreter lock, so both finish.
    out = run_script("""
        async def main():
            async with sim.SimulatedHeadset() as headset:
                client = t.PyTcpClient("127.0.0.1", headset.port)
                await client.start_data_stream(t.MessageParser("d", t.MsgType.Orvia))
                hold = t.hold_tcp_client(client, 0.5)
                await asyncio.sleep(0.1)
                start = time.monotonic()
                assert client.disconnect_tcp_blocking() is None
                waited = time.monotonic() - start
                await hold
                assert waited >= 0.3, waited
                held = [m for n, l, m in records if n == "orvia_sdk.testing"]
                assert len(held) >= 5
                # From a plain thread, with and without a connection.
                await client.start_data_stream(t.MessageParser("d", t.MsgType.Orvia))
                results = []
                thread = threading.Thread(target=lambda: results.append(client.disconnect_tcp_blocking()))
                thread.start()
                while thread.is_alive():
                    await asyncio.sleep(0.01)
                assert results == [None]
                await headset.wait_until(lambda: not headset.connections)

            # A read loop that logs every read while the event loop's thread waits in the
            # blocking disconnect.
            writers = []
            server = await asyncio.start_server(lambda r, w: writers.append(w), "127.0.0.1", 0)
            client = t.PyTcpClient("127.0.0.1", server.sockets[0].getsockname()[1])
            await client.start_data_stream(t.MessageParser("d", t.MsgType.Orvia))
            while not writers:
                await asyncio.sleep(0.01)
            writers[0].write(bytes(8 << 20))
            await asyncio.sleep(0.05)
            client.disconnect_tcp_blocking()
            assert any(m.startswith("tcp read ") for m in lines("WARNING"))
            writers[0].close()
            server.close()
            print("ok")
        asyncio.run(main())
    """, timeout=60)
    assert out.strip() == "ok"


def test_interpreter_exit_with_a_connected_streaming_client():
    out = run_script("""
        import os
        async def main():
            headset = await sim.SimulatedHeadset().start()
            t.set_eeg_data_callback(lambda batch: None)
            t.set_cfg(10, 100, 250)
            client = t.PyTcpClient("127.0.0.1", headset.port)
            await client.start_data_stream(t.MessageParser("d", t.MsgType.Orvia))
            m = sim.messages()
            frame = sim.build_frame(m["AppMain"](msg_id=1, eeg=m["EegAcqRequest"](
                config=m["EegConfig"](freq=4, gain=4, source=1), enable=m["BoolValue"](value=True), mode=1
            )).SerializeToString(), sim.APP, sim.MCU)
            await client.send_command(1, frame)
            await asyncio.sleep(0.5)
            print("leaving")
        asyncio.run(main())
    """)
    assert out.strip() == "leaving"


# ---- no deadlock, no leak ------------------------------------------------------------------------


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_connect_disconnect_loops_leave_no_socket_behind(mod):
    async def main():
        async with sim.SimulatedHeadset() as headset:
            client = mod.PyTcpClient("127.0.0.1", headset.port)
            await client.start_data_stream(mod.MessageParser("d", mod.MsgType.Orvia))
            await client.disconnect_tcp()
            await headset.wait_until(lambda: not headset.connections)
            before = open_fds()
            for i in range(40):
                await client.start_data_stream(mod.MessageParser("d", mod.MsgType.Orvia))
                if i % 2:
                    await client.send_command(i, b"")
                await client.disconnect_tcp()
            await headset.wait_until(lambda: headset.accepted == 41 and not headset.connections)
            assert open_fds() <= before

    run(main())


def test_disconnect_while_streaming_at_2000_hz(mod):
    async def main():
        m = sim.messages()
        eeg = Collector()
        mod.set_eeg_data_callback(eeg)
        mod.set_cfg(100, 100, 250)
        async with sim.SimulatedHeadset() as headset:
            for round_ in range(3):
                client = mod.PyTcpClient("127.0.0.1", headset.port)
                await client.start_data_stream(mod.MessageParser("d", mod.MsgType.Orvia))
                await client.send_command(1, app_frame(msg_id=1, eeg=m["EegAcqRequest"](
                    config=m["EegConfig"](freq=4, gain=4, source=1), enable=m["BoolValue"](value=True), mode=1)))
                before = len(eeg.snapshot())
                await until(lambda: len(eeg.snapshot()) >= before + 5)
                if round_ == 2:
                    await asyncio.to_thread(client.disconnect_tcp_blocking)
                else:
                    await client.disconnect_tcp()
                await headset.wait_until(lambda: not headset.connections)

    run(main())


def test_the_impedance_callable_may_disconnect_the_client_whose_bytes_it_is_called_for(mod):
    """The callable runs on the task that parses the client's bytes; its blocking disconnect
    returns, and the client connects and measures again."""
    m = sim.messages()
    lead_off = app_frame(msg_id=1, eeg=m["EegAcqRequest"](
        enable=m["BoolValue"](value=True), mode=2,
        lead_off=m["EegLeadOffConfig"](chip=1, ac_freq=3, current=1, gain=1)))

    async def main():
        outcome, again = [], Collector()

        def disconnecting(chip, values):
            if not outcome:
                outcome.append(client.disconnect_tcp_blocking())
            else:
                again(chip)

        mod.set_imp_data_callback(disconnecting)
        mod.set_cfg(250, 100, 10)
        mod.begin_leadoff_check(False, 3, 1)
        async with sim.SimulatedHeadset() as headset:
            client = mod.PyTcpClient("127.0.0.1", headset.port)
            await client.start_data_stream(mod.MessageParser("d", mod.MsgType.Orvia))
            await client.send_command(1, lead_off)
            await until(lambda: outcome)
            assert outcome == [None]
            await headset.wait_until(lambda: not headset.connections, timeout=30)
            await client.start_data_stream(mod.MessageParser("d", mod.MsgType.Orvia))
            await client.send_command(1, lead_off)
            await until(lambda: again.snapshot())
            await client.disconnect_tcp()

    run(main())


def test_an_impedance_callable_that_waits_holds_up_only_its_own_connection(mod):
    """The callable runs on the task that parses its client's bytes; while it waits, another
    client's bytes are still read and parsed, and their answers delivered."""
    m = sim.messages()
    lead_off = app_frame(msg_id=1, eeg=m["EegAcqRequest"](
        enable=m["BoolValue"](value=True), mode=2,
        lead_off=m["EegLeadOffConfig"](chip=1, ac_freq=3, current=1, gain=1)))

    async def main():
        release, held, answers = threading.Event(), [], Collector()

        def waiting(chip, values):
            if not held:
                held.append(chip)
                release.wait(60)

        mod.set_imp_data_callback(waiting)
        mod.set_msg_resp_callback(answers)
        mod.set_cfg(250, 100, 10)
        mod.begin_leadoff_check(False, 3, 1)
        async with sim.SimulatedHeadset() as one, sim.SimulatedHeadset() as other:
            measured = mod.PyTcpClient("127.0.0.1", one.port)
            asked = mod.PyTcpClient("127.0.0.1", other.port)
            await measured.start_data_stream(mod.MessageParser("measured", mod.MsgType.Orvia))
            await asked.start_data_stream(mod.MessageParser("asked", mod.MsgType.Orvia))
            await measured.send_command(1, lead_off)
            await until(lambda: held)
            try:
                await asked.send_command(7, app_frame(msg_id=7, hw_info_req=m["BoolValue"](value=True)))
                await until(lambda: any(device == "asked" for device, _ in answers.snapshot()))
            finally:
                release.set()
            await measured.disconnect_tcp()
            await asked.disconnect_tcp()

    run(main())


def test_odd_cuts_garbage_and_dropped_bytes_from_the_headset(mod):
    async def main():
        m = sim.messages()
        answers = Collector()
        mod.set_msg_resp_callback(answers)
        query = dict(hw_info_req=m["BoolValue"](value=True))

        # The callable is the process's: a message an earlier test's connection parsed may still
        # be on its way to it. Only this connection's answers count.
        def ids():
            return [json.loads(t)["Mcu2App"].get("msgId") for device, t in answers.snapshot() if device == "cuts"]

        async with sim.SimulatedHeadset() as headset:
            client = mod.PyTcpClient("127.0.0.1", headset.port)
            await client.start_data_stream(mod.MessageParser("cuts", mod.MsgType.Orvia))
            headset.cut_frames = True
            for i in range(1, 6):
                await headset.send_garbage(30)
                await client.send_command(i, app_frame(msg_id=i, **query))
            await until(lambda: len(ids()) == 5)
            headset.cut_frames = False
            headset.drop_bytes(4)  # the next answer loses its start and is skipped
            for i in (6, 7):
                await client.send_command(i, app_frame(msg_id=i, **query))
            await until(lambda: len(ids()) == 6)
            await asyncio.sleep(0.2)
            assert ids() == [1, 2, 3, 4, 5, 7]
            await client.disconnect_tcp()

    run(main())
