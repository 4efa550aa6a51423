"""Collecting the office's mailbox from a real provider: Dovecot serving a
Maildir over IMAP and POP3 with TLS (its own certificate, pinned with --ca),
and for the catch-all domain Postfix delivering into that Maildir."""

import imaplib
import os
import socket
import ssl
import threading
import unittest
import warnings

from collect_util import collect, make_gateway, point_at, retrieve, wait_for_lines
from dovecot import DovecotProvider
from provider import OFFICE_DOMAIN, PostfixProvider

MESSAGES = {
    "fred": b"Return-Path: <a@example.net>\r\nDelivered-To: office@provider.test\r\n"
            b"X-Original-To: fred@office.test\r\nFrom: A <a@example.net>\r\nTo: fred@office.test\r\n"
            b"Subject: for fred\r\n\r\nHello Fred.\r\n.A line with a period\r\n..and two\r\n",
    "maria": b"Return-Path: <b@example.net>\r\nX-Original-To: maria@office.test\r\nSubject: for maria\r\n\r\n"
             b"Hello Maria.\r\n",
    "unknown": b"Return-Path: <c@example.net>\r\nX-Original-To: nobody@office.test\r\nSubject: unknown\r\n\r\n"
               b"For whom?\r\n",
    "both": b"From: d@example.net\r\nTo: fred@office.test,\r\n \"Maria\" <maria@office.test>\r\n"
            b"Subject: for both\r\n\r\nOne message, two postboxes.\r\n",
}


class CollectFromDovecot(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.dc = DovecotProvider().start()
        self.gw = make_gateway()

    def tearDown(self):
        self.gw.cleanup()
        self.dc.cleanup()

    def deposit_all(self):
        for message in MESSAGES.values():
            self.dc.deposit(message)

    def check_routed(self):
        fred = retrieve(self.gw, "fred")
        maria = retrieve(self.gw, "maria")
        anyone = retrieve(self.gw, "anyone")
        self.assertCountEqual(fred, [MESSAGES["fred"], MESSAGES["both"]])
        self.assertCountEqual(maria, [MESSAGES["maria"], MESSAGES["both"]])
        self.assertEqual(anyone, [MESSAGES["unknown"]])
        # The message to both is one mail file listed twice.
        self.assertEqual(len(self.gw.mail_files()), 4)

    def run_collection(self, url):
        point_at(self.gw, url, self.dc)
        self.gw.start()
        self.deposit_all()
        self.assertEqual(collect(self.gw), "4 messages collected")
        self.assertIn("Collecting from 127.0.0.1", self.gw.lines)
        senders = sorted(l for l in self.gw.lines if l.startswith("Mail received from "))
        self.assertEqual(senders, ["Mail received from <a@example.net>", "Mail received from <b@example.net>",
                                   "Mail received from <c@example.net>", "Mail received from <d@example.net>"])
        self.check_routed()
        self.assertTrue(self.dc.wait_for_count(0, timeout=10), self.dc.messages())
        self.assertFalse(any(self.dc.password in line for line in self.gw.lines))

    def test_imaps_routes_each_message_and_empties_the_mailbox(self):
        self.run_collection(f"imaps://127.0.0.1:{self.dc.imaps_port}")

    def test_pop3s_routes_each_message_and_empties_the_mailbox(self):
        self.run_collection(f"pop3s://127.0.0.1:{self.dc.pop3s_port}")

    def test_starttls_and_stls(self):
        point_at(self.gw, f"imap://127.0.0.1:{self.dc.imap_port}", self.dc)
        self.gw.start()
        self.dc.deposit(MESSAGES["fred"])
        self.assertEqual(collect(self.gw), "1 message collected")
        self.gw.stop()
        point_at(self.gw, f"pop3://127.0.0.1:{self.dc.pop3_port}", self.dc)
        self.gw.start()
        self.dc.deposit(MESSAGES["maria"])
        self.assertEqual(collect(self.gw), "1 message collected")
        self.assertEqual(retrieve(self.gw, "fred"), [MESSAGES["fred"]])
        self.assertEqual(retrieve(self.gw, "maria"), [MESSAGES["maria"]])

    def keep_mode(self, url):
        point_at(self.gw, url + "?keep=yes", self.dc)
        self.gw.start()
        self.dc.deposit(MESSAGES["fred"])
        self.dc.deposit(MESSAGES["maria"])
        self.assertEqual(collect(self.gw), "2 messages collected")
        self.dc.deposit(MESSAGES["unknown"])
        self.assertEqual(collect(self.gw), "1 message collected")
        self.assertEqual(collect(self.gw), "0 messages collected")
        # A restart reads the ids back from the file beside the indexes.
        self.gw.stop()
        self.gw.start()
        self.assertEqual(collect(self.gw), "0 messages collected")
        self.assertEqual(len(self.dc.messages()), 3)
        self.assertEqual(retrieve(self.gw, "fred"), [MESSAGES["fred"]])
        self.assertEqual(retrieve(self.gw, "anyone"), [MESSAGES["unknown"]])

    def test_imap_keep_mode_leaves_everything_and_fetches_only_new_mail(self):
        self.keep_mode(f"imaps://127.0.0.1:{self.dc.imaps_port}")

    def test_pop3_keep_mode_leaves_everything_and_fetches_only_new_mail(self):
        self.keep_mode(f"pop3s://127.0.0.1:{self.dc.pop3s_port}")

    def test_route_default_puts_everything_into_the_default_postbox(self):
        point_at(self.gw, f"imaps://127.0.0.1:{self.dc.imaps_port}?route=default", self.dc)
        self.gw.start()
        self.deposit_all()
        self.assertEqual(collect(self.gw), "4 messages collected")
        self.assertEqual(retrieve(self.gw, "fred"), [])
        self.assertCountEqual(retrieve(self.gw, "anyone"), list(MESSAGES.values()))

    def test_a_message_too_large_stays_on_the_provider(self):
        self.gw.extra_args += ["--max-message-size", "1000"]
        point_at(self.gw, f"imaps://127.0.0.1:{self.dc.imaps_port}", self.dc)
        self.gw.start()
        self.dc.deposit(MESSAGES["fred"])
        big = self.dc.deposit(b"X-Original-To: maria@office.test\r\nSubject: big\r\n\r\n" + (b"x" * 70 + b"\r\n") * 40)
        self.assertEqual(collect(self.gw), "1 message collected, 1 left on the server: too large")
        self.assertEqual(len(self.dc.messages()), 1)
        self.assertIn(big.split(".")[1], os.path.basename(self.dc.messages()[0]))

    def test_without_the_free_space_kept_everything_stays_on_the_provider(self):
        self.gw.extra_args += ["--min-free-space", str(1 << 60)]
        point_at(self.gw, f"pop3s://127.0.0.1:{self.dc.pop3s_port}", self.dc)
        self.gw.start()
        self.deposit_all()
        self.assertEqual(collect(self.gw), "0 messages collected, 4 left on the server: no room on the disk")
        self.assertEqual(len(self.dc.messages()), 4)
        self.assertEqual(self.gw.mail_files(), [])

    def test_failures_are_one_line_naming_the_server_and_the_next_request_tries_again(self):
        cases = [
            ("wrong password", dict(password="not-the-password"), "login refused"),
            ("certificate not trusted", dict(ca=False), "certificate"),
            ("pinned fingerprint differs", dict(fingerprint="00" * 32), "fingerprint"),
        ]
        self.dc.deposit(MESSAGES["fred"])
        for name, settings, reason in cases:
            with self.subTest(name):
                if self.gw.process:
                    self.gw.stop()
                point_at(self.gw, f"imaps://127.0.0.1:{self.dc.imaps_port}", self.dc, **settings)
                self.gw.start()
                line = collect(self.gw)
                self.assertTrue(line.startswith("Collecting failed at 127.0.0.1: "), line)
                self.assertIn(reason, line.lower())
                # A refused certificate names the way to trust it.
                self.assertEqual(line.endswith(" (if it is the provider's own: postbox mail-server URL ACCOUNT "
                                               "--ca FILE, or --fingerprint SHA256)"), reason != "login refused", line)
                self.assertFalse(any(self.dc.password in l or "not-the-password" in l for l in self.gw.lines))
        self.assertEqual(len(self.dc.messages()), 1)
        self.gw.stop()
        point_at(self.gw, f"imaps://127.0.0.1:{self.dc.imaps_port}", self.dc)
        self.gw.start()
        self.assertEqual(collect(self.gw), "1 message collected")

    def test_a_server_that_is_not_there_is_one_line(self):
        self.dc.stop()
        point_at(self.gw, f"pop3s://127.0.0.1:{self.dc.pop3s_port}", self.dc)
        self.gw.start()
        line = collect(self.gw)
        self.assertEqual(line, "Collecting failed at 127.0.0.1: connection refused")

    def test_idle_brings_new_mail_within_seconds(self):
        self.gw.extra_args += ["--collect-every", "5"]
        point_at(self.gw, f"imaps://127.0.0.1:{self.dc.imaps_port}", self.dc)
        self.gw.start()
        self.assertEqual(collect(self.gw), "0 messages collected")
        for n, key in enumerate(("fred", "maria"), start=1):
            self.dc.deposit(MESSAGES[key])
            # Well within the five minutes of the period: only IDLE can bring it.
            self.assertTrue(wait_for_lines(self.gw, lambda: self.gw.count_log("1 message collected") >= n,
                                           timeout=20), self.gw.lines)
        self.assertEqual(retrieve(self.gw, "maria"), [MESSAGES["maria"]])
        self.assertTrue(self.dc.wait_for_count(0, timeout=10))
        self.assertEqual(self.gw.stop(), 0)


    def test_idle_comes_back_soon_after_the_server_restarts(self):
        self.gw.extra_args += ["--collect-every", "5"]
        point_at(self.gw, f"imaps://127.0.0.1:{self.dc.imaps_port}", self.dc)
        self.gw.start()
        self.assertTrue(self.gw.wait_for_log("0 messages collected", timeout=30), self.gw.lines)
        # While it is down, something on its port that hangs up at once: two
        # attempts to come back fail there before the server is back.
        self.dc.stop()
        self.assertTrue(self.gw.wait_for_log("Collecting failed at 127.0.0.1: *", timeout=30), self.gw.lines)
        stand_in = socket.socket()
        stand_in.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        stand_in.bind(("127.0.0.1", self.dc.imaps_port))
        stand_in.listen(4)
        stand_in.settimeout(30)
        for _ in range(2):
            stand_in.accept()[0].close()
        stand_in.close()
        self.dc.start()
        self.dc.deposit(MESSAGES["maria"])
        # Well within the five minutes of the period: the session came back on its own.
        self.assertTrue(wait_for_lines(self.gw, lambda: self.gw.count_log("1 message collected") >= 1, timeout=40),
                        self.gw.lines)
        self.assertEqual(retrieve(self.gw, "maria"), [MESSAGES["maria"]])
        # One outage, one line, however many attempts it took.
        self.assertEqual(self.gw.count_log("Collecting failed at 127.0.0.1: *"), 1, self.gw.lines)
        self.assertEqual(self.gw.stop(), 0)


class CollectFromAPlainerImapServer(unittest.TestCase):
    """A server without UIDPLUS and IDLE: the stored messages go by EXPUNGE,
    and with --collect-every the request ends after its collection (it polls)."""

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.dc = DovecotProvider(extra="protocol imap {\n  imap_capability = IMAP4rev1 LITERAL+\n}\n").start()
        self.gw = make_gateway(["--collect-every", "5"])

    def tearDown(self):
        self.gw.cleanup()
        self.dc.cleanup()

    def test_expunge_and_polling(self):
        imap = imaplib.IMAP4_SSL("127.0.0.1", self.dc.imaps_port,
                                 ssl_context=ssl.create_default_context(cafile=self.dc.cert))
        imap.login(self.dc.account, self.dc.password)
        self.assertFalse({"UIDPLUS", "IDLE"} & set(imap.capabilities), imap.capabilities)
        imap.logout()
        point_at(self.gw, f"imaps://127.0.0.1:{self.dc.imaps_port}", self.dc)
        self.gw.start()
        # The poll at start ends before the messages come.
        self.assertTrue(self.gw.wait_for_log("0 messages collected", timeout=30), self.gw.lines)
        self.dc.deposit(MESSAGES["fred"])
        self.dc.deposit(MESSAGES["maria"])
        self.assertEqual(collect(self.gw), "2 messages collected")
        self.assertTrue(self.dc.wait_for_count(0, timeout=10))
        # No session stays open: the next request runs at once.
        self.dc.deposit(MESSAGES["unknown"])
        self.assertEqual(collect(self.gw, timeout=20), "1 message collected")
        self.assertEqual(retrieve(self.gw, "anyone"), [MESSAGES["unknown"]])


class StalledServer:
    """An IMAP server on 127.0.0.1 that answers a script of lines and then
    goes silent, holding the connection open."""

    def __init__(self, script):
        self.script = script
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        self.connections.append(conn)
        reader = conn.makefile("rb")
        for expect, answer in self.script:
            if expect:
                line = reader.readline()
                if not line.split(b" ", 1)[-1].upper().startswith(expect):
                    return
                tag = line.split(b" ", 1)[0]
                answer = answer.replace(b"TAG", tag)
            conn.sendall(answer)

    def close(self):
        self.listener.close()
        for conn in self.connections:
            conn.close()


class CollectFromAStalledServer(unittest.TestCase):
    """A provider that stops answering is given up after the request's time
    limit, in one log line; a message cut off in the middle leaves no file."""

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.gw = make_gateway(["--finger-timeout", "2"])

    def tearDown(self):
        self.gw.cleanup()

    def run_script(self, script):
        server = StalledServer(script)
        try:
            result = self.gw.admin("mail-server", f"imap://127.0.0.1:{server.port}?tls=none", "office",
                                   "--password", input=b"secret\n")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.gw.start()
            return collect(self.gw, timeout=30)
        finally:
            server.close()

    def test_silence_after_login(self):
        line = self.run_script([(None, b"* OK [CAPABILITY IMAP4rev1] ready\r\n"), (b"LOGIN", b"")])
        self.assertEqual(line, "Collecting failed at 127.0.0.1: the LOGIN response timed out")

    def test_silence_in_the_middle_of_a_message(self):
        line = self.run_script([
            (None, b"* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n"),
            (b"LOGIN", b"TAG OK logged in\r\n"),
            (b"LIST", b"TAG OK listed\r\n"),
            (b"SELECT", b"* 1 EXISTS\r\n* OK [UIDVALIDITY 9] x\r\nTAG OK selected\r\n"),
            (b"UID FETCH", b"* 1 FETCH (UID 5 RFC822.SIZE 1000)\r\nTAG OK done\r\n"),
            (b"UID FETCH", b"* 1 FETCH (UID 5 BODY[] {1000}\r\nX-Original-To: fred@office.test\r\n\r\nhalf"),
        ])
        self.assertEqual(line, "Collecting failed at 127.0.0.1: the FETCH response timed out")
        summary = "0 messages collected, 1 left on the server: not fetched"
        self.assertTrue(self.gw.wait_for_log(summary), self.gw.lines)
        self.assertEqual(self.gw.mail_files(), [])
        self.assertFalse(any("secret" in l for l in self.gw.lines))


class CollectThroughPostfix(unittest.TestCase):
    """The provider's MTA delivers the catch-all office domain into the Maildir
    that Dovecot serves, adding X-Original-To and Delivered-To itself."""

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.postfix = None
        self.dc = DovecotProvider()
        self.postfix = PostfixProvider(mode="maildir", maildir_owner=self.dc.mail_user)
        self.dc.maildir = self.postfix.maildir()
        self.postfix.start()
        self.dc.start()
        self.gw = make_gateway()

    def tearDown(self):
        self.gw.cleanup()
        self.dc.cleanup()
        if self.postfix:
            self.postfix.cleanup()

    def test_catch_all_mail_lands_in_the_postboxes_its_envelope_names(self):
        sends = [
            (["fred@" + OFFICE_DOMAIN], b"Subject: to fred\r\n\r\nfred's\r\n"),
            (["maria@" + OFFICE_DOMAIN], b"Subject: to maria\r\n\r\nmaria's\r\n"),
            (["someone@" + OFFICE_DOMAIN], b"Subject: to someone\r\n\r\nwhose?\r\n"),
            (["fred@" + OFFICE_DOMAIN, "maria@" + OFFICE_DOMAIN], b"Subject: to both\r\n\r\nours\r\n"),
        ]
        for recipients, body in sends:
            self.postfix.send("sender@example.net", recipients, body)
        # The virtual agent writes one copy for each recipient.
        self.assertTrue(self.dc.wait_for_count(5, timeout=30), self.postfix.log())
        for path in self.dc.messages():
            with open(path, "rb") as f:
                self.assertIn(b"X-Original-To: ", f.read())
        point_at(self.gw, f"imaps://127.0.0.1:{self.dc.imaps_port}", self.dc)
        self.gw.start()
        self.assertEqual(collect(self.gw), "5 messages collected")
        subjects = {name: sorted(m.split(b"Subject: ")[1].split(b"\r\n")[0] for m in retrieve(self.gw, name))
                    for name in ("fred", "maria", "anyone")}
        self.assertEqual(subjects, {"fred": [b"to both", b"to fred"], "maria": [b"to both", b"to maria"],
                                    "anyone": [b"to someone"]})
        # Each postbox serves the copy written for it: a blind copy stays blind.
        self.assertEqual(len(self.gw.mail_files()), 5)
        for name, other in (("fred", "maria"), ("maria", "fred")):
            both = [m for m in retrieve(self.gw, name) if b"to both" in m][0]
            self.assertIn(b"X-Original-To: %s@%s" % (name.encode(), OFFICE_DOMAIN.encode()), both)
            self.assertNotIn(other.encode() + b"@", both)
        self.assertTrue(self.dc.wait_for_count(0, timeout=10))


if __name__ == "__main__":
    unittest.main()
