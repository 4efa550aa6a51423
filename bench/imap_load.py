"""IMAP figures for postbox side by side with Dovecot on the same machine and
the same messages, measured by one raw-socket client that only looks for
the tagged reply (so the client costs the same for both servers):

  fetch-envelope  SELECT + FETCH 1:* (UID FLAGS RFC822.SIZE ENVELOPE), 10,000 messages
  fetch-bodies    UID FETCH 1:* BODY.PEEK[], 1,000 messages of 4 KiB
  search-subject  SEARCH SUBJECT on 10,000 messages
  select-100k     SELECT of a 100,000-message INBOX
  push            SMTP 250 to the untagged EXISTS in an IDLE session (postbox only)
  memory          RSS an idle selected session on the 100,000-message INBOX adds (postbox only)

    python3 bench/imap_load.py POSTBOX_BINARY [--rounds R] [--scale F]

--scale shrinks every message count (0.01 for a quick look). Dovecot is the
tests' own (tests/e2e/dovecot.py, through bench_util), its Maildirs filled
with the same messages; its index is built by one SELECT before anything is
timed, as a running server has it."""

import argparse
import os
import shutil
import smtplib
import socket
import statistics
import subprocess
import tempfile
import threading
import time

from bench_util import fill_account, free_port, tests_dovecot, wait_for_port

PASSWORD = "bench-secret"
def message(n, size):
    """One message of about size bytes, subjects with a word every 100th has."""
    word = "needle" if n % 100 == 0 else "hay"
    head = (f"From: Sender {n} <sender{n}@example.com>\r\nTo: Fred <fred@office.example>\r\n"
            f"Subject: message {n} {word}\r\nDate: Sat, 26 Dec 2026 09:00:00 +0000\r\n"
            f"Message-ID: <{n}.bench@example.com>\r\n\r\n").encode()
    body = bytearray()
    i = 0
    while len(head) + len(body) < size:
        body += (b"%07d " % i + b"x" * 70) + b"\r\n"
        i += 1
    return head + bytes(body[:max(0, size - len(head))])


class Client:
    """One IMAP connection; each command waits for its tagged reply only."""

    def __init__(self, port, user):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=600)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = bytearray()
        self.tag = 0
        self._until(b"\r\n")
        self.command(f"LOGIN {user} {PASSWORD}")

    def _until(self, marker, start=0):
        while True:
            at = self.buffer.find(marker, start)
            if at >= 0:
                return at
            start = max(0, len(self.buffer) - len(marker))
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("server closed the connection")
            self.buffer += chunk

    def command(self, text):
        self.tag += 1
        tag = b"B%d " % self.tag
        self.buffer.clear()
        self.sock.sendall(tag + text.encode() + b"\r\n")
        at = self._tagged(tag)
        end = self._until(b"\r\n", at)
        reply = bytes(self.buffer[at:end])
        if not reply.startswith(tag + b"OK"):
            raise RuntimeError(f"{text}: {reply[:300]!r}")
        return len(self.buffer)

    def _tagged(self, tag):
        """Where the tagged reply starts: at the beginning or after a line end."""
        marker = b"\r\n" + tag
        start = 0
        while True:
            if self.buffer.startswith(tag):
                return 0
            at = self.buffer.find(marker, start)
            if at >= 0:
                return at + 2
            start = max(0, len(self.buffer) - len(marker))
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("server closed the connection")
            self.buffer += chunk

    def close(self):
        try:
            self.command("LOGOUT")
        except (OSError, RuntimeError, ConnectionError):
            pass
        self.sock.close()


def timed(rounds, action):
    figures = []
    for _ in range(rounds):
        start = time.perf_counter()
        action()
        figures.append(time.perf_counter() - start)
    return statistics.median(figures)


# ---- the two servers ----

class Gateway:
    def __init__(self, binary):
        self.binary = binary
        self.folder = tempfile.mkdtemp(prefix="postbox-bench-imap-")
        self.store = os.path.join(self.folder, "store.sqlite")
        self.smtp_port, self.pop3_port, self.port = free_port(), free_port(), free_port()
        self.process = None

    def admin(self, *args, input=None):
        subprocess.run([self.binary, *args, "--store", self.store], cwd=self.folder, input=input, check=True,
                       capture_output=True)

    def start(self):
        self.process = subprocess.Popen(
            [self.binary, "--headless", "--store", self.store, "--listen", "127.0.0.1", "--smtp-port",
             str(self.smtp_port), "--pop3-port", str(self.pop3_port), "--imap-port", str(self.port),
             "--min-free-space", "0", "--max-sessions", "64"],
            cwd=self.folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for port in (self.smtp_port, self.port):
            assert wait_for_port(port, timeout=60), f"postbox did not listen on {port}"

    def setup_users(self, users):
        self.admin("add-postbox", users[0], "--create")
        for user in users[1:]:
            self.admin("add-postbox", user)
        for user in users:
            self.admin("set-password", user, input=(PASSWORD + "\n").encode())

    def fill(self, user, count, size):
        """Delivers count messages over SMTP, over several connections at once."""
        def deliver(first, step):
            with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=120) as smtp:
                for n in range(first, count, step):
                    smtp.sendmail("sender@example.com", [f"{user}@office.example"], message(n, size))
        threads = [threading.Thread(target=deliver, args=(i, 8)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait(timeout=60)
        shutil.rmtree(self.folder, ignore_errors=True)


class Dovecot:
    """The tests' Dovecot, its Maildirs filled with the same messages."""

    def __init__(self):
        self.provider = None
        self.port = None

    def setup_users(self, users):
        self.provider = tests_dovecot({user: PASSWORD for user in users})
        self.port = self.provider.imap_port

    def fill(self, user, count, size):
        fill_account(self.provider, user, (message(n, size) for n in range(count)))

    def start(self):
        self.provider.start()

    def stop(self):
        if self.provider:
            self.provider.cleanup()


# ---- the figures ----

def measure(server, counts, rounds):
    """Each figure on a connection logged in beforehand, so that neither
    server's password check (postbox hashes with Argon2id, the Dovecot here
    keeps plain passwords) is in it."""
    many, bodies, huge, search = (Client(server.port, user) for user in ("many", "bodies", "huge", "many"))
    search.command("EXAMINE INBOX")

    def select_fetch():
        many.command("SELECT INBOX")
        many.command("FETCH 1:* (UID FLAGS RFC822.SIZE ENVELOPE)")

    def fetch_bodies():
        bodies.command("EXAMINE INBOX")
        bodies.command("UID FETCH 1:* BODY.PEEK[]")

    for warm in (select_fetch, fetch_bodies, lambda: huge.command("EXAMINE INBOX"),
                 lambda: search.command('SEARCH SUBJECT "needle"')):  # indexes and caches built, files in memory
        warm()
    out = {
        "fetch-envelope": timed(rounds, select_fetch),
        "fetch-bodies": timed(rounds, fetch_bodies),
        "search-subject": timed(rounds, lambda: search.command('SEARCH SUBJECT "needle"')),
        "select-100k": timed(rounds, lambda: huge.command("EXAMINE INBOX")),
    }
    for c in (many, bodies, huge, search):
        c.close()
    return out


def push_latency(gateway, count):
    """Seconds from each SMTP 250 to the untagged EXISTS in an IDLE session."""
    c = Client(gateway.port, "push")
    c.command("SELECT INBOX")
    c.tag += 1
    c.buffer.clear()
    c.sock.sendall(b"I IDLE\r\n")
    c._until(b"+ ")
    figures = []
    with smtplib.SMTP("127.0.0.1", gateway.smtp_port, timeout=60) as smtp:
        for n in range(count):
            c.buffer.clear()
            smtp.sendmail("sender@example.com", ["push@office.example"], message(n, 1000))
            acknowledged = time.perf_counter()
            c._until(b" EXISTS\r\n")
            figures.append(time.perf_counter() - acknowledged)
    c.sock.sendall(b"DONE\r\n")
    c.sock.close()
    figures.sort()
    return figures[len(figures) // 2], figures[int(len(figures) * 0.99) - 1], figures[-1]


def idle_session_memory(gateway):
    """KiB an idle session that selected the 100,000-message INBOX adds to the gateway."""
    before = gateway.rss_kib()
    c = Client(gateway.port, "huge")
    c.command("SELECT INBOX")
    time.sleep(0.5)  # the session settles into waiting for its next command
    after = gateway.rss_kib()
    c.close()
    return after - before


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    counts = (max(1, int(10000 * args.scale)), max(1, int(1000 * args.scale)), max(1, int(100000 * args.scale)))
    users = ["many", "bodies", "huge", "push"]

    gateway, dovecot = Gateway(os.path.abspath(args.binary)), Dovecot()
    try:
        gateway.setup_users(users)
        gateway.start()
        dovecot.setup_users(users)
        for server in (gateway, dovecot):
            server.fill("many", counts[0], 2000)
            server.fill("bodies", counts[1], 4096)
            server.fill("huge", counts[2], 600)
        dovecot.start()
        figures = {"postbox": measure(gateway, counts, args.rounds), "dovecot": measure(dovecot, counts, args.rounds)}
        print(f"{'figure':16} {'postbox s':>10} {'dovecot s':>10} {'dovecot/postbox':>16}")
        for name in figures["postbox"]:
            p, d = figures["postbox"][name], figures["dovecot"][name]
            print(f"{name:16} {p:10.4f} {d:10.4f} {d / p:16.2f}")
        p50, p99, worst = push_latency(gateway, max(20, int(200 * min(1.0, args.scale * 10))))
        print(f"push            p50 {p50 * 1000:.1f} ms  p99 {p99 * 1000:.1f} ms  max {worst * 1000:.1f} ms")
        grown = idle_session_memory(gateway)
        print(f"memory          idle selected session on {counts[2]} messages: {grown} KiB "
              f"(goal {2048 + counts[2] * 100 // 1024} KiB)")
    finally:
        gateway.stop()
        dovecot.stop()


if __name__ == "__main__":
    main()
