"""Firmware update in the simulated headset: the main controller's side of the exchange.

`simulated_headset` plugs `handle_ota` in as the handler of the `AppMain.ota_cfg` field, so every
simulated headset answers updates. The device then behaves like a headset being updated: an OTA
start announces the image (size, first 40 bytes); the device pulls the image by offset, one
request per chunk; it checks each chunk (offset, length, finished flag) and reassembles the image;
after the last chunk it reports DOWNLOAD_FINISHED, or, as `after_last_chunk` says, asks for its
next offset, the image's end; the reboot command gets REBOOTING and then, as
`after_rebooting` says, REBOOTED a moment later, a closed connection, or silence (a device that
restarts without a word on the old connection).

A test scripts the device through `ota_script(headset)` before the update starts: a repeated
request for one offset (0.1 s after the chunk arrived, then 0.6 s after it), a pause or endless
silence, an ABORT or a closed connection instead of the request for a given offset, the answer
to the last chunk, and the end after REBOOTING. What the device saw is in `ota_session(headset)`.

This module needs nothing of `simulated_headset`: it builds its answers from the classes of the
messages it is handed.
"""

from __future__ import annotations

import asyncio
import hashlib
import math
import time
from dataclasses import dataclass, field

OTA_START, OTA_REBOOT = 1, 2
DOWNLOADING, DOWNLOAD_FINISHED, REBOOTING, REBOOTED, ABORT = 1, 2, 3, 4, 5
DESCRIPTOR_LENGTH = 40


@dataclass
class OtaScript:
    """How the device behaves during the next update."""

    chunk: int = 512  # the chunk length the device expects (the host decides it)
    repeat_offset: int | None = None  # asked again 0.1 s and 0.6 s after its chunk arrived
    pause_at: int | None = None  # the request for this offset comes only after `pause`
    pause: float = math.inf  # seconds; inf: the device never asks again
    abort_at: int | None = None  # ABORT instead of the request for this offset
    close_at: int | None = None  # the connection closes instead of the request for this offset
    reboot_delay: float = 0.05  # between REBOOTING and REBOOTED
    # The answer to the last chunk: "finished" (DOWNLOAD_FINISHED) or "request" (a request for the
    # next offset, the image's end, as a device that only ever asks for its next offset sends).
    after_last_chunk: str = "finished"
    # What follows REBOOTING: "rebooted" (REBOOTED after `reboot_delay`), "close" (the device
    # closes the connection) or "silent" (the headset writes nothing more, connections stay open).
    after_rebooting: str = "rebooted"


@dataclass
class OtaSession:
    """What the device saw of one update."""

    file_size: int = 0
    descriptor: bytes = b""
    md5: str = ""
    sha256: str = ""
    image: bytearray = field(default_factory=bytearray)
    chunks: list = field(default_factory=list)  # (arrival time, offset, length, finished)
    requests: list = field(default_factory=list)  # (time, offset) of each DOWNLOADING sent
    errors: list = field(default_factory=list)  # checks that failed
    finished: bool = False  # the last chunk arrived and the image passed its checks
    reboots: int = 0


AFTER_REBOOTING = ("rebooted", "close", "silent")


def ota_script(headset) -> OtaScript:
    if not hasattr(headset, "ota_script"):
        headset.ota_script = OtaScript()
    return headset.ota_script


def ota_session(headset) -> OtaSession | None:
    return getattr(headset, "ota_session", None)


def _answer(reply, state: int, offset: int = 0):
    """An OTA answer, of the class of `reply`'s `ota_resp` field."""
    return type(reply.ota_resp)(state=state, offset=offset)


def _spawn(conn, coroutine) -> None:
    task = asyncio.get_running_loop().create_task(coroutine)
    conn.headset._tasks.add(task)
    task.add_done_callback(conn.headset._tasks.discard)


def _send_later(conn, delay: float, reply, state: int, offset: int = 0) -> None:
    """Sends a message of `reply`'s class carrying one OTA answer after `delay` seconds."""
    message = type(reply)(ota_resp=_answer(reply, state, offset))

    async def send() -> None:
        await asyncio.sleep(delay)
        if not conn.writer.is_closing():
            await conn.reply(message)

    _spawn(conn, send())


def _request(conn, session: OtaSession, offset: int, reply) -> None:
    """Asks for `offset` in `reply`, or does what the script says instead."""
    script = ota_script(conn.headset)
    if offset == script.abort_at:
        reply.ota_resp.CopyFrom(_answer(reply, ABORT, offset))
        return
    if offset == script.close_at:
        conn.writer.close()
        return
    session.requests.append((time.monotonic(), offset))
    if offset == script.pause_at:
        script.pause_at = None  # once
        if math.isfinite(script.pause):
            _send_later(conn, script.pause, reply, DOWNLOADING, offset)
        return
    reply.ota_resp.CopyFrom(_answer(reply, DOWNLOADING, offset))


def _check_image(session: OtaSession) -> None:
    image = bytes(session.image)
    if len(image) != session.file_size:
        session.errors.append(f"image of {len(image)} bytes, announced {session.file_size}")
    if session.descriptor and image[:DESCRIPTOR_LENGTH] != session.descriptor:
        session.errors.append("the announced descriptor is not the image's first 40 bytes")
    if session.md5 and hashlib.md5(image).hexdigest() != session.md5:
        session.errors.append("MD5 mismatch")
    if session.sha256 and hashlib.sha256(image).hexdigest() != session.sha256:
        session.errors.append("SHA-256 mismatch")


def _on_chunk(conn, session: OtaSession, data, reply) -> None:
    script = ota_script(conn.headset)
    offset, chunk, finished = data.offset, bytes(data.data), data.finished
    session.chunks.append((time.monotonic(), offset, len(chunk), finished))
    expected = len(session.image)
    if offset > expected:
        session.errors.append(f"chunk at {offset}, expected {expected}")
        return
    if offset + len(chunk) > session.file_size:
        session.errors.append(f"chunk at {offset} of {len(chunk)} bytes runs past the image")
        return
    if len(chunk) != min(script.chunk, session.file_size - offset):
        session.errors.append(f"chunk at {offset} has {len(chunk)} bytes")
    if finished != (offset + len(chunk) == session.file_size):
        session.errors.append(f"chunk at {offset}: finished flag {finished}")
    if offset < expected:  # a chunk sent again must be the same bytes
        if bytes(session.image[offset : offset + len(chunk)]) != chunk:
            session.errors.append(f"chunk at {offset} sent again with other bytes")
    else:
        session.image += chunk
    if offset == script.repeat_offset:
        script.repeat_offset = None  # ask again too soon, then late enough
        _send_later(conn, 0.1, reply, DOWNLOADING, offset)
        _send_later(conn, 0.6, reply, DOWNLOADING, offset)
        return
    if len(session.image) == session.file_size and finished:
        _check_image(session)
        session.finished = True
        if script.after_last_chunk == "request":
            _request(conn, session, session.file_size, reply)
        else:
            reply.ota_resp.CopyFrom(_answer(reply, DOWNLOAD_FINISHED))
        return
    _request(conn, session, len(session.image), reply)


async def _close(conn) -> None:
    conn.writer.close()


async def _fall_silent(conn) -> None:
    conn.headset.go_silent()


def handle_ota(conn, request, reply):
    """The `AppMain.ota_cfg` handler: start, image chunks and the reboot command. Returns what
    the device does once its reply is sent, if anything."""
    headset = conn.headset
    if request.cmd == OTA_START:
        session = OtaSession(file_size=request.file_size, md5=request.file_md5,
                             sha256=request.file_sha256)
        if request.HasField("ota_data"):
            session.descriptor = bytes(request.ota_data.data)
            if len(session.descriptor) != DESCRIPTOR_LENGTH or request.ota_data.offset != 0:
                session.errors.append("OTA start without the image's 40-byte descriptor")
        headset.ota_session = session
        _request(conn, session, 0, reply)
        return None
    session = ota_session(headset)
    if session is None:
        return None  # nothing announced: ignored, as a device would
    if request.cmd == OTA_REBOOT:
        session.reboots += 1
        if not session.finished:
            session.errors.append("reboot command before the image was complete")
        reply.ota_resp.CopyFrom(_answer(reply, REBOOTING))
        script = ota_script(headset)
        if script.after_rebooting == "close":
            return _close(conn)
        if script.after_rebooting == "silent":
            return _fall_silent(conn)
        _send_later(conn, script.reboot_delay, reply, REBOOTED)
        return None
    if request.HasField("ota_data"):
        _on_chunk(conn, session, request.ota_data, reply)
    return None
