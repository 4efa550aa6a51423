"""Thunderbird reads a postbox over IMAP (STARTTLS) as an office user has it
set up: the folders show, the inbox's headers and a message's text are
fetched, a message delivered while it runs appears without a check (IDLE),
a message deleted goes to Trash, and a message sent leaves its copy in Sent;
the test sees each change over IMAP. The same runs against the tests'
Dovecot."""

import shutil
import unittest

from gateway import Gateway
from imap_peers import DovecotPeer, GatewayPeer, make_message, subject_of
from thunderbird import PROGRAM, Thunderbird


class ThunderbirdCase:
    peer_class = None

    def setUp(self):
        if PROGRAM is None:
            self.skipTest("Thunderbird is not installed")
        if shutil.which("Xvfb") is None:
            self.skipTest("Xvfb is not installed")
        self.peer = self.peer_class()
        self.peer.start()
        self.addCleanup(self.peer.cleanup)
        if isinstance(self.peer, GatewayPeer):
            smtp_port = self.peer.gateway.smtp_port
        else:  # Dovecot sends nothing: a gateway takes the sent message
            relay = Gateway().start()
            self.addCleanup(relay.cleanup)
            smtp_port = relay.smtp_port
        self.peer.deliver(make_message("before the start", body="the first message's text"))
        self.tb = Thunderbird(self.peer, smtp_port).start()
        self.addCleanup(self.tb.cleanup)

    def test_folders_messages_push_trash_and_sent(self):
        tb = self.tb
        self.assertTrue(tb.wait(lambda: {"INBOX", "Sent", "Drafts", "Trash", "Junk", "Archive"} <= set(tb.folders())),
                        tb.folders())
        tb.open_folder("INBOX")
        self.assertTrue(tb.wait(lambda: tb.subjects("INBOX") == ["before the start"]), tb.subjects("INBOX"))
        self.assertTrue(tb.select_message("before the start"))
        self.assertTrue(tb.wait(lambda: "the first message's text" in tb.shown_body()), tb.shown_body())

        # Delivered while Thunderbird runs, with no periodic check: IDLE brings it.
        self.peer.deliver(make_message("pushed while open"))
        self.assertTrue(tb.wait(lambda: "pushed while open" in (tb.subjects("INBOX") or [])),
                        tb.subjects("INBOX"))

        # Delete: to Trash, on the server.
        self.assertTrue(tb.select_message("before the start"))
        tb.delete_selected()
        self.assertTrue(tb.wait(lambda: self.peer.subjects("Trash") == ["before the start"]),
                        self.peer.subjects("Trash"))
        self.assertTrue(tb.wait(lambda: "before the start" not in self.live_inbox()), self.live_inbox())

        # Send: the copy is filed in Sent on the server.
        tb.send("maria@office.example", "sent from thunderbird", "a reply")
        self.assertTrue(tb.wait(lambda: "sent from thunderbird" in self.peer.subjects("Sent")),
                        self.peer.subjects("Sent"))

    def live_inbox(self):
        """INBOX's subjects over IMAP, not counting messages marked \\Deleted."""
        return [subject_of(message) for flags, message in self.peer.folder_messages("INBOX").values()
                if "\\Deleted" not in flags]


class ThunderbirdWithGateway(ThunderbirdCase, unittest.TestCase):
    peer_class = GatewayPeer


class ThunderbirdWithDovecot(ThunderbirdCase, unittest.TestCase):
    peer_class = DovecotPeer


if __name__ == "__main__":
    unittest.main()
