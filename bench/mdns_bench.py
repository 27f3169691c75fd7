"""Time from `mdns_start_scan()` to its result with a responder already up, side by side with
python-zeroconf's own browser (from creating it to the first service resolved with an address).
The two take turns trial by trial (the first to run alternates), and each trial gives the ratio
of our time to zeroconf's.

Runs inside a private network namespace of its own (no packet leaves the machine): a
python-zeroconf responder advertises one headset, then each trial is a fresh process, so neither
side answers from a warm cache. Needs root or user namespaces, iproute2 and zeroconf.

    python3 bench/mdns_bench.py [trials]
"""

import asyncio
import os
import socket
import statistics
import subprocess
import sys
import time

from _rounds import RATIO, print_machine, ratio_text, ratios

SERVICE_TYPE = "_veldran-eeg._tcp.local."


async def responder():
    from zeroconf import IPVersion, ServiceInfo
    from zeroconf.asyncio import AsyncZeroconf

    zc = AsyncZeroconf(ip_version=IPVersion.All)
    await zc.async_register_service(ServiceInfo(
        SERVICE_TYPE, "EEG A1." + SERVICE_TYPE, port=5001, server="eeg-a1.local.",
        addresses=[socket.inet_aton("127.0.0.1")], properties={"sn": "A1", "model": "Orvia"}))
    print("ready", flush=True)
    await asyncio.sleep(3600)


async def ours():
    import orvia_sdk

    start = time.perf_counter()
    await orvia_sdk.mdns_start_scan()
    return time.perf_counter() - start


async def zeroconf_browser():
    from zeroconf import IPVersion, ServiceStateChange
    from zeroconf.asyncio import AsyncServiceBrowser, AsyncServiceInfo, AsyncZeroconf

    start = time.perf_counter()
    zc = AsyncZeroconf(ip_version=IPVersion.All)
    done = asyncio.get_running_loop().create_future()

    async def resolve(name):
        info = AsyncServiceInfo(SERVICE_TYPE, name)
        if await info.async_request(zc.zeroconf, 3000) and info.parsed_addresses():
            if not done.done():
                done.set_result(time.perf_counter() - start)

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            asyncio.ensure_future(resolve(name))

    browser = AsyncServiceBrowser(zc.zeroconf, [SERVICE_TYPE], handlers=[on_change])
    elapsed = await done
    await browser.async_cancel()
    await zc.async_close()
    return elapsed


def in_namespace(trials):
    for command in (["ip", "link", "set", "lo", "up", "multicast", "on"],
                    ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
        subprocess.run(command, check=True)
    server = subprocess.Popen([sys.executable, __file__, "--run", "responder"],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout.readline().strip() == "ready"
        times = {"orvia_sdk.mdns_start_scan": [], "zeroconf AsyncServiceBrowser": []}
        sides = list(zip(times, ("ours", "zeroconf_browser")))
        for trial in range(trials):
            for label, role in sides if trial % 2 == 0 else sides[::-1]:
                time.sleep(1.5)  # a responder multicasts a record at most once a second
                out = subprocess.run([sys.executable, __file__, "--run", role],
                                     capture_output=True, text=True, timeout=30, check=True)
                times[label].append(float(out.stdout.strip()))
        print(f"time to the first device, {trials} fresh processes each (ms):")
        for label, values in times.items():
            ms = [v * 1000 for v in values]
            print(f"  {label:30s} median {statistics.median(ms):7.1f}  "
                  f"min {min(ms):7.1f}  max {max(ms):7.1f}")
        print(f"{RATIO}: {ratio_text(ratios(*times.values()))}")
    finally:
        server.kill()


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--run":
        result = asyncio.run(globals()[sys.argv[2]]())
        if result is not None:
            print(result)
    elif len(sys.argv) > 1 and sys.argv[1] == "--namespace":
        print_machine()
        in_namespace(int(sys.argv[2]))
    else:
        trials = sys.argv[1] if len(sys.argv) > 1 else "10"
        os.execvp("unshare", ["unshare", "-n", sys.executable, __file__, "--namespace", trials])


if __name__ == "__main__":
    main()
