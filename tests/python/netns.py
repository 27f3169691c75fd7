"""Runs a coroutine function inside a private network namespace, so that no packet leaves the
machine: `unshare -n` gives the child process a namespace with only its own loopback, which is
brought up with multicast, a route for 224.0.0.0/4 and IPv6.

    run_in_namespace("test_mdns_zeroconf:scenario_one_device")  # -> the scenario's JSON result

The child imports the named module from this directory and runs `asyncio.run(func())`; whatever
the coroutine returns is printed as JSON and handed back. A failing scenario fails the call with
the child's output.
"""

import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

SETUP = [
    ["ip", "link", "set", "lo", "up", "multicast", "on"],
    ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"],
    ["ip", "-6", "route", "add", "ff00::/8", "dev", "lo", "table", "local"],
]


def namespace_unavailable():
    """Why no namespace can be made here, or None when one can."""
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return "unshare or ip (util-linux, iproute2) is not installed"
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "cannot create a network namespace: " + probe.stderr.strip()
    return None


def run_in_namespace(target, *args, timeout=60):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([HERE, env.get("PYTHONPATH", "")])
    proc = subprocess.run(
        ["unshare", "-n", sys.executable, "-m", "netns", target, *map(json.dumps, args)],
        capture_output=True, text=True, timeout=timeout, env=env, cwd=HERE)
    if proc.returncode != 0:
        raise AssertionError(f"{target} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def _main():
    import asyncio
    import importlib

    for command in SETUP:
        subprocess.run(command, check=command[1] != "-6", capture_output=True)
    module_name, func_name = sys.argv[1].split(":")
    args = [json.loads(a) for a in sys.argv[2:]]
    func = getattr(importlib.import_module(module_name), func_name)
    result = asyncio.run(func(*args))
    sys.stdout.flush()
    print(json.dumps(result))


if __name__ == "__main__":
    _main()
