"""The provider settings as the user gives them: postbox mail-server with a URL,
--password (standard input), --ca and --fingerprint; the password sealed in the
store and never in a log line; what a request logs without a password; and an
unattended install's mailServer= taking and refusing URLs as the gateway reads them."""

import os
import shutil
import signal
import sqlite3
import stat
import subprocess
import tempfile
import unittest
import warnings

from gateway import Gateway, free_port
from test_setup import Home, make_medium

SECRET = "hunter2 s3cret"


class MailServerSubcommandTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.gw = Gateway().make_store()
        self.addCleanup(self.gw.cleanup)

    def admin(self, *args, input=None):
        return self.gw.admin(*args, input=input)

    def shown(self):
        result = self.admin("mail-server")
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode()

    def test_urls_are_checked_before_anything_is_written(self):
        before = self.shown()
        refused = [
            ("smtp://mx.provider.example", '"smtp://" is no kind of mail server known here'),
            ("imap://imap.provider.example?tls=none", "?tls=none is refused for imap.provider.example"),
            ("etrn://mx.provider.example/queue", "a mailbox name belongs to IMAP only"),
            ("pop3s://pop.provider.example:99999", '"99999" is not a port number'),
        ]
        for url, reason in refused:
            with self.subTest(url=url):
                result = self.admin("mail-server", url, "office")
                self.assertEqual(result.returncode, 1)
                errors = result.stderr.decode()
                self.assertIn(reason, errors)
                self.assertEqual(errors.count("\n"), 1, errors)
                self.assertEqual(self.shown(), before)
        for url in ("etrn://mx.provider.example", "imaps://127.0.0.1:9993/Office%20Mail?keep=yes",
                    "pop3://127.0.0.1:1110?tls=none", "finger.provider.example:2079"):
            with self.subTest(url=url):
                self.assertEqual(self.admin("mail-server", url, "office").returncode, 0)
                self.assertEqual(self.shown(), f"Mail Server: {url}\nHost Name: office\n")

    def test_password_is_sealed_and_trust_is_set(self):
        result = self.admin("mail-server", "imaps://imap.provider.example", "office", "--password",
                            input=(SECRET + "\n").encode())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(SECRET.encode(), result.stdout + result.stderr)
        self.assertIn("Password: stored\n", self.shown())
        # Neither the store file nor anything else in its folder holds it in clear.
        for name in os.listdir(self.gw.folder):
            path = self.gw.path(name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    self.assertNotIn(SECRET.encode(), f.read(), name)
        key = self.gw.store + ".key"
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        with sqlite3.connect(self.gw.store) as db:
            sealed = db.execute("SELECT data FROM vals WHERE name = 'Provider Password'").fetchone()[0]
        self.assertTrue(bytes(sealed).startswith(b"sealed1:"))

        ca = self.gw.path("tls-certificate.pem")
        fingerprint = "AB" * 32
        cases = [
            (["--ca", ca], 0, f"CA File: {ca}\n"),
            (["--fingerprint", fingerprint], 0, f"Fingerprint: {fingerprint}\n"),
            (["--ca", self.gw.path("missing.pem")], 1, "missing.pem: cannot be read"),
            (["--fingerprint", "AB:CD"], 1, "is not a SHA-256 fingerprint"),
            (["--ca", ca, "--fingerprint", fingerprint], 2, "takes --ca or --fingerprint, not both"),
        ]
        for extra, code, text in cases:
            with self.subTest(extra=extra):
                result = self.admin("mail-server", "imaps://imap.provider.example", "office", *extra)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(text, self.shown() if code == 0 else result.stderr.decode())
        # The password stayed through all of it, and no password read no line.
        self.assertIn("Password: stored\n", self.shown())
        result = self.admin("mail-server", "imaps://imap.provider.example", "office", "--password", input=b"")
        self.assertEqual(result.returncode, 1)
        self.assertIn("no password was given", result.stderr.decode())
        # Misplaced options are usage errors (2); without a SERVER they have nothing to belong to (1).
        for wrong, code in ((["set-default", "anyone", "--password"], 2), (["mail-server", "--ca", ca], 1)):
            with self.subTest(wrong=wrong):
                self.assertEqual(self.admin(*wrong).returncode, code)

    def test_requests_log_no_password_and_ask_for_a_missing_one(self):
        server = f"imaps://127.0.0.1:{free_port()}"
        self.assertEqual(self.admin("mail-server", server, "office").returncode, 0)
        self.gw.start()
        self.gw.signal(signal.SIGUSR1)
        self.assertTrue(self.gw.wait_for_log("No password for office at 127.0.0.1"), self.gw.lines)
        self.assertEqual(self.gw.stop(), 0)

        result = self.admin("mail-server", server, "office", "--password", input=(SECRET + "\n").encode())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.gw.start()
        self.gw.signal(signal.SIGUSR1)
        self.assertTrue(self.gw.wait_for_log("Collecting from 127.0.0.1*", timeout=30), self.gw.lines)
        self.assertEqual(self.gw.stop(), 0)
        self.assertFalse([line for line in self.gw.lines if "hunter2" in line])
        self.assertNotIn("hunter2", self.gw.stderr)
        # The gateway's shutdown wrote the password back sealed, and it still opens.
        self.assertIn("Password: stored\n", self.shown())

    def test_a_malformed_url_in_the_store_is_logged_by_the_request(self):
        with sqlite3.connect(self.gw.store) as db:
            db.execute("UPDATE vals SET data = ? WHERE name = 'Mail Server'", (b"imap://[::1",))
        self.gw.start()
        self.gw.signal(signal.SIGUSR1)
        self.assertTrue(self.gw.wait_for_log("Mail Server imap://[::1: the address in [ ] is not closed"),
                        self.gw.lines)


class UnattendedMailServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media = tempfile.mkdtemp(prefix="postbox-medium-")
        cls.medium = make_medium(os.path.join(cls.media, "medium"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def answers(self, mail_server):
        return {"mailServer": mail_server, "accountName": "office.example", "postboxName": "Fred",
                "password": "pw", "installFolder": os.path.join(self.home.folder, "Postbox")}

    def test_urls_in_the_answers(self):
        code, errors = self.home.setup(self.medium, self.answers("imap://imap.provider.example?tls=none"))
        self.assertEqual(code, 1)
        self.assertIn("mailServer=imap://imap.provider.example?tls=none: ?tls=none is refused", errors)
        self.assertFalse(os.path.exists(self.home.store))

        code, errors = self.home.setup(self.medium, self.answers("etrn://mx.provider.example:2525"))
        self.assertEqual(code, 0, errors)
        shown = subprocess.run([os.environ.get("POSTBOX_BIN", "postbox"), "mail-server", "--store", self.home.store],
                               capture_output=True, env=self.home.env, timeout=60)
        self.assertEqual(shown.stdout, b"Mail Server: etrn://mx.provider.example:2525\nHost Name: office.example\n")


if __name__ == "__main__":
    unittest.main()
