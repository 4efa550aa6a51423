"""The whole road of the mail: the gateway fingers the provider, the provider
delivers the queued messages by SMTP, the mail readers collect and delete
them, and nothing is left behind."""

import poplib
import signal
import smtplib
import unittest
import warnings

from finger_responder import FingerResponder
from gateway import Gateway, read_index

QUEUED = [
    ("provider@example.net", ["alice@office.example"], b"Subject: one\r\n\r\nfor alice"),
    ("provider@example.net", ["bob@office.example", "alice@office.example"], b"Subject: two\r\n\r\nfor both"),
    ("provider@example.net", ["bob@office.example"], b"Subject: three\r\n\r\n.starts with a period"),
]


class WholeRoadTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.gw = Gateway()
        self.delivered = []
        self.provider = FingerResponder(answer=b"3 messages delivered\r\n", on_query=self.deliver_queue)

    def tearDown(self):
        self.provider.close()
        self.gw.cleanup()

    def deliver_queue(self, query):
        """The provider's side: on the account's finger query, deliver what waits for it."""
        if query != b"office\r\n":
            return
        with smtplib.SMTP("127.0.0.1", self.gw.smtp_port, timeout=20) as s:
            for sender, recipients, message in QUEUED:
                s.sendmail(sender, recipients, message)
                self.delivered.append(message)

    def collect(self, user, password):
        """Retrieves and deletes every message of a postbox; returns them oldest first."""
        p = poplib.POP3("127.0.0.1", self.gw.pop3_port, timeout=10)
        try:
            p.user(user)
            p.pass_(password)
            count, _ = p.stat()
            messages = [b"\r\n".join(p.retr(n)[1]) for n in range(1, count + 1)]
            for n in range(1, count + 1):
                p.dele(n)
            self.assertEqual(p.stat(), (0, 0))
        finally:
            p.quit()
        return list(reversed(messages))

    def test_finger_delivery_collection(self):
        for name in ("alice", "bob"):
            self.assertEqual(self.gw.admin("add-postbox", name).returncode, 0)
            self.assertEqual(self.gw.admin("set-password", name, input=name.encode() + b"-pw\n").returncode, 0)
        self.assertEqual(self.gw.admin("mail-server", self.provider.address, "office").returncode, 0)
        self.gw.start()

        self.gw.signal(signal.SIGUSR1)
        self.assertTrue(self.gw.wait_for_log("3 messages delivered", timeout=30), self.gw.lines)
        self.assertEqual(self.provider.queries, [b"office\r\n"])
        self.assertEqual(len(self.delivered), 3)
        self.assertEqual(self.gw.count_log("Mail received from *"), 3)
        self.assertEqual(len(self.gw.mail_files()), 3)

        # poplib undoes the doubled period of the third message.
        self.assertEqual(self.collect("alice", "alice-pw"),
                         [b"Subject: one\r\n\r\nfor alice", b"Subject: two\r\n\r\nfor both"])
        self.assertEqual(self.collect("bob", "bob-pw"),
                         [b"Subject: two\r\n\r\nfor both", b"Subject: three\r\n\r\n.starts with a period"])
        self.assertEqual(self.collect("anyone", ""), [])

        self.assertEqual(self.gw.stop(), 0)
        self.assertEqual(self.gw.mail_files(), [])
        for name in ("alice", "bob"):
            self.assertEqual(read_index(self.gw.path(name + ".box")), [])


if __name__ == "__main__":
    unittest.main()
