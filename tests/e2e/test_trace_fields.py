"""The trace fields on top of stored mail, seen by real clients: smtplib
delivers (EHLO with STARTTLS, and HELO), poplib reads Return-Path and
Received back with sizes and unique ids that count them; mail collected from
Dovecot, which Postfix filled for a catch-all domain, carries a Received
field naming the provider and IMAP, and the copies of one message for two
recipients are still stored once."""

import email
import email.utils
import poplib
import smtplib
import socket
import ssl
import unittest
import warnings

from collect_util import collect, make_gateway, point_at, retrieve
from dovecot import DovecotProvider
from gateway import Gateway
from provider import OFFICE_DOMAIN, PostfixProvider

BODY = b"Subject: traced\r\n\r\nHello.\r\n"


def octets(lines):
    return sum(len(line) + 2 for line in lines)


class SmtpTraceTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.gw = Gateway(trace_fields=True)
        self.gw.start()

    def tearDown(self):
        self.gw.cleanup()

    def read_back(self):
        """(LIST size, UIDL, message lines) of each message, and the UIDLs of a second session."""
        p = poplib.POP3("127.0.0.1", self.gw.pop3_port, timeout=20)
        p.user("anyone")
        p.pass_("x")
        count, _ = p.stat()
        got = []
        for n in range(1, count + 1):
            size = int(p.list(n).split()[2])
            uid = p.uidl(n).split()[2]
            got.append((size, uid, p.retr(n)[1]))
        p.quit()
        p = poplib.POP3("127.0.0.1", self.gw.pop3_port, timeout=20)
        p.user("anyone")
        p.pass_("x")
        again = [line.split()[1] for line in p.uidl()[1]]
        p.quit()
        return got, again

    def test_return_path_and_received_counted_in_sizes_and_ids(self):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with smtplib.SMTP("127.0.0.1", self.gw.smtp_port, local_hostname="reader.office.test", timeout=20) as s:
            s.starttls(context=context)
            s.ehlo("reader.office.test")
            s.sendmail("fred@far.example", ["anyone@office"], BODY)
        with smtplib.SMTP("127.0.0.1", self.gw.smtp_port, timeout=20) as s:
            s.helo("old.office.test")
            s.sendmail("", ["anyone@office"], BODY)

        got, again = self.read_back()
        self.assertEqual(len(got), 2)
        self.assertEqual([uid for _, uid, _ in got], again)
        host = socket.gethostname()
        withs = {}
        for size, _, lines in got:
            self.assertEqual(size, octets(lines))
            message = email.message_from_bytes(b"\r\n".join(lines))
            self.assertEqual(lines[-2:], [b"", b"Hello."])
            self.assertEqual(message["Subject"], "traced")
            received = " ".join(message["Received"].split())
            sender = message["Return-Path"]
            withs[sender] = received
            stamp = email.utils.parsedate_to_datetime(received.rsplit(";", 1)[1].strip())
            self.assertIsNotNone(stamp.tzinfo)
            # Return-Path first, Received next: both on top of what the client sent.
            self.assertTrue(lines[0].startswith(b"Return-Path: <"), lines)
            self.assertTrue(lines[1].startswith(b"Received: from "), lines)
        self.assertRegex(withs["<fred@far.example>"],
                         r"^from reader\.office\.test \(\[127\.0\.0\.1\]\) by %s with ESMTPS; " % host)
        self.assertRegex(withs["<>"], r"^from old\.office\.test \(\[127\.0\.0\.1\]\) by %s with SMTP; " % host)


class CollectedTraceTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.postfix = None
        self.dc = DovecotProvider()
        self.postfix = PostfixProvider(mode="maildir", maildir_owner=self.dc.mail_user)
        self.dc.maildir = self.postfix.maildir()
        self.postfix.start()
        self.dc.start()
        self.gw = make_gateway(trace_fields=True)

    def tearDown(self):
        self.gw.cleanup()
        self.dc.cleanup()
        if self.postfix:
            self.postfix.cleanup()

    def test_received_names_the_provider_on_every_copy(self):
        self.postfix.send("sender@example.net", ["fred@" + OFFICE_DOMAIN, "maria@" + OFFICE_DOMAIN], BODY)
        self.postfix.send("sender@example.net", ["fred@" + OFFICE_DOMAIN], b"Subject: alone\r\n\r\nx\r\n")
        self.assertTrue(self.dc.wait_for_count(3, timeout=30), self.postfix.log())
        point_at(self.gw, f"imaps://127.0.0.1:{self.dc.imaps_port}", self.dc)
        self.gw.start()
        self.assertEqual(collect(self.gw), "3 messages collected")
        # The provider's two copies of the message to both stay two mail files,
        # each postbox serving the copy written for it.
        self.assertEqual(len(self.gw.mail_files()), 3)
        fred = retrieve(self.gw, "fred")
        maria = retrieve(self.gw, "maria")
        self.assertEqual(len(fred), 2)
        self.assertEqual(len(maria), 1)
        self.assertNotIn(maria[0], fred)
        top = r"^Received: from 127\.0\.0\.1\r\n\tby %s with IMAP; [^\r\n]+\r\n" % socket.gethostname()
        for message in fred + maria:
            self.assertRegex(message.decode("latin-1"), top)
            # The provider's own envelope fields follow.
            self.assertIn(b"\r\nReturn-Path: <sender@example.net>\r\n", message)


if __name__ == "__main__":
    unittest.main()
