"""Helpers the benchmark load clients share: free ports on 127.0.0.1, waiting
for a server to listen, message bodies as the store keeps them, a line
client for one socket, and the tests' Dovecot with Maildirs filled directly."""

import os
import socket
import sys
import time

E2E = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e")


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


class Lines:
    """A line-oriented client on one socket."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=300)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = bytearray()

    def line(self):
        while True:
            end = self.pending.find(b"\r\n")
            if end >= 0:
                text = bytes(self.pending[:end])
                del self.pending[:end + 2]
                return text
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("server closed the connection")
            self.pending += chunk

    def command(self, text, ok):
        self.sock.sendall(text)
        reply = self.line()
        if not reply.startswith(ok):
            raise RuntimeError("%r: %r" % (text, reply))
        return reply

    def skip(self, count):
        """Takes count bytes off the stream unread."""
        while len(self.pending) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("server closed the connection")
            self.pending += chunk
        del self.pending[:count]


def tests_dovecot(accounts):
    """The tests' Dovecot (tests/e2e/dovecot.py: its own configuration, users
    and ephemeral ports), one Maildir for each of accounts ({name: password});
    started by its start()."""
    if E2E not in sys.path:
        sys.path.insert(0, E2E)
    from dovecot import DovecotProvider
    return DovecotProvider(accounts=accounts)


def fill_maildir(dc, account, messages, first=1766739600):
    """Writes messages (bytes each) straight into the account's Maildir cur/,
    as a delivery agent leaves them, owned by Dovecot's mail user."""
    maildir = dc.maildir_of(account)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
    for n, data in enumerate(messages):
        path = os.path.join(maildir, "cur", f"{first + n}.M{n}.bench:2,")
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, dc.uid, dc.gid)
