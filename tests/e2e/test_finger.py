"""The finger trigger of the running gateway (SIGUSR1) against a finger server
on 127.0.0.1: what it sends, what it logs, how requests follow each other and
when it gives up."""

import signal
import socket
import sqlite3
import time
import unittest
import warnings

from finger_responder import FingerResponder
from gateway import Gateway, free_port

ATTEMPT = "Attempting to connect to mail server"
FAILED = "Connection failed"


def lines_after_attempt(gw, nth=1):
    """The log lines after the nth attempt line, up to the next one."""
    seen = 0
    out = None
    for line in list(gw.lines):
        if line == ATTEMPT:
            seen += 1
            if seen == nth:
                out = []
                continue
            if seen > nth:
                break
        if out is not None:
            out.append(line)
    return out


class FingerTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.responders = []
        self.gw = None

    def tearDown(self):
        for r in self.responders:
            r.close()
        if self.gw:
            self.gw.cleanup()

    def responder(self, **kw):
        r = FingerResponder(**kw)
        self.responders.append(r)
        return r

    def gateway(self, server, account="wendmoor-account", extra_args=()):
        self.gw = Gateway(extra_args=extra_args).make_store()
        result = self.gw.admin("mail-server", server, account)
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.gw

    def finger(self):
        self.gw.signal(signal.SIGUSR1)

    def test_answer_lines_are_logged_in_order_after_the_attempt(self):
        r = self.responder(answer=b"Login: acct\r\nPlan:\r\nDelivering 3 messages\r\n")
        gw = self.gateway(r.address, "acct").start()
        self.finger()
        self.assertTrue(r.wait_for_requests(1))
        self.assertTrue(gw.wait_for_log("Delivering 3 messages"))
        self.assertEqual(r.queries, [b"acct\r\n"])
        self.assertEqual(lines_after_attempt(gw), ["Login: acct", "Plan:", "Delivering 3 messages"])
        self.assertEqual(gw.stop(), 0)

    def test_last_line_without_line_end_is_not_logged(self):
        r = self.responder(answer=b"first\r\nunfinished")
        gw = self.gateway(r.address).start()
        self.finger()
        self.assertTrue(r.wait_for_requests(1))
        # A second request runs only after the first has ended: its line marks the end.
        r.answer = b"second\r\n"
        self.finger()
        self.assertTrue(r.wait_for_requests(2))
        self.assertTrue(gw.wait_for_log("second"))
        self.assertEqual(lines_after_attempt(gw, 1), ["first"])
        self.assertEqual(gw.count_log("unfinished*"), 0)

    def test_empty_account_sends_a_bare_line_end(self):
        r = self.responder(answer=b"ok\r\n")
        gw = self.gateway(r.address, "placeholder")
        with sqlite3.connect(gw.store) as db:
            changed = db.execute("UPDATE vals SET data = ? WHERE name = 'Host Name'", (b"",)).rowcount
        self.assertEqual(changed, 1)
        self.assertIn(b"Host Name: \n", gw.admin("mail-server").stdout)
        gw.start()
        self.finger()
        self.assertTrue(r.wait_for_requests(1))
        self.assertEqual(r.queries, [b"\r\n"])
        self.assertTrue(gw.wait_for_log("ok"))

    def test_unreachable_servers_give_connection_failed(self):
        closed_port = free_port()
        unknown = "the name has no address, or no route leads to it"
        for server, where, cause in (("nonexistent.invalid", "nonexistent.invalid:79", unknown),
                                     ("127.0.0.1:%d" % closed_port, None, "Connection refused"),
                                     ("nonexistent.invalid:7979", None, unknown)):
            with self.subTest(server=server):
                gw = self.gateway(server).start()
                self.finger()
                self.assertTrue(gw.wait_for_log(FAILED, timeout=30), gw.lines)
                # The line after it names the server and the cause.
                self.assertTrue(gw.wait_for_log("Finger request to *"), gw.lines)
                self.assertEqual(lines_after_attempt(gw),
                                 [FAILED, f"Finger request to {where or server} failed: {cause}"])
                self.assertEqual(gw.stop(), 0)
                gw.cleanup()
                self.gw = None

    def test_requests_run_one_after_the_other(self):
        r = self.responder(answer=b"done\r\n", hold=1.0)
        gw = self.gateway(r.address).start()
        # Signals of one kind do not queue: space them so that each one counts.
        for _ in range(3):
            self.finger()
            time.sleep(0.2)
        self.assertTrue(r.wait_for_requests(3, timeout=20))
        self.assertEqual(r.max_open, 1)
        # Each request connects only after the one before it was answered.
        for before, after in zip(r.closed, r.opened[1:]):
            self.assertLessEqual(before, after + 0.05)
        self.assertTrue(gw.wait_for_log("done", count=3))
        self.assertEqual(gw.count_log(ATTEMPT), 3)

    def test_time_limit_for_a_silent_server_and_for_connecting(self):
        silent = self.responder(silent=True)
        gw = self.gateway(silent.address, extra_args=["--finger-timeout", "1"]).start()
        self.finger()
        self.assertTrue(silent.wait_for_requests(1, timeout=15))
        self.assertEqual(len(silent.peer_closed), 1)
        self.assertLess(silent.peer_closed[0], 10)
        self.assertEqual(lines_after_attempt(gw), [])
        # The next request is not held up by the one that gave up.
        silent.silent = False
        silent.answer = b"after\r\n"
        self.finger()
        self.assertTrue(gw.wait_for_log("after"))
        self.assertEqual(gw.stop(), 0)
        gw.cleanup()

        # A server whose listen queue is full never completes the connection.
        stuck = socket.socket()
        stuck.bind(("127.0.0.1", 0))
        stuck.listen(0)
        fillers = []
        try:
            for _ in range(3):
                c = socket.socket()
                c.setblocking(False)
                c.connect_ex(stuck.getsockname())
                fillers.append(c)
            time.sleep(0.2)
            gw = self.gateway("127.0.0.1:%d" % stuck.getsockname()[1], extra_args=["--finger-timeout", "1"]).start()
            started = time.monotonic()
            self.finger()
            self.assertTrue(gw.wait_for_log(FAILED, timeout=15))
            self.assertLess(time.monotonic() - started, 10)
            self.assertEqual(gw.stop(), 0)
        finally:
            for c in fillers:
                c.close()
            stuck.close()

    def test_shutdown_waits_for_a_running_request(self):
        r = self.responder(answer=b"late answer\r\n", hold=1.5)
        gw = self.gateway(r.address).start()
        self.finger()
        deadline = time.monotonic() + 10
        while not r.opened and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(gw.stop(), 0)
        self.assertIn("late answer", gw.lines)


if __name__ == "__main__":
    unittest.main()
