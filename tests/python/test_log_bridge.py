"""The log bridge: one fresh interpreter per case, since the first record of a target fixes what
later records of that target can reach."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest


TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def run(testing_dir, body):
    code = textwrap.dedent("""
        import logging, sys
        sys.path[:0] = [%r, %r]
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append((record.name, record.levelno, record.getMessage(),
                                record.pathname, record.lineno))
        logging.getLogger().addHandler(Keep())
    """ % (testing_dir, TESTS_DIR)) + textwrap.dedent(body)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_levels_logger_names_and_record_fields(testing_dir):
    out = run(testing_dir, """
        logging.getLogger().setLevel(1)
        import _orvia_testing as t
        records.clear()
        for level in range(5):
            t.emit_log(level, "orvia_sdk::proto::msg_parser", f"level {level}")
        print(records)
    """)
    assert out == str([("orvia_sdk.proto.msg_parser", 40, "level 0", None, 0),
                       ("orvia_sdk.proto.msg_parser", 30, "level 1", None, 0),
                       ("orvia_sdk.proto.msg_parser", 20, "level 2", None, 0),
                       ("orvia_sdk.proto.msg_parser", 10, "level 3", None, 0)])


def test_lowering_the_level_after_the_first_record_has_no_effect(testing_dir):
    out = run(testing_dir, """
        import _orvia_testing as t
        logger = logging.getLogger("orvia_sdk.data")
        logger.setLevel(30)
        t.emit_log(1, "orvia_sdk::data", "first")
        logger.setLevel(10)
        t.emit_log(2, "orvia_sdk::data", "info")
        t.emit_log(3, "orvia_sdk::data", "debug")
        t.emit_log(0, "orvia_sdk::data", "error")
        print([r[2] for r in records if r[0] == "orvia_sdk.data"])
    """)
    assert out == "['first', 'error']"


def test_raising_the_level_after_the_first_record_takes_effect(testing_dir):
    out = run(testing_dir, """
        import _orvia_testing as t
        logger = logging.getLogger("orvia_sdk.data")
        logger.setLevel(10)
        t.emit_log(3, "orvia_sdk::data", "debug 1")
        logger.setLevel(30)
        t.emit_log(2, "orvia_sdk::data", "info")
        t.emit_log(3, "orvia_sdk::data", "debug 2")
        t.emit_log(1, "orvia_sdk::data", "warn")
        print([r[2] for r in records if r[0] == "orvia_sdk.data"])
    """)
    assert out == "['debug 1', 'warn']"


def test_default_configuration_delivers_only_warnings_and_errors(testing_dir):
    out = run(testing_dir, """
        import _orvia_testing as t
        for level in range(5):
            t.emit_log(level, "orvia_sdk::edf", f"level {level}")
        logging.getLogger().setLevel(1)
        t.emit_log(2, "orvia_sdk::edf", "later info")
        print([r[1] for r in records])
    """)
    assert out == "[40, 30]"


def test_failing_logging_loses_the_record_but_not_the_caller(testing_dir):
    out = run(testing_dir, """
        logging.getLogger().setLevel(1)
        class Broken(logging.Handler):
            def emit(self, record):
                raise RuntimeError("handler failed")
            def handleError(self, record):
                raise
        import _orvia_testing as t
        logging.getLogger("orvia_sdk.broken").addHandler(Broken())
        t.emit_log(0, "orvia_sdk::broken", "lost")
        t.emit_log(0, "orvia_sdk::fine", "kept")
        print([r[2] for r in records if r[0].startswith("orvia_sdk.")][-1])
    """)
    assert out == "kept"


def test_record_written_while_an_exception_is_pending_keeps_the_exception(testing_dir):
    out = run(testing_dir, """
        import _orvia_testing as t
        try:
            t.log_while_error_pending("pending")
        except ValueError as e:
            print(repr(e), [r[2] for r in records])
    """)
    assert out == "ValueError('pending') ['pending']"


def test_frames_carrying_the_wifi_password_never_show_it(testing_dir):
    out = run(testing_dir, """
        logging.getLogger().setLevel(1)
        import _orvia_testing as t
        import device_frames as dev
        secret = "Q7#zW9!x"
        m = dev.messages()
        wifi = m["WiFiConfig"](wpa_config=m["WpaConfig"](ssid="lab", password=secret))
        payload = m["BleApp"](msg_id=4, wifi_config=wifi).SerializeToString()
        good = dev.frame(payload, dev.BLE, dev.APP)
        frames = {
            "good": good,
            "bad CRC": good[:-1] + bytes([good[-1] ^ 1]),
            "bad prefix": good[:1] + b"X" + good[2:],
            "truncated": good[:-4],
            "payload cut short": dev.frame(payload[:-3], dev.BLE, dev.APP),
        }
        after = dev.mcu_frame(dev.main_app(msg_id=7))
        for frame in frames.values():
            parser = t.MessageParser("dev", t.MsgType.Orvia)
            parser.receive_data(frame)
            parser = t.MessageParser("dev", t.MsgType.Orvia)
            for byte in frame + after:
                parser.receive_data(bytes([byte]))
        runs = [secret.encode()[i:i + 3] for i in range(len(secret) - 2)]
        shown = [r[2] for r in records if r[0].startswith("orvia_sdk.")]
        leaks = [line for line in shown for run in runs
                 if run.decode() in line
                 or ", ".join("%02X" % b for b in run) in line
                 or ", ".join("%02x" % b for b in run) in line
                 or ", ".join(str(b) for b in run) in line]
        print(len(shown) > 0, leaks)
    """)
    assert out == "True []"


def test_a_parser_fed_garbage_logs_a_few_lines_a_second_and_counts_the_rest(testing_dir):
    out = run(testing_dir, r"""
        import re, time
        logging.getLogger().setLevel(1)
        import _orvia_testing as t
        import device_frames as dev
        good = dev.mcu_frame(dev.main_app(msg_id=1))
        bad = good[:-1] + bytes([good[-1] ^ 1])
        parser = t.MessageParser("dev", t.MsgType.Orvia)
        total = 20000
        start = time.monotonic()
        for _ in range(total // 1000):
            parser.receive_data(bad * 1000)
        elapsed = time.monotonic() - start
        flood = len([r for r in records if r[0] == "orvia_sdk.proto.msg_parser"])

        summary = re.compile(r"Suppressed (\d+) similar lines within one second: "
                             r"CRC16 verification failed$")
        def accounted():
            shown = sum(r[2].startswith("CRC16 verification failed") for r in records)
            held = sum(int(m.group(1)) for r in records for m in [summary.match(r[2])] if m)
            return shown + held

        # The count of the last window comes with the first bytes after it is over.
        deadline = time.monotonic() + 30
        while accounted() < total and time.monotonic() < deadline:
            parser.receive_data(good)
            time.sleep(0.05)
        print(flood, elapsed, accounted())
    """)
    flood, elapsed, accounted = out.split()
    # Per started second: five failed frames of two lines each and one count.
    assert 0 < int(flood) <= 11 * (float(elapsed) + 2)
    assert int(accounted) == 20000


@pytest.mark.parametrize("ending", ["parser dropped", "connection ended", "device closed"])
def test_lines_held_back_are_counted_once_when_the_stream_stops(testing_dir, ending):
    # Twelve bad frames within a second: five shown (two lines each), the rest counted once the
    # parser that read them goes away or the device ends the connection, with no later line of
    # the kind to bring the count; a disconnect after the device closed repeats no count.
    out = run(testing_dir, r"""
        import asyncio, gc, json, re, time
        import _orvia_testing as t
        import device_frames as dev
        good = dev.mcu_frame(dev.main_app(msg_id=1))
        bad = good[:-1] + bytes([good[-1] ^ 1])
        summary = re.compile(r"Suppressed (\d+) similar lines within one second: "
                             r"CRC16 verification failed$")

        def accounted():
            shown = sum(r[2].startswith("CRC16 verification failed") for r in records)
            held = [int(m.group(1)) for r in records for m in [summary.match(r[2])] if m]
            return shown, held

        async def over_tcp():
            device_closes = %r == "device closed"
            async def serve(reader, writer):
                writer.write(bad * 12)
                await writer.drain()
                if device_closes:
                    writer.close()
                else:
                    await reader.read()
            server = await asyncio.start_server(serve, "127.0.0.1", 0)
            client = t.PyTcpClient("127.0.0.1", server.sockets[0].getsockname()[1])
            await client.start_data_stream(t.MessageParser("dev", t.MsgType.Orvia))
            while accounted()[0] < 5:
                await asyncio.sleep(0.01)
            if device_closes:
                # The count follows the close without a disconnect.
                for _ in range(3000):
                    if accounted()[1]:
                        break
                    await asyncio.sleep(0.01)
                closed = [r[2] for r in records if r[2] == "Connection closed by peer."
                          or summary.match(r[2])]
                assert closed[:1] == ["Connection closed by peer."] and len(closed) == 2, closed
            before = accounted()
            await client.disconnect_tcp()
            server.close()
            # The parsing task drops its parser once it has parsed what was read: after the
            # disconnect has returned.
            deadline = asyncio.get_running_loop().time() + 10
            while not accounted()[1] and asyncio.get_running_loop().time() < deadline:
                await asyncio.sleep(0.01)
            return before

        if %r == "parser dropped":
            parser = t.MessageParser("dev", t.MsgType.Orvia)
            parser.receive_data(bad * 12)
            before = accounted()
            del parser
            gc.collect()
        else:
            before = asyncio.run(over_tcp())
        # A disconnect does not wait for the parsing task, which drops its parser soon after.
        deadline = time.monotonic() + 30
        while not accounted()[1] and time.monotonic() < deadline:
            time.sleep(0.01)
        print(json.dumps([before, accounted()]))
    """ % (ending, ending))
    before, after = json.loads(out)
    assert before == [5, [7] if ending == "device closed" else []]
    shown, held = after
    assert shown == 5 and held == [7]


# Streams still running when the interpreter exits: each prints "EVENTS <kind>\t<n>" for the lines
# of a kind it brought, and leaves its stream (parser, recording, connection) alive.
# 100 messages of ten rows, row `short` of each a block one byte short.
WRONG_LENGTH_BLOCKS = """
        t.set_eeg_data_callback(lambda batch: None)
        t.set_cfg(10, 100, 250)
        parser = t.MessageParser("dev", t.MsgType.Orvia)
        rng = random.Random(1)
        for m in range(100):
            samples = [(10 * m + i, dev.random_block(rng)[:107 if i == {short} else 108], 0)
                       for i in range(10)]
            parser.receive_data(dev.mcu_frame(dev.eeg_message(samples)))
        events("Invalid EEG data length", 100)
    """

# A parser holds a count back when the process forks; the child does `child` and exits: the
# parent's count is the parent's to write, once, and the child's lines are its own.
FORKED_CHILD = """
        good = dev.mcu_frame(dev.main_app(msg_id=1))
        bad = good[:-1] + bytes([good[-1] ^ 1])
        parser = t.MessageParser("dev", t.MsgType.Orvia)
        parser.receive_data(bad * 20)
        child = os.fork()
        if child == 0:{child}
            sys.exit(0)
        assert os.waitpid(child, 0)[1] == 0
        events("CRC16 verification failed", 20)
    """

EXIT_CASES = {
    "a wrong-length block in each message's last row": WRONG_LENGTH_BLOCKS.format(short=9),
    "a wrong-length block inside each message": WRONG_LENGTH_BLOCKS.format(short=4),
    "a parser, with a child forked after its lines that exits": FORKED_CHILD.format(child=""),
    "a parser, with a child forked after its lines that brings lines of its own and drops it":
        FORKED_CHILD.format(child="""
            parser.receive_data(bad * 50)
            events("CRC16 verification failed", 50)
            del parser"""),
    "a parser, with a child forked after its lines whose own parser runs to its end":
        FORKED_CHILD.format(child="""
            own = t.MessageParser("dev", t.MsgType.Orvia)
            own.receive_data(bad * 50)
            events("CRC16 verification failed", 50)"""),
    "an EDF recording": """
        import tempfile
        t.set_cfg(10, 100, 250)
        t.set_eeg_sample_rate_hz(250)
        parser = t.MessageParser("dev-edf", t.MsgType.Orvia)
        parser.receive_data(dev.mcu_frame(dev.eeg_config_message(1, 0)))
        path = t.start_edf_recording(tempfile.mkdtemp(), "P1", "M", "01-JAN-1990", "Exit")
        rng = random.Random(2)
        stats = [i % 2 if i < 40 else 0 for i in range(750)]  # the status word toggles at first
        samples = [(100 + i, dev.random_block(rng), stats[i]) for i in range(750)]
        for first in range(0, 750, 10):
            parser.receive_data(dev.mcu_frame(dev.eeg_message(samples[first:first + 10])))
        # Two records written: the recording has seen every change.
        deadline = time.monotonic() + 30
        while os.path.getsize(path) < 8704 + 2 * (64 * 250 + 120) and time.monotonic() < deadline:
            time.sleep(0.01)
        events("EDF stat transition", sum(a != b for a, b in zip([0] + stats, stats)))
    """,
    "a TCP stream": """
        async def main():
            global stream
            stream = t.open_tcp_stream()
            t.publish_chunks([bytes([i % 256]) for i in range(3000)])
            for _ in range(3000):
                await stream.__anext__()
        asyncio.run(main())
        events("Received data", 3000)
    """,
    "three connections": """
        import socket, threading
        listener = socket.create_server(("127.0.0.1", 0))
        peers, go = [], threading.Event()
        def serve():
            for _ in range(3):
                peers.append(listener.accept()[0])
            go.wait()
            for _ in range(200):
                for peer in peers:
                    peer.sendall(bytes(30000))
        threading.Thread(target=serve, daemon=True).start()

        async def main():
            global clients, streams
            port = listener.getsockname()[1]
            clients = [t.PyTcpClient("127.0.0.1", port) for _ in range(3)]
            for client in clients:
                await client.start_data_stream(t.MessageParser("dev", t.MsgType.Orvia))
            streams = [t.tcp_client_stream(client) for client in clients]
            go.set()
            sizes = []
            async def drain(stream):
                got = 0
                while got < 200 * 30000:
                    chunk = await stream.__anext__()
                    got += len(chunk)
                    sizes.append(len(chunk))
            await asyncio.gather(*(drain(stream) for stream in streams))
            return sizes
        sizes = asyncio.run(main())
        events("Received data", len(sizes))
        events("tcp read N bytes", sum(size >= 20480 for size in sizes))
    """,
}

SHOWN = {"Invalid EEG data length": "Invalid EEG data length: ",
         "CRC16 verification failed": "CRC16 verification failed",
         "EDF stat transition": "EDF stat transition at ",
         "Received data": "Received data: ",
         "tcp read N bytes": "tcp read "}


@pytest.mark.parametrize("case", EXIT_CASES)
def test_what_streams_hold_back_is_written_when_the_interpreter_exits(testing_dir, case):
    # Every line is shown or counted, also where the stream still runs at exit: the handler
    # writes each record as it comes, up to the interpreter's last moment.
    code = textwrap.dedent("""
        import asyncio, logging, os, random, sys, time
        sys.path[:0] = [%r, %r]
        def say(line):
            # One write a line: the pieces of a print() from two threads can interleave.
            sys.stdout.write(line + "\\n")
            sys.stdout.flush()
        class Echo(logging.Handler):
            def emit(self, record):
                say(f"LINE\\t{os.getpid()}\\t" + record.getMessage()[:120].replace("\\n", " "))
        logging.getLogger("orvia_sdk").addHandler(Echo())
        logging.getLogger("orvia_sdk").setLevel(logging.DEBUG)
        import _orvia_testing as t
        import device_frames as dev
        def events(kind, n):
            say(f"EVENTS\\t{os.getpid()}\\t{kind}\\t{n}")
    """ % (testing_dir, TESTS_DIR)) + textwrap.dedent(EXIT_CASES[case])
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr[-4000:]
    out = result.stdout.splitlines()
    # Each process's lines against its own events (a forked child's are its own).
    events = [l.split("\t") for l in out if l.startswith("EVENTS\t")]
    expected = {(pid, kind): int(n) for _, pid, kind, n in events}
    assert expected
    written = {}
    for _, pid, line in (l.split("\t", 2) for l in out if l.startswith("LINE\t")):
        for kind in {kind for _, kind in expected}:
            summary = re.match(r"Suppressed (\d+) similar lines within one second: %s$" % kind, line)
            n = int(summary.group(1)) if summary else int(line.startswith(SHOWN[kind]))
            if n:
                written[pid, kind] = written.get((pid, kind), 0) + n
    assert written == expected
