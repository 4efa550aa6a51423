"""Who a recipient names, and what the provider password survives, with the
built gateway and real clients: plus-addressing and Unicode case in SMTP,
collected mail and POP3; a provider login refused by a real Dovecot; the
subcommands refusing control bytes in names and passwords, also in setup's
unattended answers."""

import os
import poplib
import shutil
import smtplib
import tempfile
import unittest
import warnings

from collect_util import collect, point_at
from dovecot import DovecotProvider
from gateway import Gateway
from test_setup import Home, make_medium

JUERGEN = "j\u00fcrgen"


def entries(gw, user):
    """The messages of a postbox as POP3 lists them (none: no such postbox)."""
    p = poplib.POP3("127.0.0.1", gw.pop3_port, timeout=10)
    try:
        p.user(user)
        p.pass_("pw")
        return [b"\r\n".join(p.retr(n)[1]) for n in range(1, p.stat()[0] + 1)]
    finally:
        p.quit()


class RecipientsTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)

    def gateway(self, *extra):
        gw = Gateway(extra_args=list(extra))
        self.addCleanup(gw.cleanup)
        for name in ("fred", JUERGEN):
            self.assertEqual(gw.admin("add-postbox", name).returncode, 0)
            self.assertEqual(gw.admin("set-password", name, input=b"pw\n").returncode, 0)
        return gw

    def send(self, gw, recipient, subject):
        with smtplib.SMTP("127.0.0.1", gw.smtp_port, timeout=20) as client:
            client.command_encoding = "utf-8"  # the local part as the provider relays it, 8-bit
            client.ehlo()
            self.assertEqual(client.mail("a@example.net")[0], 250)
            self.assertEqual(client.rcpt(recipient)[0], 250)
            self.assertEqual(client.data(f"Subject: {subject}\r\n\r\nbody\r\n".encode())[0], 250)

    def test_smtp_recipients_with_a_delimiter_and_in_another_case(self):
        cases = {
            # delimiter option: (recipient, the postbox it lands in)
            (): [("fred+news@office.example", "fred"), ("FRED+a+b@office.example", "fred"),
                 ("J\u00dcRGEN@office.example", JUERGEN), ("J\u00dcRGEN+x@office.example", JUERGEN),
                 ("fred-news@office.example", "anyone"), ("+fred@office.example", "anyone")],
            ("--recipient-delimiter", "-"): [("fred-news@office.example", "fred"),
                                             ("fred+news@office.example", "anyone")],
            ("--recipient-delimiter", ""): [("fred+news@office.example", "anyone"), ("Fred@office.example", "fred")],
        }
        for extra, sent in cases.items():
            with self.subTest(extra=extra):
                gw = self.gateway(*extra)
                gw.start()
                for n, (recipient, _) in enumerate(sent):
                    self.send(gw, recipient, f"m{n}")
                self.assertTrue(gw.wait_for_log("Mail received from <a@example.net>", count=len(sent)), gw.lines)
                for name in ("fred", JUERGEN, "anyone"):
                    got = sorted(m.split(b"\r\n")[0] for m in entries(gw, name))
                    wanted = sorted(f"Subject: m{n}".encode() for n, (_, to) in enumerate(sent) if to == name)
                    self.assertEqual(got, wanted, name)
                gw.cleanup()

    def test_a_delimiter_that_cannot_be_one_is_refused(self):
        gw = Gateway(extra_args=["--recipient-delimiter", "++"])
        self.addCleanup(gw.cleanup)
        gw.start(wait=False)
        self.assertEqual(gw.process.wait(timeout=30), 2)
        gw.join_readers()
        self.assertIn("--recipient-delimiter needs one character", gw.stderr)

    def test_a_name_is_added_once_whatever_its_case(self):
        gw = self.gateway()
        for name in ("J\u00dcRGEN", "Fred", "FRED"):
            with self.subTest(name=name):
                result = gw.admin("add-postbox", name)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"already exists", result.stderr.lower())
        listing = gw.admin("postboxes").stdout.decode()
        self.assertEqual(listing, f"anyone (default) 0\nfred 0\n{JUERGEN} 0\n")

    def test_collected_mail_takes_the_delimiter_and_the_case_too(self):
        dc = DovecotProvider().start()
        self.addCleanup(dc.cleanup)
        gw = self.gateway()
        point_at(gw, f"imaps://127.0.0.1:{dc.imaps_port}", dc)
        gw.start()
        for to in ("fred+news@office.example", "J\u00dcRGEN@office.example"):
            dc.deposit(f"X-Original-To: {to}\r\nSubject: for {to}\r\n\r\nbody\r\n".encode())
        self.assertEqual(collect(gw), "2 messages collected")
        self.assertEqual(len(entries(gw, "fred")), 1)
        self.assertEqual(len(entries(gw, JUERGEN)), 1)
        self.assertEqual(entries(gw, "anyone"), [])


class ProviderPasswordTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.gw = Gateway().make_store()
        self.addCleanup(self.gw.cleanup)

    def test_a_refused_login_names_the_command_that_sets_the_password(self):
        dc = DovecotProvider().start()
        self.addCleanup(dc.cleanup)
        url = f"imaps://127.0.0.1:{dc.imaps_port}"
        point_at(self.gw, url, dc, password="not-the-password")
        self.gw.start()
        line = collect(self.gw)
        self.assertTrue(line.startswith("Collecting failed at 127.0.0.1: login refused"), line)
        self.assertTrue(self.gw.wait_for_log(
            f"The provider refused the password for office at 127.0.0.1; give it with: "
            f"postbox mail-server {url} office --password"), self.gw.lines)
        self.assertFalse([l for l in self.gw.lines if "not-the-password" in l])
        # A remembered password stays stored until another is given.
        self.assertEqual(self.gw.stop(), 0)
        self.assertIn("Password: stored\n", self.gw.admin("mail-server").stdout.decode())

    def test_control_bytes_in_names_and_passwords_are_refused(self):
        self.assertEqual(self.gw.admin("add-postbox", "fred").returncode, 0)
        for running in (False, True):
            if running:
                self.gw.start()
            cases = [
                (("set-password", "fred"), b"pa\x00ss\n", "a password must not contain a control character"),
                (("set-password", "fred"), b"pa\tss\n", "a password must not contain a control character"),
                (("mail-server", "imaps://imap.provider.example", "office", "--password"), b"x\x7fy\n",
                 "a password must not contain a control character"),
                (("add-postbox", "a\x01b"), None, "a postbox name has 1 to 127 characters"),
            ]
            for args, typed, refusal in cases:
                with self.subTest(running=running, args=args, typed=typed):
                    result = self.gw.admin(*args, input=typed)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(refusal, result.stderr.decode())
            self.assertEqual(self.gw.admin("postboxes").stdout, b"anyone (default) 0\nfred 0\n")
            self.assertNotIn(b"Password", self.gw.admin("mail-server").stdout)
        self.assertEqual(self.gw.stop(), 0)


class UnattendedAnswersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media = tempfile.mkdtemp(prefix="postbox-medium-")
        cls.medium = make_medium(os.path.join(cls.media, "medium"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def test_control_bytes_in_the_postbox_name_or_password_are_refused(self):
        for field, value, refusal in (("postboxName", "Fr\x01ed", "Post Box Name Not Allowed"),
                                      ("password", "p\x00w", "Password Not Allowed"),
                                      ("password", "p\x1bw", "Password Not Allowed")):
            with self.subTest(field=field, value=value):
                home = Home()
                self.addCleanup(home.cleanup)
                answers = {"mailServer": "mail.provider.example", "accountName": "office", "postboxName": "Fred",
                           "password": "pw", "installFolder": os.path.join(home.folder, "Postbox")}
                answers[field] = value
                code, errors = home.setup(self.medium, answers)
                self.assertEqual(code, 1)
                self.assertIn(refusal, errors)
                self.assertFalse(os.path.exists(home.store))


if __name__ == "__main__":
    unittest.main()
