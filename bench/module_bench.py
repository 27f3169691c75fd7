"""Costs of the module core, measured by hand (never asserted in tests):
import time of the module, one log record handed to Python, one record dropped by the cached
level, and one delivery of each user callable from a worker thread. The records and callables
come from threads started as the module starts its own, so each call of a callable and each
record handed to the handlers includes setting the application's signal mask and putting the
thread's back (three system calls).

    ORVIA_TESTING_DIR=build/py/testing python bench/module_bench.py
"""

import logging
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.environ.get("ORVIA_TESTING_DIR", "build/py/testing"))


def import_time(runs=15):
    code = ("import time; t = time.perf_counter(); import orvia_sdk; "
            "print(time.perf_counter() - t)")
    samples = [float(subprocess.check_output([sys.executable, "-c", code]))
               for _ in range(runs)]
    return statistics.median(samples)


def per_item(func, count):
    start = time.perf_counter()
    func(count)
    return (time.perf_counter() - start) / count


def main():
    print(f"import orvia_sdk (median of 15 fresh interpreters): {import_time() * 1e3:.2f} ms")

    import _orvia_testing as t

    class Count(logging.Handler):
        count = 0

        def emit(self, record):
            Count.count += 1

    logging.getLogger("bench.passed").addHandler(Count())
    logging.getLogger("bench.passed").setLevel(logging.DEBUG)
    logging.getLogger("bench.dropped").setLevel(logging.WARNING)
    logging.getLogger("bench.dropped").addHandler(logging.NullHandler())
    logging.getLogger("bench.passed").propagate = False

    n = 20000
    cost = per_item(lambda c: t.emit_log(2, "bench::passed", "a record", c), n)
    print(f"log record handed to Python logging:      {cost * 1e6:8.2f} us")
    t.emit_log(1, "bench::dropped", "first record caches the level")
    cost = per_item(lambda c: t.emit_log(3, "bench::dropped", "dropped", c), 10 * n)
    print(f"log record dropped by the cached level:   {cost * 1e9:8.1f} ns")
    cost = per_item(lambda c: t.emit_log(4, "bench::passed", "trace", c), 10 * n)
    print(f"trace record (never formatted):           {cost * 1e9:8.1f} ns")

    batch = ([1] * 250, [0.5] * 250, [[1.0] * 32 for _ in range(250)], [0] * 250)
    t.set_eeg_data_callback(lambda d: None)
    cost = per_item(lambda c: t.fire_eeg(*batch, c, 1), 400)
    print(f"EEG batch (250 rows x 32) to the callable: {cost * 1e6:8.2f} us")
    t.set_imu_data_callback(lambda rows: None)
    cost = per_item(lambda c: t.fire_imu([[1.0] * 9] * 10, c, 1), n)
    print(f"IMU rows (10 x 9) to the callable:         {cost * 1e6:8.2f} us")
    t.set_msg_resp_callback(lambda device, text: None)
    cost = per_item(lambda c: t.fire_message("AA:BB:CC:DD:EE:FF", '{"msgId":1}', c, 1), n)
    print(f"message response to the callable:          {cost * 1e6:8.2f} us")
    t.set_eeg_data_callback(None)
    cost = per_item(lambda c: t.fire_eeg(*batch, c, 1), 10 * n)
    print(f"EEG batch with no callable set:            {cost * 1e9:8.1f} ns")


if __name__ == "__main__":
    main()
