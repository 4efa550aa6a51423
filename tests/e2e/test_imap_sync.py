"""mbsync (isync) and offlineimap3 keep a local Maildir in step with a
postbox over IMAP, both ways: the mail is pulled, flags and deletions travel
in both directions, a message filed locally reaches the server's folder,
and a second sync changes nothing. Every case runs against the tests'
Dovecot too, so the expectations are those of a server readers know."""

import shutil
import unittest

from imap_peers import DovecotPeer, GatewayPeer, make_message
from maildir_sync import Mbsync, OfflineImap


class SyncCase:
    """The whole round for one tool (Syncer class) against one peer (ImapPeer class)."""
    tool = None
    peer_class = None

    def setUp(self):
        if not shutil.which(self.tool.program):
            self.skipTest(f"{self.tool.program} is not installed")
        self.peer = self.peer_class()
        self.peer.start()
        self.addCleanup(self.peer.cleanup)
        self.sync = self.tool(self.peer)
        self.addCleanup(self.sync.cleanup)

    def server_flags(self, folder, subject):
        for flags, message in self.peer.folder_messages(folder).values():
            if f"Subject: {subject}\r\n".encode() in message:
                return flags
        return None

    def test_two_way_sync(self):
        for subject in ("one", "two", "three"):
            self.peer.deliver(make_message(subject))
        self.sync.run()
        local = self.sync.local
        self.assertEqual(local.subjects("INBOX"), ["one", "three", "two"])

        # Flags both ways, and a message filed locally into Archive.
        imap = self.peer.connect(select="INBOX")
        typ, data = imap.search(None, "SUBJECT", "one")
        self.assertEqual(typ, "OK")
        imap.store(data[0].split()[0], "+FLAGS", "(\\Flagged)")
        imap.logout()
        local.set_flags(local.find("INBOX", "two"), "S")
        local.add("Archive", make_message("filed here"), flags="S")
        self.sync.run()
        self.assertIn("F", local.flags(local.find("INBOX", "one")))
        self.assertIn("\\Seen", self.server_flags("INBOX", "two"))
        self.assertEqual(self.peer.subjects("Archive"), ["filed here"])
        self.assertIn("\\Seen", self.server_flags("Archive", "filed here"))

        # Deletions both ways: "three" deleted here, "one" expunged on the server.
        local.set_flags(local.find("INBOX", "three"), "ST")
        if self.tool is OfflineImap:  # offlineimap takes a removed file as the deletion
            import os
            os.remove(local.find("INBOX", "three"))
        imap = self.peer.connect(select="INBOX")
        typ, data = imap.search(None, "SUBJECT", "one")
        imap.store(data[0].split()[0], "+FLAGS", "(\\Deleted)")
        imap.expunge()
        imap.logout()
        self.sync.run()
        self.sync.run()  # mbsync expunges the near side's copy on the run after it learns of it
        self.assertEqual(self.peer.subjects("INBOX"), ["two"])
        self.assertEqual(local.subjects("INBOX"), ["two"])

        # Nothing left to do: another sync changes neither side.
        before_local = local.state()
        before_server = {f: self.peer.folder_messages(f) for f in ("INBOX", "Archive")}
        self.sync.run()
        self.assertEqual(local.state(), before_local)
        self.assertEqual({f: self.peer.folder_messages(f) for f in ("INBOX", "Archive")}, before_server)


class MbsyncWithGateway(SyncCase, unittest.TestCase):
    tool, peer_class = Mbsync, GatewayPeer


class MbsyncWithDovecot(SyncCase, unittest.TestCase):
    tool, peer_class = Mbsync, DovecotPeer


class OfflineImapWithGateway(SyncCase, unittest.TestCase):
    tool, peer_class = OfflineImap, GatewayPeer


class OfflineImapWithDovecot(SyncCase, unittest.TestCase):
    tool, peer_class = OfflineImap, DovecotPeer


if __name__ == "__main__":
    unittest.main()
