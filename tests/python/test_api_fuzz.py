"""Every public function and class, called with bad values: no crash, no hang, and only ordinary
exceptions (or the panic exception where a refusal is designed to raise it).

Each family (one function, or one class with its methods and attributes) runs in its own
process (api_fuzz_driver.py), a few at once, each under a time-out.
"""
import concurrent.futures
import json
import os
import subprocess
import sys

import orvia_sdk as sdk

DRIVER = os.path.join(os.path.dirname(__file__), "api_fuzz_driver.py")
FAMILY_TIMEOUT = 120


def fuzz_family(name, cwd):
    try:
        result = subprocess.run([sys.executable, DRIVER, name], capture_output=True, text=True,
                                timeout=FAMILY_TIMEOUT, cwd=cwd)
    except subprocess.TimeoutExpired:
        return name, [f"no answer within {FAMILY_TIMEOUT} s"]
    lines = result.stdout.strip().splitlines()
    if result.returncode != 0 or not lines or not lines[-1].startswith("{"):
        return name, [f"exit code {result.returncode}: {result.stderr[-1500:]}"]
    report = json.loads(lines[-1])
    return name, report["violations"]


def test_every_family_refuses_bad_values_with_ordinary_exceptions(tmp_path):
    # In a directory of its own: a call that takes a path never writes beside the sources.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        outcomes = dict(pool.map(lambda name: fuzz_family(name, tmp_path), sdk.__all__))
    assert {name: bad for name, bad in outcomes.items() if bad} == {}
