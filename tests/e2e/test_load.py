"""Many SMTP and POP3 clients at once, each served in a session of its own:
no message is lost or duplicated, every client gets a correct answer or a
clean refusal (a postbox in another session, too many sessions), and the
gateway's descriptors and memory return to where they were."""

import os
import random
import smtplib
import socket
import threading
import time
import unittest

from gateway import Gateway
from robust_util import Busy, Closed, Pop3, make_message, message_id, open_fds, rss_kib, run_threads, stuffed

POSTBOXES = ["anyone", "p1", "p2", "p3"]
SMTP_CLIENTS = 20
POP3_CLIENTS = 20
MESSAGES_PER_CLIENT = 3
SESSIONS_PER_CLIENT = 3
ROUNDS = 8
SOAK_SECONDS = 90.0
CLIENT_TIMEOUT = 60.0
RSS_MARGIN_KIB = 4096
CONNECT_TIMEOUT = 10.0
GREETING_TIMEOUT = 10.0


class Refused(Exception):
    """The connection was refused, reset or closed before the greeting: a clean refusal."""


class Stranded(Exception):
    """Connected, but no greeting came: the listen queue dropped the connection silently."""


class SynDropped(Exception):
    """The connection was not made in time: the listen queue is full."""


def open_greeted(port):
    """A connection whose greeting has arrived (and is still unread)."""
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=CONNECT_TIMEOUT)
    except (ConnectionRefusedError, ConnectionResetError) as e:
        raise Refused() from e
    except TimeoutError as e:
        raise SynDropped() from e
    try:
        sock.settimeout(GREETING_TIMEOUT)
        first = sock.recv(64, socket.MSG_PEEK)
        if not first:
            raise Refused()
        if first.startswith((b"421 Too many", b"-ERR Too many")):
            raise Refused()
    except ConnectionResetError as e:
        sock.close()
        raise Refused() from e
    except TimeoutError as e:
        sock.close()
        raise Stranded() from e
    except Refused:
        sock.close()
        raise
    sock.settimeout(CLIENT_TIMEOUT)
    return sock


class GreetedSMTP(smtplib.SMTP):
    """smtplib on a connection made by open_greeted."""

    def __init__(self, sock):
        self.greeted = sock
        super().__init__(timeout=CLIENT_TIMEOUT)
        self.connect("127.0.0.1", sock.getpeername()[1])

    def _get_socket(self, host, port, timeout):
        return self.greeted


class Ledger:
    def __init__(self):
        self.lock = threading.Lock()
        self.attempted = {}  # message id -> (postbox, bytes as the POP3 server must return them)
        self.sent = set()    # message ids that got "250 OK"
        self.collected = {}  # message id -> times collected
        self.errors = []
        self.waits = {Refused: 0, SynDropped: 0, Stranded: 0, Busy: 0}

    def error(self, text):
        with self.lock:
            self.errors.append(text)


class LoadTest(unittest.TestCase):
    def setUp(self):
        # Every client of a round is served at once.
        self.gateway = Gateway(extra_args=["--max-sessions", str(max(SMTP_CLIENTS, POP3_CLIENTS))])
        for name in POSTBOXES[1:]:
            self.assertEqual(self.gateway.admin("add-postbox", name).returncode, 0)
        self.gateway.start()
        self.ledger = Ledger()
        self.serial = 0
        self.serial_lock = threading.Lock()

    def tearDown(self):
        self.gateway.cleanup()

    def next_id(self):
        with self.serial_lock:
            self.serial += 1
            return f"load.{self.serial}@load.test"

    # ---- clients ----

    def greeted(self, port, deadline):
        """Connects until a greeting arrives; refusals and drops by the full listen queue are retried."""
        while True:
            try:
                return open_greeted(port)
            except (Refused, SynDropped, Stranded) as e:
                with self.ledger.lock:
                    self.ledger.waits[type(e)] += 1
                if time.monotonic() > deadline:
                    raise
                time.sleep(random.uniform(0.01, 0.1))

    def smtp_client(self, rng, deadline):
        client = GreetedSMTP(self.greeted(self.gateway.smtp_port, deadline))
        try:
            for _ in range(MESSAGES_PER_CLIENT):
                postbox = rng.choice(POSTBOXES)
                msgid = self.next_id()
                message = make_message(msgid, rng.choice([200, 2000, 20000, 60000]), rng)
                recipient = f"<{postbox}@load.test>" if postbox != "anyone" else "<someone@elsewhere.test>"
                # Known before it is sent: a POP3 client may collect it before sendmail returns.
                with self.ledger.lock:
                    self.ledger.attempted[msgid] = (postbox, stuffed(message))
                client.sendmail("load@load.test", [recipient], message)  # raises unless "250 OK"
                with self.ledger.lock:
                    self.ledger.sent.add(msgid)
            code, _ = client.quit()
            if code != 221:
                self.ledger.error(f"SMTP QUIT gave {code}")
        except (OSError, smtplib.SMTPException) as e:
            self.ledger.error(f"SMTP client: {e!r}")
        finally:
            client.close()

    def pop3_login(self, postbox, deadline):
        """A session on the postbox once no other session holds it."""
        while True:
            try:
                return Pop3(self.gateway.pop3_port, postbox, timeout=CLIENT_TIMEOUT,
                            sock=self.greeted(self.gateway.pop3_port, deadline))
            except Busy:
                with self.ledger.lock:
                    self.ledger.waits[Busy] += 1
                if time.monotonic() > deadline:
                    raise
                time.sleep(random.uniform(0.01, 0.05))

    def pop3_session(self, postbox, deadline):
        """One session that retrieves and deletes everything; counts it once QUIT got "+OK"."""
        try:
            client = self.pop3_login(postbox, deadline)
        except Busy as e:
            self.ledger.error(f"POP3 client on {postbox}: never free: {e!r}")
            return
        try:
            taken = []
            for number, size in client.listing():
                body = client.retr(number)
                taken.append((message_id(body), body))
                reply = client.command(f"DELE {number}")
                if reply != b"+OK Message deleted\r\n":
                    self.ledger.error(f"DELE {number} in {postbox}: {reply!r}")
            reply = client.quit()
            if reply != b"+OK\r\n":
                self.ledger.error(f"POP3 QUIT gave {reply!r}")
                return
            with self.ledger.lock:
                for msgid, body in taken:
                    self.ledger.collected[msgid] = self.ledger.collected.get(msgid, 0) + 1
                    sent = self.ledger.attempted.get(msgid)
                    if sent is None:
                        self.ledger.errors.append(f"{postbox}: unknown message {msgid!r}")
                    elif sent != (postbox, body):
                        self.ledger.errors.append(f"{postbox}: message {msgid} differs or is in the wrong postbox")
        except (OSError, Closed, AssertionError, ValueError) as e:
            self.ledger.error(f"POP3 client on {postbox}: {e!r}")
        finally:
            client.close()

    def pop3_client(self, rng, deadline):
        for _ in range(SESSIONS_PER_CLIENT):
            self.pop3_session(rng.choice(POSTBOXES), deadline)

    def run_round(self, rng):
        deadline = time.monotonic() + 120
        clients = [lambda r=random.Random(rng.random()): self.smtp_client(r, deadline) for _ in range(SMTP_CLIENTS)]
        clients += [lambda r=random.Random(rng.random()): self.pop3_client(r, deadline) for _ in range(POP3_CLIENTS)]
        rng.shuffle(clients)
        crashed = run_threads(clients, timeout=150)
        self.assertEqual(crashed, [], "a client thread failed")
        for postbox in POSTBOXES:  # collect what the clients left
            self.pop3_session(postbox, deadline)
        self.assertEqual(self.ledger.errors, [])

    def settled(self, pid, fds_limit):
        """Descriptors once the last connections are closed (they close just after the replies)."""
        deadline = time.monotonic() + 5
        while True:
            fds = open_fds(pid)
            if fds <= fds_limit or time.monotonic() > deadline:
                return fds
            time.sleep(0.05)

    def test_many_clients_at_once(self):
        rng = random.Random(4711)
        pid = self.gateway.process.pid
        started = time.monotonic()
        self.run_round(rng)  # warm-up
        fds_before, rss_before = self.settled(pid, 0), rss_kib(pid)
        rounds = 1
        while rounds < ROUNDS and time.monotonic() - started < SOAK_SECONDS:
            self.run_round(rng)
            rounds += 1
        fds_after, rss_after = self.settled(pid, fds_before), rss_kib(pid)

        ledger = self.ledger
        lost = [m for m in ledger.sent if m not in ledger.collected]
        duplicated = [m for m, n in ledger.collected.items() if n > 1]
        unacknowledged = [m for m in ledger.collected if m not in ledger.sent]
        print(f"\nload: {rounds} rounds of {SMTP_CLIENTS} SMTP and {POP3_CLIENTS} POP3 clients in "
              f"{time.monotonic() - started:.1f} s; messages sent {len(ledger.sent)}, received "
              f"{sum(ledger.collected.values())}, lost {len(lost)}, duplicated {len(duplicated)}, "
              f"refused for now {ledger.waits[Refused]}, connect timed out {ledger.waits[SynDropped]}, "
              f"connected without greeting {ledger.waits[Stranded]}, postbox in another session "
              f"{ledger.waits[Busy]}; open fds {fds_before} -> {fds_after}, "
              f"VmRSS {rss_before} KiB -> {rss_after} KiB", flush=True)
        self.assertEqual(lost, [])
        self.assertEqual(duplicated, [])
        self.assertEqual(unacknowledged, [], "delivered without 250 OK")
        self.assertLessEqual(fds_after, fds_before, "descriptors leaked")
        # Under the sanitizers freed memory waits in a quarantine, so RSS says
        # nothing there; LeakSanitizer checks for leaks at exit instead.
        if os.environ.get("POSTBOX_SANITIZED") != "1":
            self.assertLessEqual(rss_after, rss_before + RSS_MARGIN_KIB, "memory grew")
        self.assertEqual(self.gateway.stop(), 0)


if __name__ == "__main__":
    unittest.main()
