"""POP3 logins against guessing: a refused PASS is answered only after a delay,
the third ends the session, each is logged with the client's address, a name
that no postbox has costs the same, and a postbox without a password opens
only to this machine."""

import socket
import threading
import time
import unittest
import warnings

from gateway import Gateway
from robust_util import Conn

DELAY = 2.0  # seconds a refused PASS waits for its answer
USER_OK = b"+OK User name accepted\r\n"
PASS_OK = b"+OK Password accespted\r\n"
WRONG = b"-ERR Invalid Password\r\n"
NOT_ACCEPTED = b"-ERR Password not accepted\r\n"
LOCKED = b"-ERR Failed to lock postbox\r\n"


def setUpModule():
    warnings.simplefilter("ignore", ResourceWarning)


def non_loopback_address():
    """An IPv4 address of this machine outside 127.0.0.0/8, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.connect(("192.0.2.1", 9))  # no packet is sent; the route picks the source
            address = probe.getsockname()[0]
        except OSError:
            return None
    return None if address.startswith("127.") else address


def wait_for_free(conn, password, timeout=10.0):
    """PASS again while the postbox is still held by a session that is ending."""
    deadline = time.monotonic() + timeout
    while True:
        reply = conn.command(f"PASS {password}\r\n")
        if reply != LOCKED or time.monotonic() > deadline:
            return reply == PASS_OK
        time.sleep(0.02)


def timed(conn, line):
    started = time.monotonic()
    reply = conn.command(line)
    return reply, time.monotonic() - started


class LoginTest(unittest.TestCase):
    def setUp(self):
        self.g = Gateway()
        self.addCleanup(self.g.cleanup)
        for name in ("bob", "carol"):
            self.assertEqual(self.g.admin("add-postbox", name).returncode, 0)
        self.assertEqual(self.g.admin("set-password", "bob", input=b"secret\n").returncode, 0)
        self.g.start()

    def connect(self):
        conn = Conn(self.g.pop3_port)
        self.addCleanup(conn.close)
        self.assertTrue(conn.line().startswith(b"+OK"))
        return conn

    def test_refused_passwords_wait_are_logged_and_the_third_ends_the_session(self):
        conn = self.connect()
        # An unknown name costs what a known one does, and counts the same.
        for user, user_reply, pass_reply in (("bob", USER_OK, WRONG), ("nobody", USER_OK, WRONG),
                                             ("bob", USER_OK, WRONG)):
            with self.subTest(user=user):
                self.assertEqual(conn.command(f"USER {user}\r\n"), user_reply)
                reply, took = timed(conn, "PASS guess\r\n")
                self.assertEqual(reply, pass_reply)
                self.assertGreaterEqual(took, DELAY - 0.1)
        self.assertTrue(conn.ends_cleanly(10), "the third refused PASS does not end the session")
        for name in ("bob", "nobody"):
            self.assertTrue(self.g.wait_for_log(f"Login failed for {name} from 127.0.0.1"), self.g.lines[-5:])
        self.assertEqual(self.g.count_log("Login failed for *"), 3)

        # A fresh session logs in with the right password at once.
        conn = self.connect()
        self.assertEqual(conn.command("USER bob\r\n"), USER_OK)
        self.assertEqual(conn.command("PASS secret\r\n"), PASS_OK)

    def test_user_reserves_nothing_and_pass_takes_the_postbox(self):
        # USER alone, as often as a stranger likes, keeps no owner out.
        squatters = [self.connect() for _ in range(2)]
        for conn in squatters:
            self.assertEqual(conn.command("USER bob\r\n"), USER_OK)
        owner = self.connect()
        self.assertEqual(owner.command("USER bob\r\n"), USER_OK)
        self.assertEqual(owner.command("PASS secret\r\n"), PASS_OK)

        # Once a session holds the postbox, the right password is told so; a
        # wrong one is refused as ever, so the hold tells a guesser nothing.
        second = self.connect()
        self.assertEqual(second.command("USER bob\r\n"), USER_OK)
        self.assertEqual(second.command("PASS secret\r\n"), LOCKED)
        reply, took = timed(second, "PASS guess\r\n")
        self.assertEqual(reply, WRONG)
        self.assertGreaterEqual(took, DELAY - 0.1)
        for conn in squatters:
            self.assertEqual(conn.command("PASS secret\r\n"), LOCKED)

        # Released at QUIT, it is free for the next PASS.
        self.assertEqual(owner.command("QUIT\r\n"), b"+OK\r\n")
        self.assertTrue(owner.ends_cleanly(10))
        self.assertTrue(wait_for_free(second, "secret"), "the postbox stays held after QUIT")

    def test_pass_before_any_user_is_refused_at_once(self):
        conn = self.connect()
        self.assertEqual(conn.command("PASS guess\r\n"), NOT_ACCEPTED)
        self.assertEqual(conn.command("NOOP\r\n"), b"-ERR Command not understood\r\n")
        self.assertEqual(self.g.count_log("Login failed for *"), 0)

    def test_a_slow_password_check_holds_up_no_other_session(self):
        # While one session waits out its refused PASS, another logs in and is served.
        slow = self.connect()
        self.assertEqual(slow.command("USER bob\r\n"), USER_OK)
        result = {}
        waiter = threading.Thread(target=lambda: result.setdefault("reply", slow.command("PASS guess\r\n")))
        waiter.start()
        self.assertTrue(self.g.wait_for_log("Login failed for bob from 127.0.0.1"))
        other = self.connect()
        for line, reply in (("USER carol\r\n", USER_OK), ("PASS any\r\n", PASS_OK), ("STAT\r\n", b"+OK 0 0\r\n")):
            self.assertEqual(other.command(line), reply)
        self.assertTrue(waiter.is_alive(), "the refused PASS was answered before the delay")
        waiter.join(10)
        self.assertEqual(result.get("reply"), WRONG)


class RemoteLoginTest(unittest.TestCase):
    """The gateway listens on an address of this machine outside 127.0.0.0/8;
    a client connecting from there counts as another machine."""

    def setUp(self):
        self.address = non_loopback_address()
        if self.address is None:
            self.skipTest("this machine has no IPv4 address outside 127.0.0.0/8")
        self.g = Gateway(listen=self.address)
        self.addCleanup(self.g.cleanup)
        self.assertEqual(self.g.admin("add-postbox", "bob").returncode, 0)
        self.assertEqual(self.g.admin("set-password", "bob", input=b"secret\n").returncode, 0)
        self.g.start()

    def test_a_postbox_without_a_password_opens_only_to_this_machine(self):
        sock = socket.create_connection((self.address, self.g.pop3_port), timeout=20)
        conn = Conn(0, sock=sock)
        self.addCleanup(conn.close)
        self.assertTrue(conn.line().startswith(b"+OK"))
        self.assertEqual(conn.command("USER anyone\r\n"), USER_OK)
        reply, took = timed(conn, "PASS whatever\r\n")
        self.assertEqual(reply, WRONG)
        self.assertGreaterEqual(took, DELAY - 0.1)
        self.assertTrue(self.g.wait_for_log(f"Login failed for anyone from {self.address}"))
        self.assertTrue(self.g.wait_for_log("Login refused: postbox anyone has no password"))
        # A postbox with a password opens from there.
        self.assertEqual(conn.command("USER bob\r\n"), USER_OK)
        self.assertEqual(conn.command("PASS secret\r\n"), PASS_OK)


if __name__ == "__main__":
    unittest.main()
