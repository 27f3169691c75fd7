"""Runs a coroutine function inside a private network namespace, so that no packet leaves the
machine: `unshare -n` gives the child process a namespace with only its own loopback, which is
brought up with multicast and a route for 224.0.0.0/4. The loopback carries no IPv6 multicast, so
a pair of virtual Ethernet interfaces (veth0, veth1, link-local IPv6 only) joins it inside the
namespace for IPv6.

    run_in_namespace("test_mdns_zeroconf:scenario_one_device")  # -> the scenario's JSON result

The child imports the named module from this directory and runs `asyncio.run(func())`; whatever
the coroutine returns is printed as JSON and handed back. A failing scenario fails the call with
the child's output.
"""

import ipaddress
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

SETUP = [
    ["ip", "link", "set", "lo", "up", "multicast", "on"],
    ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"],
]
IPV6_SETUP = [
    ["ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"],
    ["ip", "link", "set", "veth0", "up", "multicast", "on"],
    ["ip", "link", "set", "veth1", "up", "multicast", "on"],
]


def _set_up_ipv6():
    """veth0/veth1 with usable link-local addresses; False when they cannot be made."""
    # Addresses usable at once, without duplicate detection (this namespace's setting only).
    with open("/proc/sys/net/ipv6/conf/default/accept_dad", "w") as f:
        f.write("0")
    for command in IPV6_SETUP:
        if subprocess.run(command, capture_output=True).returncode != 0:
            return False
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        with open("/proc/net/if_inet6") as f:
            if sum(line.split()[-1] in ("veth0", "veth1") for line in f) == 2:
                return True
        time.sleep(0.05)
    return False


def link_local_address(interface):
    """The link-local IPv6 address of `interface` (inside the namespace)."""
    with open("/proc/net/if_inet6") as f:
        for line in f:
            fields = line.split()
            if fields[-1] == interface and fields[0].startswith("fe80"):
                return str(ipaddress.IPv6Address(bytes.fromhex(fields[0])))
    return None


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
        subprocess.run(command, check=True, capture_output=True)
    os.environ["NETNS_IPV6"] = "1" if _set_up_ipv6() else ""
    module_name, func_name = sys.argv[1].split(":")
    args = [json.loads(a) for a in sys.argv[2:]]
    func = getattr(importlib.import_module(module_name), func_name)
    result = asyncio.run(func(*args))
    sys.stdout.flush()
    print(json.dumps(result))


if __name__ == "__main__":
    _main()
