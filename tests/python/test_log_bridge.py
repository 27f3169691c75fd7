"""The log bridge: one fresh interpreter per case, since the first record of a target fixes what
later records of that target can reach."""

import subprocess
import sys
import textwrap


def run(testing_dir, body):
    code = textwrap.dedent("""
        import logging, sys
        sys.path.insert(0, %r)
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append((record.name, record.levelno, record.getMessage(),
                                record.pathname, record.lineno))
        logging.getLogger().addHandler(Keep())
    """ % testing_dir) + textwrap.dedent(body)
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
