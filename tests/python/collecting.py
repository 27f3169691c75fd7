"""Small helpers that tests share to collect what callables receive and to wait for it."""

import asyncio
import contextlib
import logging
import threading
import time


class Collector:
    """A callable that keeps what it is called with (one argument as is, several as a tuple)."""

    def __init__(self):
        self.items = []
        self.lock = threading.Lock()

    def __call__(self, *args):
        with self.lock:
            self.items.append(args[0] if len(args) == 1 else args)

    def snapshot(self):
        with self.lock:
            return list(self.items)


async def until(predicate, timeout=30.0):
    """Waits until `predicate()` holds; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        await asyncio.sleep(0.005)


@contextlib.contextmanager
def log_records(*targets):
    """Collects every record logged under the given logger names, from DEBUG up."""
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    handler = Keep()
    for name in targets:
        logging.getLogger(name).setLevel(logging.DEBUG)
        logging.getLogger(name).addHandler(handler)
    try:
        yield records
    finally:
        for name in targets:
            logging.getLogger(name).removeHandler(handler)
