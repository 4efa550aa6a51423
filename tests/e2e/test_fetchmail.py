"""fetchmail, a real mail retriever, collects a postbox into a local mailbox."""

import os
import shutil
import smtplib
import subprocess
import sys
import tempfile
import unittest
import warnings

from gateway import Gateway, listed_entries

if shutil.which("fetchmail") is None:
    print("fetchmail is not installed; skipped")
    sys.exit(77)


class FetchmailTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.home = tempfile.mkdtemp(prefix="postbox-fetchmail-")
        self.gw = Gateway()
        self.assertEqual(self.gw.admin("add-postbox", "bob").returncode, 0)
        self.assertEqual(self.gw.admin("set-password", "bob", input=b"bob-secret\n").returncode, 0)
        self.gw.start()

    def tearDown(self):
        self.gw.cleanup()
        shutil.rmtree(self.home, ignore_errors=True)

    def fetchmail(self, user, password, mailbox):
        rc = os.path.join(self.home, "fetchmailrc")
        with open(rc, "w") as f:
            # sslproto "" keeps this poll on the plain connection; STLS is tested with the other readers.
            f.write('poll 127.0.0.1 service %d protocol pop3 user "%s" password "%s" sslproto "" mda "cat >> %s"\n'
                    % (self.gw.pop3_port, user, password, mailbox))
        os.chmod(rc, 0o600)
        # A pid file of its own: as root fetchmail keeps one in /var/run, which
        # another test's fetchmail would hold.
        return subprocess.run(["fetchmail", "--nodetach", "--nosyslog", "--fetchall", "-f", rc,
                               "--pidfile", os.path.join(self.home, "fetchmail.pid")],
                              env=dict(os.environ, HOME=self.home, FETCHMAILHOME=self.home), capture_output=True,
                              timeout=120)

    def test_fetchmail_collects_and_deletes_everything(self):
        with smtplib.SMTP("127.0.0.1", self.gw.smtp_port, timeout=20) as s:
            for n in range(3):
                s.sendmail("sender@example.org", ["anyone@example.org"],
                           b"Subject: message %d\r\n\r\nbody %d\r\n.line with a period\r\nend" % (n, n))
            s.sendmail("sender@example.org", ["bob@example.org"], b"Subject: for bob\r\n\r\nkept")
        mailbox = os.path.join(self.home, "mailbox")

        result = self.fetchmail("anyone", "x", mailbox)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(mailbox, "rb") as f:
            collected = f.read()
        positions = []
        for n in range(3):
            body = b"Subject: message %d\n\nbody %d\n.line with a period\nend\n" % (n, n)
            self.assertEqual(collected.count(body), 1, collected)
            positions.append(collected.index(body))
        # Message 1 is the one that arrived last.
        self.assertEqual(positions, sorted(positions, reverse=True))
        self.assertNotIn(b"for bob", collected)

        # Nothing is left to fetch, and the store holds nothing for the postbox.
        again = self.fetchmail("anyone", "x", mailbox)
        self.assertEqual(again.returncode, 1, again.stderr)  # 1: no mail
        self.assertEqual(listed_entries(self.gw.path("10000")), [])
        self.assertEqual(len(self.gw.mail_files()), 1)

        # A wrong password is an authentication failure and takes nothing.
        refused = self.fetchmail("bob", "wrong", mailbox)
        self.assertEqual(refused.returncode, 3, refused.stderr)  # 3: authentication failed
        self.assertEqual(len(listed_entries(self.gw.path("bob.box"))), 1)
        fetched = self.fetchmail("bob", "bob-secret", mailbox)
        self.assertEqual(fetched.returncode, 0, fetched.stderr)
        with open(mailbox, "rb") as f:
            self.assertIn(b"Subject: for bob\n\nkept\n", f.read())
        self.assertEqual(self.gw.stop(), 0)
        self.assertEqual(self.gw.mail_files(), [])


if __name__ == "__main__":
    unittest.main()
