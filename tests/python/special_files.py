"""Paths that name no regular file: a FIFO, a directory, a device and a listening socket."""

import contextlib
import os
import socket


@contextlib.contextmanager
def special_file(directory, kind):
    """The path of a `kind` entry ("fifo", "directory", "device" or "socket") under `directory`.

    On leaving, a reader still waiting in open() on the FIFO is let go, so that a test failing that
    way does not hold its process."""
    path = str(directory / f"{kind}.ota")
    listener = None
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "device":
        path = os.devnull
    else:
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
    try:
        yield path
    finally:
        if listener is not None:
            listener.close()
        if kind == "fifo":
            with contextlib.suppress(OSError):
                os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
