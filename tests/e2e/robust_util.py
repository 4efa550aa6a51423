"""Helpers shared by the robustness tests: raw line clients with hard
time-outs, message builders, POP3 collection, tmpfs mounts and process
figures."""

import contextlib
import os
import re
import shutil
import smtplib
import socket
import subprocess
import tempfile
import threading
import time
import unittest

TIMEOUT = 20.0
MESSAGE_ID = re.compile(rb"^Message-Id: <([^>]+)>", re.MULTILINE | re.IGNORECASE)


class Closed(Exception):
    """The server closed (or reset) the connection."""


class Busy(Exception):
    """A clean refusal for now: too many sessions, or the postbox is in another session."""


class Conn:
    """A raw connection that reads replies up to CR LF; every wait is bounded."""

    def __init__(self, port, timeout=TIMEOUT, sock=None):
        self.sock = sock or socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            raise Closed()
        self.buffer += chunk

    def read_until(self, marker):
        while marker not in self.buffer:
            self._fill()
        end = self.buffer.index(marker) + len(marker)
        data, self.buffer = self.buffer[:end], self.buffer[end:]
        return data

    def line(self):
        return self.read_until(b"\r\n")

    def read_exact(self, count):
        while len(self.buffer) < count:
            self._fill()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def command(self, text):
        self.send(text if isinstance(text, bytes) else text.encode("latin-1"))
        return self.line()

    def ends_cleanly(self, timeout=TIMEOUT):
        """True when the server closes the connection (nothing more arrives) within timeout."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buffer += chunk
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def stuffed(message):
    """The data as an SMTP client sends them before the end line: CR LF line
    ends, a period doubled at each line start, a final CR LF."""
    message = re.sub(rb"(?<!\r)\n", b"\r\n", message)
    if not message.endswith(b"\r\n"):
        message += b"\r\n"
    return re.sub(rb"(?m)^\.", b"..", message)


def make_message(msgid, size, rng=None, sender="sender@example.org"):
    """A message of about size bytes with lines that begin with a period and 8-bit bytes."""
    head = (f"From: {sender}\r\nTo: someone@example.org\r\nMessage-Id: <{msgid}>\r\n"
            f"Subject: test {msgid}\r\n\r\n").encode()
    lines = [b".leading period", b"..two periods", b"8-bit \xe9\xfc\xff\x80", b"."]
    body = []
    total = len(head)
    n = 0
    while total < size:
        if rng is not None and rng.random() < 0.1:
            line = rng.choice(lines)
        else:
            line = (b"%s line %d " % (msgid.encode(), n)) * 3
        body.append(line)
        total += len(line) + 2
        n += 1
    return head + b"\r\n".join(body) + b"\r\n"


def message_id(data):
    found = MESSAGE_ID.search(data)
    return found.group(1).decode() if found else None


def smtp_send(port, recipients, message, sender="sender@example.org", timeout=TIMEOUT):
    """Sends one message with smtplib; True when DATA was answered "250 OK"."""
    with smtplib.SMTP("127.0.0.1", port, timeout=timeout) as client:
        client.sendmail(sender, recipients, message)
        with contextlib.suppress(smtplib.SMTPException, OSError):
            client.quit()
    return True


class Pop3:
    """A raw POP3 client: replies are checked by the caller, messages returned as sent."""

    def __init__(self, port, user, password="x", timeout=TIMEOUT, sock=None):
        self.conn = Conn(port, timeout, sock)
        greeting = self.conn.line()
        if greeting == b"-ERR Too many connections, try again later\r\n":
            self.conn.close()
            raise Busy(greeting)
        assert greeting.startswith(b"+OK"), greeting
        reply = self.conn.command(f"USER {user}\r\n")
        assert reply == b"+OK User name accepted\r\n", reply
        reply = self.conn.command(f"PASS {password}\r\n")
        if reply == b"-ERR Failed to lock postbox\r\n":  # the postbox is reserved at PASS
            self.conn.close()
            raise Busy(reply)
        assert reply == b"+OK Password accespted\r\n", reply

    def command(self, text):
        return self.conn.command(text + "\r\n")

    def listing(self):
        """[(number, size)] from LIST."""
        head = self.command("LIST")
        assert head.startswith(b"+OK"), head
        rows = []
        while True:
            line = self.conn.line()
            if line == b".\r\n":
                return rows
            number, size = line.split()
            rows.append((int(number), int(size)))

    def retr(self, n):
        """The message bytes as sent back (stored bytes plus CR LF), without the end line."""
        head = self.command(f"RETR {n}")
        assert head.startswith(b"+OK "), head
        octets = int(head.split()[1])
        data = self.conn.read_until(b"\r\n.\r\n")
        body = data[:-3]
        assert len(body) == octets, (len(body), octets)
        return body

    def quit(self):
        return self.command("QUIT")

    def close(self):
        self.conn.close()


def pop3_when_free(port, user, password="x", timeout=TIMEOUT):
    """A logged-in client, once the postbox is out of any other session (a
    session whose client has just gone may not have ended yet)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return Pop3(port, user, password, timeout)
        except Busy:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def fetch_all(port, user, delete=False, timeout=TIMEOUT):
    """Every message of a postbox as {message id: [bytes, ...]}, after a QUIT
    that got "+OK"; with delete, each one is deleted too."""
    client = pop3_when_free(port, user, timeout=timeout)
    try:
        found = {}
        for number, size in client.listing():
            body = client.retr(number)
            assert len(body) == size, (number, len(body), size)
            found.setdefault(message_id(body), []).append(body)
            if delete:
                reply = client.command(f"DELE {number}")
                assert reply == b"+OK Message deleted\r\n", reply
        reply = client.quit()
        assert reply == b"+OK\r\n", reply
        return found
    finally:
        client.close()


# ---- the file system ----

@contextlib.contextmanager
def tmpfs(size="4m", prefix="postbox-tmpfs-"):
    """A fresh tmpfs mounted on a temporary folder; skips the test when mounting is not allowed."""
    folder = tempfile.mkdtemp(prefix=prefix)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", folder],
                            capture_output=True, timeout=30)
    if result.returncode != 0:
        os.rmdir(folder)
        raise unittest.SkipTest("cannot mount a tmpfs: " + result.stderr.decode(errors="replace").strip())
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", folder], capture_output=True, timeout=30)
        shutil.rmtree(folder, ignore_errors=True)


def remount(folder, mode):
    result = subprocess.run(["mount", "-o", f"remount,{mode}", folder], capture_output=True, timeout=30)
    assert result.returncode == 0, result.stderr


def fill_disk(folder, name="filler"):
    """Writes a file until the file system is full; returns its path."""
    path = os.path.join(folder, name)
    chunk = b"\0" * 65536
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(chunk)
        except OSError:
            pass
        try:
            while True:
                f.write(b"\0" * 512)
        except OSError:
            pass
    return path


# ---- process figures ----

def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def run_threads(targets, timeout):
    """Runs each callable on its own thread; returns the exceptions raised, and fails on a hang."""
    errors = []
    lock = threading.Lock()

    def wrap(target):
        try:
            target()
        except BaseException as error:  # reported to the caller
            with lock:
                errors.append(error)

    threads = [threading.Thread(target=wrap, args=(t,), daemon=True) for t in targets]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    hung = sum(1 for t in threads if t.is_alive())
    assert hung == 0, f"{hung} client threads still running after {timeout} s"
    return errors
