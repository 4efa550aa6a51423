"""What the gateway takes and what it tells the sender to bring again later:
the message size limit, the free space it keeps, the slowest mail data it
waits for."""

import os
import threading
import time
import unittest
import warnings

from gateway import Gateway
from robust_util import Closed, Conn

OK = b"250 OK\r\n"
READY = b"354 Ready to receive data\r\n"
TOO_LARGE = b"552 Message too large\r\n"
LOCAL_ERROR = b"451 Error on local file system\r\n"


def setUpModule():
    warnings.simplefilter("ignore", ResourceWarning)


def open_data(g):
    """A session that has sent MAIL, RCPT and DATA and got the go-ahead."""
    conn = Conn(g.smtp_port, timeout=20)
    assert conn.line().startswith(b"220")
    for line in ("MAIL FROM:<s@x>\r\n", "RCPT TO:<anyone@x>\r\n"):
        assert conn.command(line).startswith(b"250")
    reply = conn.command("DATA\r\n")
    return conn, reply


class GatewayCase(unittest.TestCase):
    extra_args = ()

    def setUp(self):
        self.g = Gateway(extra_args=self.extra_args)
        self.addCleanup(self.g.cleanup)
        self.g.start()


class SizeLimitTest(GatewayCase):
    extra_args = ("--max-message-size", "1000")

    def test_size_limit(self):
        g = self.g
        # (data bytes, the reply to the data, whether the session goes on)
        cases = [(1000, OK, True), (1001, TOO_LARGE, True), (2000, TOO_LARGE, True)]
        for size, reply, goes_on in cases:
            with self.subTest(size=size):
                files = g.mail_files()
                conn, ready = open_data(g)
                self.assertEqual(ready, READY)
                conn.send(b"x" * size + b"\r\n.\r\n")
                self.assertEqual(conn.line(), reply)
                self.assertEqual(conn.command("NOOP\r\n"), OK, "the session goes on")
                conn.close()
                self.assertEqual(len(g.mail_files()), len(files) + (reply == OK), "a refused message left a file")
        self.assertTrue(g.wait_for_log("Mail refused: Message too large", count=2), g.lines[-5:])

        # A sender that keeps going past twice the limit is cut off.
        files = g.mail_files()
        conn, ready = open_data(g)
        sender = threading.Thread(target=self.push, args=(conn, b"y" * 100000), daemon=True)
        sender.start()
        self.assertEqual(conn.line(), TOO_LARGE)
        self.assertTrue(conn.ends_cleanly(10), "the session goes on past twice the limit")
        sender.join(20)
        conn.close()
        self.assertEqual(g.mail_files(), files)

    @staticmethod
    def push(conn, data):
        try:
            conn.send(data)
        except OSError:
            pass


class FreeSpaceTest(GatewayCase):
    extra_args = ("--min-free-space", str(1 << 62))  # more than any disk has free

    def test_too_little_free_space_refuses_for_now_and_makes_no_file(self):
        conn, reply = open_data(self.g)
        self.assertEqual(reply, b"452 Insufficient system storage\r\n")
        self.assertEqual(conn.command("NOOP\r\n"), OK, "the session goes on")
        conn.close()
        self.assertEqual(self.g.mail_files(), [])
        self.assertTrue(self.g.wait_for_log("Mail refused: Insufficient system storage"))


class DataRateTest(GatewayCase):
    # At least 2,000 bytes a second once the first second has passed.
    extra_args = ("--smtp-min-data-rate", "2000", "--smtp-rate-grace", "1")

    def test_a_trickling_sender_is_cut_off_and_a_fast_one_is_not(self):
        conn, ready = open_data(self.g)
        self.assertEqual(ready, READY)
        started = time.monotonic()
        try:
            while time.monotonic() - started < 30 and not self.g.count_log("SMTP session timed out"):
                conn.send(b"z" * 100)  # about 1,000 bytes a second
                time.sleep(0.1)
        except OSError:
            pass  # cut off while sending
        self.assertTrue(self.g.wait_for_log("SMTP session timed out"))
        reply = b""
        try:
            reply = conn.read_until(b"\r\n")
        except Closed:
            pass
        self.assertEqual(reply, LOCAL_ERROR)
        conn.close()
        self.assertEqual(self.g.mail_files(), [])

        conn, ready = open_data(self.g)
        conn.send(b"fast\r\n" * 10000 + b".\r\n")
        self.assertEqual(conn.line(), OK)
        conn.close()


if __name__ == "__main__":
    unittest.main()
