"""Helpers the benchmark load clients share: free ports on 127.0.0.1, waiting
for a server to listen, and message bodies as the store keeps them."""

import socket
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def message_bytes(size, line=78):
    """size bytes of CR LF lines, none beginning with a period, without a final line end (as stored)."""
    out = bytearray()
    n = 0
    while len(out) < size:
        out += (b"%07d " % n + b"x" * line)[:line] + b"\r\n"
        n += 1
    del out[size:]
    return bytes(out)
