"""Runs the built postbox --headless for a test: a temporary store and mailbox
folder, free ports on 127.0.0.1, its log lines collected as they appear."""

import fcntl
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

POSTBOX = os.environ.get("POSTBOX_BIN", os.path.join(os.path.dirname(__file__), "../../build/default/bin/postbox"))


_PORT_LOCKS = os.path.join(tempfile.gettempdir(), "postbox-test-ports")
_held_ports = []  # lock files kept open for the life of this test process


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(n) for n in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A port no other test process uses and the kernel never hands out for
    port 0: a port taken from the ephemeral range and let go could be given to
    another test's bind(0) or outgoing connection before the gateway binds it.
    Each port is claimed with a lock file that this process holds until it ends."""
    low, _high = _ephemeral_range()
    first, last = 10000, max(10001, low - 1)
    if not os.path.isdir(_PORT_LOCKS):
        os.makedirs(_PORT_LOCKS, exist_ok=True)
        try:
            os.chmod(_PORT_LOCKS, 0o1777)  # shared by every user's test runs, like /tmp
        except OSError:
            pass
    start = random.randint(first, last)
    for n in range(last - first + 1):
        port = first + (start - first + n) % (last - first + 1)
        try:
            lock = open(os.path.join(_PORT_LOCKS, str(port)), "a")
        except OSError:
            continue  # another user's claim
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                lock.close()
                continue
        _held_ports.append(lock)
        return port
    raise RuntimeError("no free port for the test")


def wait_for_port(port, timeout=10.0, host="127.0.0.1"):
    """Waits until the port takes connections. The probe reads the greeting, so
    the log line of its connection is out before anything a test does next."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5) as probe:
                probe.settimeout(2.0)
                try:
                    probe.recv(512)
                except OSError:
                    pass  # another program that says nothing: still listening
                return True
        except OSError:
            time.sleep(0.02)
    return False


def wait_until(condition, timeout=60.0, step=0.05):
    """Polls condition until it gives something true; returns it, or None at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(step)


class Gateway:
    """One postbox process. The folder holds the store; it is also the working
    folder, so the mailbox path and the default postbox's index live there."""

    def __init__(self, folder=None, extra_args=(), env=None, smtp_port=None, pop3_port=None, listen="127.0.0.1",
                 runner=(), imap_port=None):
        self.own_folder = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix="postbox-e2e-")
        self.store = os.path.join(self.folder, "store.sqlite")
        self.listen = listen
        self.smtp_port = smtp_port or free_port()
        self.pop3_port = pop3_port or free_port()
        self.imap_port = imap_port or free_port()
        self.extra_args = list(extra_args)
        self.runner = list(runner)  # a program that runs postbox, such as a tracer
        self.env = dict(os.environ, **(env or {}))
        self.lines = []
        self.stderr = ""
        self.process = None
        self._cond = threading.Condition()

    # -- life --
    def start(self, wait=True):
        if self.process is not None:
            self.kill()
            self._close_pipes()
        # A test that names the IMAP port itself is waited for on that port.
        if "--imap-port" in self.extra_args:
            self.imap_port = int(self.extra_args[self.extra_args.index("--imap-port") + 1])
        # No free-space floor unless a test sets one: test machines may have little disk.
        args = self.runner + [POSTBOX, "--headless", "--store", self.store, "--listen", self.listen,
                "--smtp-port", str(self.smtp_port), "--pop3-port", str(self.pop3_port),
                "--imap-port", str(self.imap_port), "--min-free-space", "0"] + self.extra_args
        self.process = subprocess.Popen(args, cwd=self.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=self.env)
        self._readers = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self._readers:
            reader.start()
        if wait:
            # Both servers, so that no test talks to one that is not listening
            # yet; and the probes' own log lines are out before the test's
            # (POP3 logs its connection only after the greeting).
            for port, line in ((self.smtp_port, "Connection made by SMTP Server"),
                               (self.pop3_port, "Connection made by POP3 Mail Client"),
                               (self.imap_port, "Connection made by IMAP Mail Client")):
                seen = self.count_log(line)
                assert wait_for_port(port, host=self.listen), f"the server on port {port} did not start"
                assert self.wait_for_log(line, count=seen + 1), f"no log line for the probe of port {port}"
        return self

    def stop(self, timeout=30):
        """SIGTERM and wait; returns the exit code."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=timeout)
        self.join_readers()
        return code

    def make_store(self):
        """Starts the gateway once and stops it, as a new installation's first
        start does: the store then exists with its defaults."""
        self.start()
        code = self.stop()
        assert code == 0, f"postbox exited with {code}: {self.stderr}"
        return self

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def signal(self, sig):
        self.process.send_signal(sig)

    def join_readers(self):
        """Once the process has ended: every line it wrote is in lines and stderr."""
        for reader in getattr(self, "_readers", []):
            reader.join(timeout=5)  # its pipes reach their end

    def _close_pipes(self):
        self.join_readers()
        if self.process:
            for pipe in (self.process.stdout, self.process.stderr):
                try:
                    pipe.close()
                except OSError:
                    pass

    def cleanup(self):
        self.kill()
        self._close_pipes()
        if self.own_folder:
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    # -- log --
    def _read_stdout(self):
        for raw in self.process.stdout:
            with self._cond:
                self.lines.append(raw.rstrip(b"\n").decode("latin-1"))
                self._cond.notify_all()

    def _read_stderr(self):
        data = self.process.stderr.read()
        self.stderr = data.decode("latin-1")

    def wait_for_log(self, text, timeout=10.0, count=1):
        """Waits until `count` log lines equal (or start with, for text ending in '*') text."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if self.count_log(text) >= count:
                    return True
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)

    def logged_value(self, prefix, timeout=10.0):
        """The rest of the first log line that starts with prefix, once there is one."""
        assert self.wait_for_log(prefix + "*", timeout=timeout), self.lines
        with self._cond:
            return next(l for l in self.lines if l.startswith(prefix))[len(prefix):]

    def count_log(self, text):
        if text.endswith("*"):
            return sum(1 for l in self.lines if l.startswith(text[:-1]))
        return sum(1 for l in self.lines if l == text)

    # -- files --
    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def mail_files(self):
        return sorted(n for n in os.listdir(self.folder) if n.endswith(".pof"))

    def admin(self, *args, input=None):
        return run_admin(self.store, self.folder, self.env, *args, input=input)


def run_admin(store, folder, env, *args, input=None):
    """Runs an administration subcommand on a store. The first add-postbox on
    a store that does not exist yet makes it (--create)."""
    create = ["--create"] if args and args[0] == "add-postbox" and not os.path.exists(store) else []
    return subprocess.run([POSTBOX, *args, *create, "--store", store], cwd=folder, input=input,
                          capture_output=True, env=env, timeout=60)


def _text(data, pos):
    """A length-prefixed text at pos: (bytes, next position); IndexError/struct.error past the end."""
    n = data[pos]
    pos += 1
    if n == 0xFF:
        n = struct.unpack_from("<H", data, pos)[0]
        pos += 2
        if n == 0xFFFF:
            n = struct.unpack_from("<I", data, pos)[0]
            pos += 4
    if pos + n > len(data):
        raise IndexError("text past the end")
    return data[pos:pos + n], pos + n


def _record(data, pos):
    """One record at pos: ((state, sender, path, time), next position), or (None, pos + 4) at the end marker."""
    state = struct.unpack_from("<i", data, pos)[0]
    pos += 4
    if state == -1:
        return None, pos
    sender, pos = _text(data, pos)
    mail, pos = _text(data, pos)
    received = struct.unpack_from("<i", data, pos)[0]
    return (state, sender, mail, received), pos + 4


def read_index(path):
    """Parses an index file: a list of (state, sender, path, time) in file order."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 0
    entries = []
    while True:
        entry, pos = _record(data, pos)
        if entry is None:
            assert pos == len(data), "bytes after the end marker"
            return entries
        entries.append(entry)


MASK = (1 << 64) - 1


def content_hash(data):
    """The 64-bit hash an index log uses to name its index's content and check
    its records: 8-byte words in turn to four lanes, folded with the length."""
    def mixed(state, word):
        state = ((state ^ word) * 0x9FB21C651E98DF25) & MASK
        return state ^ (state >> 29)

    lanes = [0x9E3779B97F4A7C15, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9, 0x27D4EB2F165667C5]
    padded = data + b"\0" * (-len(data) % 8)
    for n, (word,) in enumerate(struct.iter_unpack("<Q", padded)):
        lanes[n % 4] = mixed(lanes[n % 4], word)
    state = len(data)
    for lane in lanes:
        state = mixed(state, lane)
    state ^= state >> 33
    state = (state * 0xFF51AFD7ED558CCD) & MASK
    state ^= state >> 33
    state = (state * 0xC4CEB9FE1A85EC53) & MASK
    return state ^ (state >> 33)


LOG_FRAME = b"\xfeLR\x01"


def _log_record(data, pos, framed):
    """The checked record of a log at pos: (entry, next position); None when none is whole there."""
    try:
        if framed:
            if data[pos:pos + 4] != LOG_FRAME:
                return None
            length = struct.unpack_from("<I", data, pos + 4)[0]
            end = pos + 8 + length
            entry, record_end = _record(data[:end], pos + 8)
        else:
            entry, end = _record(data, pos)
            record_end = end
        check = struct.unpack_from("<I", data, end)[0]
    except (IndexError, struct.error):
        return None
    if entry is None or record_end != end or check != content_hash(data[pos:end]) & 0xFFFFFFFF:
        return None
    return entry, end + 4


def read_log(index_path):
    """The index log beside an index file: ("missing" | "stale" | "extends", entries in the order appended).
    A log extends the index whose content (length and hash) its header names; a record that is not whole is
    passed over (in the framed layout, up to the next frame whose check holds)."""
    log_path = index_path + ".log"
    if not os.path.exists(log_path):
        return "missing", []
    with open(log_path, "rb") as f:
        data = f.read()
    index = b""
    if os.path.exists(index_path):
        with open(index_path, "rb") as f:
            index = f.read()
    if len(data) < 28 or data[:8] not in (b"PBOXLOG1", b"PBOXLOG2") or \
            struct.unpack_from("<I", data, 24)[0] != content_hash(data[:24]) & 0xFFFFFFFF:
        return "stale", []
    framed = data[:8] == b"PBOXLOG2"
    length, named = struct.unpack_from("<QQ", data, 8)
    if (length, named) != (len(index), content_hash(index)):
        return "stale", []
    pos = 28
    entries = []
    while pos < len(data):
        found = _log_record(data, pos, framed)
        if found is None:
            if not framed:
                break
            pos = data.find(LOG_FRAME, pos + 1)
            if pos < 0:
                break
            continue
        entries.append(found[0])
        pos = found[1]
    return "extends", entries


def listed_entries(index_path):
    """What a postbox lists on disk, newest first: the records its log adds, then its index file's."""
    entries = read_index(index_path) if os.path.exists(index_path) else []
    return list(reversed(read_log(index_path)[1])) + entries
