"""The headless gateway as the service manager runs it: a port it cannot
listen on ends it at once and says why, its refusals and failed provider
requests reach the journal as warnings, its status counts each mail file
once, and a shutdown tells idle clients goodbye without waiting for them."""

import os
import shutil
import signal
import smtplib
import socket
import tempfile
import time
import unittest
import warnings

from gateway import Gateway, free_port, wait_for_port
from robust_util import Conn

# Sets JOURNAL_STREAM to the gateway's own standard output, as systemd does.
JOURNAL_RUNNER = ["sh", "-c", 'JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec "$@"', "sh"]
# How long a session's end waits for its client to close when no shutdown runs.
DRAIN_LIMIT = 2.0


def closed_port():
    """A port on 127.0.0.1 where nothing listens."""
    return free_port()


class NotifySocket:
    """The service manager's end of NOTIFY_SOCKET."""

    def __init__(self, test):
        folder = tempfile.mkdtemp(prefix="postbox-notify-")
        test.addCleanup(shutil.rmtree, folder, True)
        self.path = os.path.join(folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(30)
        test.addCleanup(self.sock.close)

    def next(self):
        return dict(l.split("=", 1) for l in self.sock.recv(4096).decode().splitlines())

    def pending(self):
        """Every notice already sent, without waiting."""
        notices = []
        self.sock.setblocking(False)
        try:
            while True:
                notices.append(dict(l.split("=", 1) for l in self.sock.recv(4096).decode().splitlines()))
        except BlockingIOError:
            return notices
        finally:
            self.sock.settimeout(30)


class ServiceTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)

    def gateway(self, **kw):
        gw = Gateway(**kw)
        self.addCleanup(gw.cleanup)
        return gw

    def test_a_port_it_cannot_listen_on_ends_it_at_once_with_the_cause(self):
        for server, option in (("SMTP", "smtp_port"), ("POP3", "pop3_port"), ("POP3 over TLS", "--pop3s-port")):
            with self.subTest(server=server):
                taken = socket.socket()
                taken.bind(("127.0.0.1", 0))
                taken.listen(1)
                self.addCleanup(taken.close)
                port = taken.getsockname()[1]
                notify = NotifySocket(self)
                extra = ["--pop3s-port", str(port)] if option.startswith("--") else []
                ports = {} if extra else {option: port}
                gw = self.gateway(env={"NOTIFY_SOCKET": notify.path}, extra_args=extra, **ports)
                gw.start(wait=False)
                self.assertEqual(gw.process.wait(timeout=30), 69, gw.stderr)
                gw.join_readers()
                cause = f"{server} cannot listen on 127.0.0.1:{port}: Address already in use"
                self.assertIn(cause, gw.lines)
                if server != "POP3 over TLS":
                    # The failure's own line stays, and the cause follows it.
                    failed = f"Failed to create sockets.  {server} thread closing down."
                    self.assertEqual(gw.lines[gw.lines.index(failed) + 1], cause)
                notices = notify.pending()
                self.assertFalse(any("READY" in n for n in notices), notices)
                self.assertIn({"STATUS": "A server cannot listen; see the log"}, notices)

    def test_refusals_and_failed_requests_are_warnings_for_the_journal(self):
        gw = self.gateway(extra_args=["--max-sessions", "1", "--smtp-allow", "127.0.0.1,127.0.0.3,127.0.0.4",
                                      "--finger-timeout", "5"])
        gw.make_store()
        gw.runner = JOURNAL_RUNNER
        self.assertEqual(gw.admin("mail-server", "127.0.0.1:%d" % closed_port(), "office").returncode, 0)
        gw.start(wait=False)
        self.assertTrue(wait_for_port(gw.smtp_port) and wait_for_port(gw.pop3_port), gw.lines)

        # A client outside --smtp-allow.
        outside = socket.create_connection(("127.0.0.1", gw.smtp_port), timeout=10, source_address=("127.0.0.2", 0))
        outside.close()
        self.assertTrue(gw.wait_for_log("<4>SMTP connection from 127.0.0.2 refused: not an allowed address"),
                        gw.lines[-5:])

        # Beyond --max-sessions: one line for a run of refusals, another after a
        # session has started. Each run comes from an address of its own.
        busy = "<4>SMTP connection from {} refused: too many sessions (--max-sessions 1)*"
        for source in ("127.0.0.3", "127.0.0.4"):
            held = self.greeted(gw.smtp_port)
            for _ in range(3):
                with Conn(0, sock=socket.create_connection(("127.0.0.1", gw.smtp_port), timeout=10,
                                                           source_address=(source, 0))) as refused:
                    self.assertTrue(refused.line().startswith(b"421"))
            self.assertTrue(gw.wait_for_log(busy.format(source)), gw.lines[-5:])
            held.command("QUIT\r\n")
            self.assertTrue(held.ends_cleanly(10))
            held.close()

        # Each kind of request to a provider that is not there.
        for server, failure in (
                (None, f"<4>Finger request to 127.0.0.1:{{}} failed: Connection refused"),
                ("etrn://127.0.0.1:{}", "<4>ETRN failed at 127.0.0.1:{}: *"),
                ("imap://127.0.0.1:{}?tls=none", "<4>Collecting failed at 127.0.0.1: *")):
            with self.subTest(failure=failure):
                port = closed_port()
                target = "127.0.0.1:%d" % port if server is None else server.format(port)
                access = ("--password",) if target.startswith("imap") else ()
                made = gw.admin("mail-server", target, "office", *access, input=b"secret\n")
                self.assertEqual(made.returncode, 0, made.stderr)
                gw.signal(signal.SIGUSR1)
                self.assertTrue(gw.wait_for_log(failure.format(port), timeout=30), gw.lines[-5:])
        self.assertIn("<4>Connection failed", gw.lines)
        self.assertEqual(gw.stop(), 0)
        # The lines of both runs were out long before the last ones.
        self.assertEqual([gw.count_log(busy.format(source)) for source in ("127.0.0.3", "127.0.0.4")], [1, 1])

    def greeted(self, port):
        """A client in the one session there is room for, once the session before it has ended."""
        deadline = time.monotonic() + 20
        while True:
            client = Conn(port)
            if client.line().startswith(b"220"):
                return client
            client.close()
            self.assertLess(time.monotonic(), deadline, "no session came free")
            time.sleep(0.05)

    def test_the_status_counts_a_message_in_two_postboxes_once(self):
        notify = NotifySocket(self)
        gw = self.gateway(env={"NOTIFY_SOCKET": notify.path})
        for name in ("fred", "wilma"):
            self.assertEqual(gw.admin("add-postbox", name, "--create").returncode, 0)
        gw.start(wait=False)
        self.assertEqual(notify.next(), {"READY": "1", "STATUS": "3 postboxes, 0 messages"})
        with smtplib.SMTP("127.0.0.1", gw.smtp_port, timeout=10) as s:
            s.sendmail("a@example.org", ["fred@office", "wilma@office"], b"Subject: both\r\n\r\nto both")
            s.sendmail("a@example.org", ["fred@office"], b"Subject: one\r\n\r\nto one")
        self.assertTrue(gw.wait_for_log("Mail received from <a@example.org>", count=2))
        gw.signal(signal.SIGTERM)
        statuses = []
        while "STOPPING" not in (notice := notify.next()):
            statuses.append(notice["STATUS"])
        self.assertEqual(statuses[-1], "3 postboxes, 2 messages", statuses)
        self.assertEqual(gw.stop(), 0)

    def test_a_shutdown_says_goodbye_to_idle_clients_and_does_not_wait_for_them(self):
        gw = self.gateway()
        self.assertEqual(gw.admin("add-postbox", "fred", "--create").returncode, 0)
        self.assertEqual(gw.admin("set-password", "fred", input=b"pw\n").returncode, 0)
        gw.start()
        smtp = Conn(gw.smtp_port)
        self.addCleanup(smtp.close)
        self.assertTrue(smtp.line().startswith(b"220"))
        self.assertTrue(smtp.command("HELO reader\r\n").startswith(b"250"))
        pop3 = Conn(gw.pop3_port)
        self.addCleanup(pop3.close)
        self.assertTrue(pop3.line().startswith(b"+OK"))
        for line in ("USER fred\r\n", "PASS pw\r\n"):
            self.assertTrue(pop3.command(line).startswith(b"+OK"))
        started = time.monotonic()
        gw.signal(signal.SIGTERM)
        self.assertEqual(smtp.line(), b"421 Service closing\r\n")
        self.assertEqual(pop3.line(), b"-ERR Service closing\r\n")
        # Neither client closes: the gateway ends without waiting for them.
        self.assertEqual(gw.process.wait(timeout=30), 0)
        elapsed = time.monotonic() - started
        print(f"\nstop with two idle clients: {elapsed:.2f} s", flush=True)
        self.assertLess(elapsed, DRAIN_LIMIT, "the shutdown waited for idle clients to close")


if __name__ == "__main__":
    unittest.main()
