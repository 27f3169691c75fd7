"""Discovery against a real responder: python-zeroconf advertises headsets inside a private network
namespace (netns.py) and the module's scans find them there. Each test runs one scenario below in
a fresh namespace and process; the scenario returns what the test checks."""

import asyncio
import logging
import os
import socket
import time

import pytest

from netns import link_local_address, namespace_unavailable, run_in_namespace

SERVICE_TYPE = "_veldran-eeg._tcp.local."

_why_not = namespace_unavailable()
pytestmark = pytest.mark.skipif(_why_not is not None, reason=str(_why_not))


# ---- inside the namespace ----------------------------------------------------------------------

class _Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append([record.levelname, record.name, record.getMessage()])


def _capture_logs():
    records = _Records()
    logger = logging.getLogger("orvia_sdk")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(records)
    return records


def _headset(instance, port, properties, addresses=("127.0.0.1", "::1")):
    from zeroconf import ServiceInfo

    packed = [socket.inet_pton(socket.AF_INET6 if ":" in a else socket.AF_INET, a)
              for a in addresses]
    return ServiceInfo(SERVICE_TYPE, f"{instance}.{SERVICE_TYPE}", addresses=packed, port=port,
                       properties=properties, server=f"{instance.lower().replace(' ', '-')}.local.")


async def _responder(*services, ipv6_only=False):
    from zeroconf import IPVersion
    from zeroconf.asyncio import AsyncZeroconf

    zc = AsyncZeroconf(ip_version=IPVersion.V6Only if ipv6_only else IPVersion.All)
    # Each registration's announcements, still going out for half a second after it returns.
    zc.announcements = [await zc.async_register_service(info) for info in services]
    return zc


async def _unregister_last_word(zc, info):
    """Unregisters `info` from `zc` (made by _responder) once the responder has sent all it had to
    send of it, and returns once its goodbyes are sent. Zeroconf sends the announcements still due
    and the answers it held back even after the goodbyes, which would bring the headset back."""
    await asyncio.gather(*zc.announcements)
    # Once the loop has taken in the queries pending, nothing held back; no await between this
    # check and the unregistration, so no query is answered in between.
    await asyncio.sleep(0)
    core = zc.zeroconf
    await _wait_for(lambda: not core.out_queue.queue and not core.out_delay_queue.queue)
    await (await zc.async_unregister_service(info))


async def _wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError("condition not met in time")
        await asyncio.sleep(0.02)


def _fields(record):
    return {k: getattr(record, k) for k in ("fullname", "hostname", "addr", "port", "sn", "model")}


async def scenario_one_device():
    logs = _capture_logs()
    import orvia_sdk._orvia_sdk as m

    zc = await _responder(_headset("EEG A1", 5001, {"sn": "A1", "model": "Orvia"}))
    single = await asyncio.wait_for(m.mdns_start_scan(), 10)
    filtered = await asyncio.wait_for(m.mdns_start_scan(with_sn="A1"), 10)
    records = []
    assert await m.mdns_start_scan_multi(records.append) == ()
    await _wait_for(lambda: records)
    assert await m.mdns_stop_scan() == ()
    await _wait_for(lambda: any(l[2] == "mdns scan stopped" for l in logs.lines))
    await zc.async_close()
    return {"single": list(single), "filtered": list(filtered),
            "records": [_fields(r) for r in records], "logs": logs.lines}


async def scenario_single_scan(devices, with_sn, later=None):
    """Registers `devices` ([instance, port, properties]), starts a single scan with `with_sn`,
    and registers `later` one second after the scan started (if given)."""
    import orvia_sdk._orvia_sdk as m

    zc = await _responder(*[_headset(*d) for d in devices])
    scan = asyncio.ensure_future(m.mdns_start_scan(with_sn))
    if later:
        await asyncio.sleep(1.0)
        assert not scan.done(), f"the scan took {scan.result()} before the matching device came"
        await zc.async_register_service(_headset(*later))
    found = await asyncio.wait_for(scan, 10)
    await zc.async_close()
    return list(found)


async def scenario_goodbye_and_return():
    logs = _capture_logs()
    import orvia_sdk._orvia_sdk as m

    info = _headset("EEG A1", 5001, {"sn": "A1", "model": "Orvia"})
    zc = await _responder(info)
    records = []
    await m.mdns_start_scan_multi(records.append)
    await _wait_for(lambda: len(records) == 1)
    await _unregister_last_word(zc, info)
    await _wait_for(lambda: any("ServiceRemoved" in l[2] for l in logs.lines))
    await zc.async_close()
    # The responder starts again (a new process would have an empty cache too).
    zc = await _responder(_headset("EEG A1", 5002, {"sn": "A1", "model": "Orvia"}))
    await _wait_for(lambda: any(r.port == 5002 for r in records))
    await m.mdns_stop_scan()
    await zc.async_close()
    return [_fields(r) for r in records]


async def _announce_once(zc, info):
    """Registers `info` without probing and sends a single announcement (zeroconf would repeat it
    twice more): the sequence below then has one packet per step."""
    broadcast = await zc.async_register_service(info, cooperating_responders=True)
    await _first_send(zc, broadcast)


async def _first_send(zc, broadcast):
    """Lets `broadcast` (a task of `zc` that sends a packet three times) send its first packet,
    cancels the rest, and returns once that packet is sent."""
    core = zc.zeroconf
    sent = core.async_send
    done = asyncio.get_running_loop().create_future()

    def send_and_stop(out, *args, **kwargs):
        sent(out, *args, **kwargs)
        broadcast.cancel()
        if not done.done():
            done.set_result(None)

    core.async_send = send_and_stop
    try:
        await done
    finally:
        core.async_send = sent


async def scenario_left_and_came_back():
    """A responder announces the headset, says goodbye 0.3 s later and announces it again, byte for
    byte, 0.3 s after that (it unregistered and registered again); then a new single scan. From the
    goodbye on the responder hears no query, so only its announcement can bring the headset back."""
    logs = _capture_logs()
    import orvia_sdk._orvia_sdk as m
    from zeroconf import IPVersion
    from zeroconf.asyncio import AsyncZeroconf

    info = _headset("EEG A1", 5001, {"sn": "A1"})
    zc = AsyncZeroconf(ip_version=IPVersion.All)
    records = []
    await m.mdns_start_scan_multi(records.append)
    await _wait_for(lambda: any("SearchStarted" in l[2] for l in logs.lines))
    await _announce_once(zc, info)
    await _wait_for(lambda: records)
    for reader in zc.zeroconf.engine.readers:
        reader.transport.pause_reading()
    await asyncio.sleep(0.3)
    await _first_send(zc, await zc.async_unregister_service(info))
    await asyncio.sleep(0.3)
    await _wait_for(lambda: any("ServiceRemoved" in l[2] for l in logs.lines))
    seen = len(records)
    await _announce_once(zc, info)
    # Records are cached while a browse can use them: the running scan takes the announcement in
    # (and reports the headset again) before it stops.
    await _wait_for(lambda: len(records) > seen)
    await m.mdns_stop_scan()
    found = await asyncio.wait_for(m.mdns_start_scan(), 10)
    await zc.async_close()
    return list(found)


async def scenario_new_port():
    """The responder restarts its service on another port: the cached port gives way."""
    import orvia_sdk._orvia_sdk as m

    zc = await _responder(_headset("EEG A1", 5001, {"sn": "A1"}))
    records = []
    await m.mdns_start_scan_multi(records.append)
    await _wait_for(lambda: len(records) == 1)
    await asyncio.sleep(1.2)  # the first announcement is past its one-second grace
    await zc.async_update_service(_headset("EEG A1", 6001, {"sn": "A1"}))
    await _wait_for(lambda: any(r.port == 6001 for r in records))
    await m.mdns_stop_scan()
    # A new single scan answers from the cache: the new port only.
    single = await asyncio.wait_for(m.mdns_start_scan(), 10)
    await zc.async_close()
    return {"ports": [r.port for r in records], "single": list(single)}


async def scenario_ipv6_link_local():
    """A responder on IPv6 only, advertising a link-local address."""
    if not os.environ.get("NETNS_IPV6"):
        return None
    import orvia_sdk._orvia_sdk as m

    address = link_local_address("veth0")
    zc = await _responder(_headset("EEG six", 5007, {"sn": "S6"}, addresses=(address,)),
                          ipv6_only=True)
    single = await asyncio.wait_for(m.mdns_start_scan("S6"), 10)
    records = []
    await m.mdns_start_scan_multi(records.append)
    await _wait_for(lambda: records)
    await m.mdns_stop_scan()
    await zc.async_close()
    return {"address": address, "single": list(single), "addr": records[0].addr,
            "scopes": [socket.if_nametoindex(n) for n in ("veth0", "veth1")]}


class _BrowseQueries(asyncio.DatagramProtocol):
    """The queries for the service type seen on the group, each as the instances it lists as
    known answers."""

    def __init__(self):
        self.known_answers = []

    def datagram_received(self, data, addr):
        from zeroconf import DNSIncoming
        from zeroconf.const import _TYPE_PTR

        message = DNSIncoming(data)
        if message.is_query() and any(q.type == _TYPE_PTR and q.name.lower() == SERVICE_TYPE
                                      for q in message.questions):
            self.known_answers.append([a.alias for a in message.answers() if a.type == _TYPE_PTR])


async def _watch_browse_queries():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("", 5353))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    socket.inet_aton("224.0.0.251") + socket.inet_aton("127.0.0.1"))
    return await asyncio.get_running_loop().create_datagram_endpoint(_BrowseQueries, sock=sock)


async def scenario_departed_while_no_scan_runs():
    """A and B are found and the scan stops; A leaves while no scan runs; then a new scan."""
    logs = _capture_logs()
    import orvia_sdk._orvia_sdk as m

    departing = _headset("EEG A1", 5001, {"sn": "A1"})
    zc = await _responder(departing, _headset("EEG B2", 5002, {"sn": "B2"}))
    watch, queries = await _watch_browse_queries()
    before = []
    await m.mdns_start_scan_multi(before.append)
    await _wait_for(lambda: {r.port for r in before} == {5001, 5002})
    await m.mdns_stop_scan()
    # Settled: the browse has sent its last query.
    await _wait_for(lambda: any(l[2] == "mdns scan stopped" for l in logs.lines))
    await _unregister_last_word(zc, departing)
    seen = len(queries.known_answers)
    after = []
    await m.mdns_start_scan_multi(after.append)
    await _wait_for(lambda: after and len(queries.known_answers) > seen)
    await m.mdns_stop_scan()
    watch.close()
    await zc.async_close()
    return {"after": [_fields(r) for r in after], "known_answers": queries.known_answers[seen:]}


def _open_descriptors_and_threads():
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))


async def scenario_start_stop_loop_then_exit_scanning():
    """Twenty callback scans started and stopped in turn, each until it has reported the device,
    then the process exits with a callback scan and a single scan still running."""
    import orvia_sdk._orvia_sdk as m

    zc = await _responder(_headset("EEG A1", 5001, {"sn": "A1"}))
    counts = []
    for _ in range(20):
        records = []
        await m.mdns_start_scan_multi(records.append)
        await _wait_for(lambda: records)
        await m.mdns_stop_scan()
        single = await asyncio.wait_for(m.mdns_start_scan(), 10)
        assert single[1] == 5001
        counts.append(_open_descriptors_and_threads())
    # A pool or standby thread the run time started meanwhile ends after ten idle seconds.
    first, last = counts[1], counts[-1]
    deadline = time.monotonic() + 15
    while last != first and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
        last = _open_descriptors_and_threads()
    await m.mdns_start_scan_multi(lambda record: None)
    asyncio.ensure_future(m.mdns_start_scan("never"))
    await asyncio.sleep(0.2)
    return {"first": first, "last": last}


# ---- the tests ---------------------------------------------------------------------------------

def test_one_device_single_and_callback_scan():
    out = run_in_namespace("test_mdns_zeroconf:scenario_one_device")
    assert out["single"] in (["127.0.0.1", 5001], ["::1", 5001])
    assert out["filtered"][1] == 5001
    record = out["records"][0]
    assert record["addr"] in ("127.0.0.1", "::1")
    assert {k: v for k, v in record.items() if k != "addr"} == {
        "fullname": "EEG A1." + SERVICE_TYPE, "hostname": "eeg-a1.local.", "port": 5001,
        "sn": "A1", "model": "Orvia"}
    lines = [(level, name, text) for level, name, text in out["logs"]]
    mdns = "orvia_sdk.utils.mdns"
    for line in [("INFO", mdns, "Starting mdns scan"), ("INFO", mdns, "Model: Orvia"),
                 ("INFO", mdns, "SN: A1"), ("DEBUG", mdns, "Starting mdns scan with callback"),
                 ("INFO", mdns, "Stopping mdns scan"),
                 ("DEBUG", mdns, "Clearing mdns scan result callback"),
                 ("INFO", mdns, "SearchStopped"), ("INFO", mdns, "Receiver disconnected"),
                 ("INFO", mdns, "mdns scan stopped")]:
        assert line in lines
    assert {("INFO", mdns, "Resolved Address: 127.0.0.1"),
            ("INFO", mdns, "Resolved Address: ::1")} & set(lines)
    resolved = [t for level, _, t in lines if level == "DEBUG" and "Resolved a new service" in t]
    assert resolved and resolved[0].endswith(
        ": Resolved a new service: \nEEG A1." + SERVICE_TYPE + "\n host: eeg-a1.local.\n port: 5001")


SN_CASES = [
    # devices at the start, with_sn, device registered a second later, expected port
    ([["EEG A1", 5001, {"sn": "A1"}], ["EEG B2", 5002, {"sn": "B2"}]], "B2", None, 5002),
    ([["EEG A1", 5001, {"sn": "A1"}], ["EEG B2", 5002, {"sn": "B2"}]], "A1", None, 5001),
    ([["EEG X", 5003, {"model": "Orvia"}]], "A1", None, 5003),  # no "sn": taken
    ([["EEG lower", 5004, {"sn": "a1"}]], "A1", ["EEG upper", 5001, {"sn": "A1"}], 5001),  # case counts
    ([["EEG SN", 5005, {"SN": "Z9"}]], "A1", ["EEG A1", 5001, {"SN": "A1"}], 5001),  # key "SN"
    ([], None, ["EEG late", 5006, {"sn": "L"}], 5006),  # registered after the scan started
]


@pytest.mark.parametrize("devices,with_sn,later,port", SN_CASES)
def test_single_scan_filters_by_serial_number(devices, with_sn, later, port):
    found = run_in_namespace("test_mdns_zeroconf:scenario_single_scan", devices, with_sn, later)
    assert found[1] == port


def test_goodbye_during_callback_scan_then_return():
    records = run_in_namespace("test_mdns_zeroconf:scenario_goodbye_and_return")
    # A report on 5001 may repeat: a headset is reported again when its set of addresses grows
    # (A and AAAA answers can come in separate packets), and an answer still on its way after the
    # goodbye brings it back until the new port is heard.
    ports = [r["port"] for r in records]
    assert [p for i, p in enumerate(ports) if i == 0 or ports[i - 1] != p] == [5001, 5002]


def test_a_headset_that_left_while_no_scan_ran_is_not_found_again():
    out = run_in_namespace("test_mdns_zeroconf:scenario_departed_while_no_scan_runs")
    assert [r["fullname"] for r in out["after"]] == ["EEG B2." + SERVICE_TYPE]
    assert out["known_answers"] and all(known == ["EEG B2." + SERVICE_TYPE]
                                        for known in out["known_answers"])


def test_a_headset_that_left_and_came_back_at_once_is_found():
    found = run_in_namespace("test_mdns_zeroconf:scenario_left_and_came_back")
    assert found[1] == 5001


def test_restart_on_new_port_updates_the_cache():
    out = run_in_namespace("test_mdns_zeroconf:scenario_new_port")
    assert out["ports"][0] == 5001 and out["ports"][-1] == 6001
    assert out["single"][1] == 6001


def test_ipv6_link_local_address_with_and_without_scope():
    out = run_in_namespace("test_mdns_zeroconf:scenario_ipv6_link_local")
    if out is None:
        pytest.skip("no virtual Ethernet pair for IPv6 multicast in the namespace")
    assert out["single"] == [out["address"], 5007]
    assert out["addr"] in [f"{out['address']}%{scope}" for scope in out["scopes"]]


def test_start_stop_loop_leaks_nothing_and_exit_while_scanning_ends_the_process():
    out = run_in_namespace("test_mdns_zeroconf:scenario_start_stop_loop_then_exit_scanning")
    assert out["last"] == out["first"]
