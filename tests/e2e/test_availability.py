"""No client can hold the gateway up for the others: sessions run side by side,
idle and trickling clients delay nobody, a burst of connections is greeted or
told to come back, a shutdown ends within its grace, and a lack of
descriptors only pauses the accepting."""

import contextlib
import os
import resource
import signal
import socket
import ssl
import threading
import time
import unittest
import warnings

from gateway import Gateway, free_port, wait_until
from robust_util import Closed, Conn, fetch_all, make_message, pop3_when_free, smtp_send, stuffed

SMTP_BUSY = b"421 Too many connections, try again later\r\n"
POP3_BUSY = b"-ERR Too many connections, try again later\r\n"
CLOSING = b"421 Service closing\r\n"


def setUpModule():
    warnings.simplefilter("ignore", ResourceWarning)


class Trickle:
    """Sends bytes one at a time, a little apart, until stopped: a client that
    keeps its session busy without ever finishing what it sends."""

    def __init__(self, conn, data, gap=0.05):
        self.conn, self.data, self.gap = conn, data, gap
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        for byte in self.data:
            if self.stop.wait(self.gap):
                return
            with contextlib.suppress(OSError):
                self.conn.send(bytes([byte]))

    def end(self):
        self.stop.set()
        self.thread.join(10)


def smtp_open(g):
    conn = Conn(g.smtp_port)
    assert conn.line().startswith(b"220"), "no greeting"
    return conn


def pop3_open(g):
    conn = Conn(g.pop3_port)
    assert conn.line().startswith(b"+OK"), "no greeting"
    return conn


# ---- clients that hold a session: each returns (connection, trickle or None) ----

def smtp_idle(g):
    conn = smtp_open(g)
    assert conn.command("HELO idle\r\n").startswith(b"250")
    return conn, None


def smtp_trickling_command(g):
    conn = smtp_open(g)
    return conn, Trickle(conn, b"VRFY " + b"t" * 1000)


def smtp_trickling_data(g):
    conn = smtp_open(g)
    for line in ("MAIL FROM:<slow@x>\r\n", "RCPT TO:<held@x>\r\n"):
        assert conn.command(line).startswith(b"250")
    assert conn.command("DATA\r\n") == b"354 Ready to receive data\r\n"
    return conn, Trickle(conn, b"Subject: slow\r\n\r\n" + b"s" * 1000)


def pop3_idle_before_login(g):
    return pop3_open(g), None


def pop3_idle_logged_in(g):
    # The postbox may still be in the session of a holder whose client has
    # just gone: the login is tried again until that session has ended.
    deadline = time.monotonic() + 10
    while True:
        conn = pop3_open(g)
        reply = conn.command("USER held\r\n")
        if reply == b"+OK User name accepted\r\n":
            break
        conn.close()
        assert time.monotonic() < deadline, reply
        time.sleep(0.02)
    assert conn.command("PASS x\r\n") == b"+OK Password accespted\r\n"
    assert conn.command("DELE 1\r\n") == b"+OK Message deleted\r\n"
    return conn, None


def pop3_trickling_command(g):
    conn = pop3_open(g)
    return conn, Trickle(conn, b"USER " + b"t" * 1000)


HOLDERS = [smtp_idle, smtp_trickling_command, smtp_trickling_data, pop3_idle_before_login, pop3_idle_logged_in,
           pop3_trickling_command]


class SessionsSideBySideTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.g = Gateway()
        for name in ("held", "free"):
            assert cls.g.admin("add-postbox", name).returncode == 0
        cls.g.start()
        smtp_send(cls.g.smtp_port, ["<held@x>"], make_message("held.1@x", 400))

    @classmethod
    def tearDownClass(cls):
        cls.g.cleanup()

    def deliver_to_held(self):
        """A whole SMTP delivery, DATA and the directory lock included."""
        msgid = f"second.{time.monotonic_ns()}@x"
        smtp_send(self.g.smtp_port, ["<held@x>"], make_message(msgid, 2000), timeout=10)
        return msgid

    def collect_from_free(self):
        """A whole POP3 session on another postbox: login, STAT, LIST, QUIT."""
        client = pop3_when_free(self.g.pop3_port, "free", timeout=10)
        try:
            self.assertTrue(client.command("STAT").startswith(b"+OK 0 0"))
            client.listing()
            self.assertEqual(client.quit(), b"+OK\r\n")
        finally:
            client.close()

    def test_a_held_session_delays_no_second_client(self):
        # Every pair of a client that holds its session and a second client of
        # either protocol. The second is served in full while the first still
        # holds its session; were they served one after the other, it would
        # wait for the first client's time limit (minutes), and its own
        # 10-second limit would fail the test.
        for holder in HOLDERS:
            for second in (self.deliver_to_held, self.collect_from_free):
                with self.subTest(holder=holder.__name__, second=second.__name__):
                    conn, trickle = holder(self.g)
                    try:
                        started = time.monotonic()
                        second()
                        print(f"\n{holder.__name__} / {second.__name__}: second client served in "
                              f"{time.monotonic() - started:.3f} s", end="", flush=True)
                        if trickle is None:  # the holder's session is still there, and answers
                            reply = conn.command("NOOP\r\n")
                            self.assertIn(reply, (b"250 OK\r\n", b"+OK\r\n", b"-ERR Command not understood\r\n"))
                        else:
                            self.assertTrue(trickle.thread.is_alive(), "the holder stopped before the second")
                    finally:
                        if trickle:
                            trickle.end()
                        conn.close()

    def test_delivery_to_a_postbox_in_session_shows_in_its_next_session(self):
        conn, _ = pop3_idle_logged_in(self.g)
        try:
            before = conn.command("STAT\r\n")
            msgid = self.deliver_to_held()
            self.assertEqual(conn.command("STAT\r\n"), before, "the session's numbering changed")
            conn.send(b"QUIT\r\n")
            self.assertEqual(conn.line(), b"+OK\r\n")
        finally:
            conn.close()
        self.assertIn(msgid, fetch_all(self.g.pop3_port, "held"))


class BurstTest(unittest.TestCase):
    def test_every_connection_of_a_burst_is_greeted_or_told_to_come_back(self):
        g = Gateway()
        self.addCleanup(g.cleanup)
        g.start()
        for port, greeting, busy in ((g.smtp_port, b"220 ", SMTP_BUSY), (g.pop3_port, b"+OK ", POP3_BUSY)):
            with self.subTest(port=port):
                conns = [Conn(port, timeout=10) for _ in range(200)]
                try:
                    def first(c):
                        try:
                            return c.line()
                        except Closed:
                            return b""  # a silent session closed to make room for a newer connection
                    firsts = [first(c) for c in conns]  # none may hang
                    greeted = [c for c, f in zip(conns, firsts) if f.startswith(greeting)]
                    refused = [c for c, f in zip(conns, firsts) if f == busy]
                    closed = [c for c, f in zip(conns, firsts) if f == b""]
                    self.assertEqual(len(greeted) + len(refused) + len(closed), 200, set(firsts))
                    self.assertGreaterEqual(len(greeted), 1)
                    for c in refused:
                        self.assertTrue(c.ends_cleanly(10), "a refused connection stays open")
                finally:
                    for c in conns:
                        c.close()


def tls_client_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # the gateway's own self-signed certificate
    return context


class HandshakeLimitTest(unittest.TestCase):
    def test_silent_clients_are_cut_off_at_the_handshake_limit_and_talking_ones_are_not(self):
        smtps, pop3s = free_port(), free_port()
        g = Gateway(extra_args=["--handshake-timeout", "1", "--smtp-timeout", "300", "--pop3-timeout", "300",
                                "--smtps-port", str(smtps), "--pop3s-port", str(pop3s)])
        self.addCleanup(g.cleanup)
        g.start()
        # Silent: greeted (plain ports) or connected (TLS ports, where the client
        # speaks first), and then nothing.
        silent = {"smtp": smtp_open(g), "pop3": pop3_open(g), "smtps": Conn(smtps), "pop3s": Conn(pop3s)}
        # Talking: each has sent its first command line, after the handshake on the TLS ports.
        talking = {"smtp": smtp_open(g), "pop3": pop3_open(g)}
        for name, port in (("smtps", smtps), ("pop3s", pop3s)):
            raw = socket.create_connection(("127.0.0.1", port), timeout=10)
            talking[name] = Conn(port, sock=tls_client_context().wrap_socket(raw))
            self.assertTrue(talking[name].line().startswith((b"220", b"+OK")))
        for name, conn in talking.items():
            self.assertTrue(conn.command("NOOP\r\n").startswith((b"250", b"+OK", b"-ERR")), name)
        try:
            for name, conn in silent.items():
                self.assertTrue(conn.ends_cleanly(30), f"a silent {name} client keeps its session")
            self.assertTrue(g.wait_for_log("SMTP session timed out"))
            # Longer idle now than the silent ones were: a client that has
            # spoken is held to the command timeout.
            for name, conn in talking.items():
                self.assertTrue(conn.command("NOOP\r\n").startswith((b"250", b"+OK", b"-ERR")), name)
        finally:
            for conn in list(silent.values()) + list(talking.values()):
                conn.close()


def connect_from(source, port):
    return Conn(port, sock=socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0)))


class PerAddressLimitTest(unittest.TestCase):
    def test_one_address_gets_its_share_and_other_addresses_are_served(self):
        g = Gateway(extra_args=["--max-sessions-per-address", "2"])
        self.addCleanup(g.cleanup)
        g.start()
        for port, greeting, busy in ((g.smtp_port, b"220 ", SMTP_BUSY), (g.pop3_port, b"+OK ", POP3_BUSY)):
            with self.subTest(port=port):
                opened = []
                self.addCleanup(lambda: [c.close() for c in opened])

                def greeted(source):
                    # The probes of the start may not have ended yet: tried again until greeted.
                    def attempt():
                        conn = connect_from(source, port)
                        if conn.line().startswith(greeting):
                            opened.append(conn)
                            return conn
                        conn.close()
                        return None
                    conn = wait_until(attempt, timeout=10)
                    self.assertIsNotNone(conn, f"{source} is not served")
                    return conn

                first, _ = greeted("127.0.0.1"), greeted("127.0.0.1")
                third = connect_from("127.0.0.1", port)
                self.assertEqual(third.line(), busy)
                self.assertTrue(third.ends_cleanly(10), "a refused connection stays open")
                third.close()
                other = greeted("127.0.0.2")
                self.assertTrue(other.command("NOOP\r\n").startswith((b"250", b"+OK", b"-ERR")))
                # A session that ends gives its place back to its address.
                first.send(b"QUIT\r\n")
                self.assertTrue(first.ends_cleanly(10))
                greeted("127.0.0.1")


class ShutdownTest(unittest.TestCase):
    GRACE = 3

    def test_shutdown_ends_every_kind_of_session_within_the_grace(self):
        g = Gateway(extra_args=["--shutdown-grace", str(self.GRACE)])
        self.addCleanup(g.cleanup)
        for name in ("held", "big"):
            self.assertEqual(g.admin("add-postbox", name).returncode, 0)
        g.start()
        kept = make_message("kept@x", 400)
        smtp_send(g.smtp_port, ["<held@x>"], kept)
        smtp_send(g.smtp_port, ["<big@x>"], b"Subject: big\r\n\r\n" + (b"b" * 1022 + b"\r\n") * 32 * 1024)
        files = g.mail_files()

        idle, _ = smtp_idle(g)
        command, command_trickle = smtp_trickling_command(g)
        data, trickle = smtp_trickling_data(g)
        pop3, _ = pop3_idle_logged_in(g)
        retr = pop3_open(g)
        for line in ("USER big\r\n", "PASS x\r\n"):
            self.assertTrue(retr.command(line).startswith(b"+OK"))
        retr.send(b"RETR 1\r\n")
        self.assertTrue(retr.line().startswith(b"+OK"))  # and then nothing more is read
        try:
            started = time.monotonic()
            g.signal(signal.SIGTERM)
            self.assertEqual(idle.read_until(b"\r\n"), CLOSING, "an idle SMTP session is told at once")
            self.assertEqual(command.read_until(b"\r\n"), CLOSING, "so is one in the middle of a command line")
            self.assertTrue(pop3.ends_cleanly(10), "an idle POP3 session ends at once")
            code = g.process.wait(timeout=self.GRACE + 15)
            elapsed = time.monotonic() - started
            print(f"\nshutdown with a trickling message and a stalled retrieval: {elapsed:.2f} s "
                  f"(grace {self.GRACE} s)", flush=True)
            self.assertEqual(code, 0)
            self.assertGreaterEqual(elapsed, self.GRACE - 0.5, "the message in progress got no grace")
            # The message in progress was cut off when the grace was over; it left no file.
            with contextlib.suppress(Closed, OSError):
                self.assertEqual(data.read_until(b"\r\n"), CLOSING)
        finally:
            trickle.end()
            command_trickle.end()
            for c in (idle, command, data, pop3, retr):
                c.close()
        self.assertEqual(g.mail_files(), files)
        self.assertTrue(g.wait_for_log("Mail refused: Service closing"), g.lines[-5:])

        # The idle POP3 session applied no deletion; the store was saved.
        g.start()
        self.assertEqual(fetch_all(g.pop3_port, "held"), {"kept@x": [stuffed(kept)]})
        self.assertEqual(g.stop(), 0)


def sockets_of(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
    return count


class AcceptTest(unittest.TestCase):
    def test_lack_of_descriptors_pauses_accepting_and_is_logged_once(self):
        g = Gateway()
        self.addCleanup(g.cleanup)
        g.start()
        pid = g.process.pid
        # Once the start-up probes' sessions are gone (only the three listening
        # sockets and the control socket are left), room for exactly one more
        # descriptor (the lowest free number below the limit): the first client's connection.
        self.assertTrue(wait_until(lambda: sockets_of(pid) == 4), "the probes' sessions did not end")
        open_fds = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
        limit = next(n for n in range(1, 1 << 16) if n - len([fd for fd in open_fds if fd < n]) == 1)
        try:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
        except (OSError, ValueError) as e:
            self.skipTest(f"cannot lower the descriptor limit of the gateway: {e}")
        first = smtp_open(g)
        waiting = Conn(g.smtp_port)  # connected, but not accepted for now
        line = "SMTP server cannot take connections for now (Socket Error :24); trying again"
        self.assertTrue(g.wait_for_log(line), g.lines[-5:])
        self.assertEqual(first.command("NOOP\r\n"), b"250 OK\r\n", "the session in progress goes on")
        self.assertEqual(first.command("QUIT\r\n"), b"221 OK\r\n")
        first.close()
        # The freed descriptor takes the waiting connection on a retry.
        self.assertTrue(waiting.line().startswith(b"220"))
        self.assertEqual(waiting.command("QUIT\r\n"), b"221 OK\r\n")
        waiting.close()
        self.assertEqual(g.count_log(line), 1, "logged more than once")


if __name__ == "__main__":
    unittest.main()
