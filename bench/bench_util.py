"""Helpers the benchmark load clients share: free ports on 127.0.0.1, waiting
for a server to listen, message bodies as the store keeps them, a line
client for one socket, a provider's Maildir filled as a delivery agent leaves
it, the tests' Dovecot, one fetchmail run, and a process's peak memory."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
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


def fill_maildir(maildir, uid, gid, count, size, headers):
    """count messages of about size bytes straight into the Maildir's cur/, as a
    delivery agent leaves them, headers(n) giving message n's header lines;
    what was there and Dovecot's own index are dropped first, so each
    collector starts from the same state."""
    for sub in ("cur", "new", "tmp"):
        folder = os.path.join(maildir, sub)
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
    for name in os.listdir(maildir):
        if name.startswith("dovecot"):
            os.unlink(os.path.join(maildir, name))
    body = message_bytes(max(size - 200, 10)).replace(b"\r\n", b"\n")
    write_maildir(maildir, uid, gid, (headers(n) + b"\n" + body + b"\n" for n in range(count)), 1700000000)


def write_maildir(maildir, uid, gid, messages, first):
    """Writes messages (bytes each) into the Maildir's cur/ as a delivery agent
    leaves them, owned by uid:gid, the n-th dated first + n."""
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
    for n, data in enumerate(messages):
        path = os.path.join(maildir, "cur", f"{first + n}.M{n}P1.bench:2,")
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, uid, gid)


def fetchmail_poll(port, protocol, user, password, cert, smtp_port):
    """The fetchmailrc line that takes every message of one account over TLS
    (checked against cert) into the SMTP port as fred@office.test and deletes it."""
    return (f'poll localhost via 127.0.0.1 service {port} protocol {protocol.upper()} user "{user}" '
            f'password "{password}" ssl sslcertck sslcertfile "{cert}" sslcommonname localhost '
            f'smtphost 127.0.0.1/{smtp_port} smtpname fred@office.test fetchall nokeep\n')


def fetchmail_once(polls):
    """Runs fetchmail once over the poll lines, in a home of its own; the seconds it took."""
    home = tempfile.mkdtemp(prefix="postbox-bench-fetchmail-")
    try:
        rc = os.path.join(home, "fetchmailrc")
        with open(rc, "w") as f:
            f.writelines(polls)
        os.chmod(rc, 0o600)
        start = time.monotonic()
        result = subprocess.run(["fetchmail", "--nodetach", "--nosyslog", "-f", rc,
                                 "--pidfile", os.path.join(home, "fetchmail.pid")],
                                env=dict(os.environ, HOME=home, FETCHMAILHOME=home), capture_output=True,
                                timeout=3600)
        elapsed = time.monotonic() - start
        assert result.returncode == 0, result.stderr
        return elapsed
    finally:
        shutil.rmtree(home, ignore_errors=True)


def peak_memory(pid):
    """The process's peak resident memory in KiB, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None
def tests_dovecot(accounts):
    """The tests' Dovecot (tests/e2e/dovecot.py: its own configuration, users
    and ephemeral ports), one Maildir for each of accounts ({name: password});
    started by its start()."""
    if E2E not in sys.path:
        sys.path.insert(0, E2E)
    from dovecot import DovecotProvider
    return DovecotProvider(accounts=accounts)


def fill_account(dc, account, messages, first=1766739600):
    """Writes messages (bytes each) straight into the account's Maildir, owned
    by Dovecot's mail user."""
    write_maildir(dc.maildir_of(account), dc.uid, dc.gid, messages, first)
