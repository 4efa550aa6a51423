"""The POP3 server and the files behind its postboxes: it serves and removes
only mail files of its mailbox folder, whatever an index names, and on a full
disk a QUIT says whether its deletions were saved, and keeps what was not."""

import contextlib
import os
import shutil
import struct
import tempfile
import unittest
import warnings

from gateway import Gateway, listed_entries, wait_until
from robust_util import fill_disk, tmpfs
from test_pop3 import M10, M20, MARKED, OK, Pop3Test, deliver, write_text

LOCAL_ERROR = b"-ERR Error on local file system\r\n"
LEFT_OUT = "Not a mail file, left out of the session: "


def write_entries(path, entries):
    """An index file of (state, mail file path) records, the newest last."""
    data = b""
    for state, mail in entries:
        data += struct.pack("<i", state) + write_text(b"<writer@example.org>") + write_text(mail.encode()) + \
            struct.pack("<i", 1000000000)
    with open(path, "wb") as f:
        f.write(data + struct.pack("<i", -1))


class ForeignFilesTest(Pop3Test):
    """An index that another local user swapped in, naming files that are not the gateway's."""

    def setUp(self):
        super().setUp()
        self.outside = tempfile.mkdtemp(prefix="postbox-outside-")
        self.addCleanup(shutil.rmtree, self.outside, True)

    def secret(self, name, text):
        path = os.path.join(self.outside, name)
        with open(path, "wb") as f:
            f.write(text)
        os.chmod(path, 0o600)
        return path

    def test_only_mail_files_of_the_mailbox_folder_are_served_or_removed(self):
        self.gw.start()
        deliver(self.gw, ["bob@example.org"], M10)
        own = listed_entries(self.gw.path("bob.box"))[0][2].decode()
        self.assertEqual(self.gw.stop(), 0)

        secret = self.secret("shadow", b"root only\r\n")
        marked_secret = self.secret("marked", b"also root only\r\n")
        link = self.gw.path("7.pof")
        os.symlink(secret, link)
        os.mkdir(self.gw.path("sub"))
        nested = self.gw.path("sub", "1.pof")
        with open(nested, "wb") as f:
            f.write(b"in a sub-folder")
        foreign = [secret, link, nested, self.gw.path("sub", "..", os.path.basename(own)), self.gw.path("store.sqlite")]
        write_entries(self.gw.path("bob.box"), [(1, marked_secret)] + [(0, path) for path in foreign] + [(0, own)])
        if os.path.exists(self.gw.path("bob.box.log")):
            os.remove(self.gw.path("bob.box.log"))
        self.gw.start()

        c = self.login("bob", "secret")
        for path in foreign:
            self.assertTrue(self.gw.wait_for_log(LEFT_OUT + path), self.gw.lines[-8:])
        self.assertEqual(self.gw.count_log(LEFT_OUT + "*"), len(foreign))
        self.expect(c, "STAT", b"+OK 1 12\r\n")
        self.expect(c, "RETR 1", b"+OK 12 octets\r\n" + M10 + b"\r\n.\r\n")
        self.expect(c, "RETR 2", b"-ERR Message does not exist\r\n")
        self.expect(c, "DELE 1", MARKED)
        self.quit(c)

        # Never removed: neither the files named, nor the link, nor what it points at.
        for path in (secret, marked_secret, link, nested):
            self.assertTrue(os.path.lexists(path), path)
        self.assertFalse(os.path.exists(own))
        listed = [e[2].decode() for e in listed_entries(self.gw.path("bob.box"))]
        self.assertEqual(sorted(listed), sorted(foreign))
        with open(secret, "rb") as f:
            self.assertEqual(f.read(), b"root only\r\n")


def threads_waiting_on_a_pipe(pid):
    """How many threads of a process wait in the open of a pipe for its other end."""
    count = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError), open(f"/proc/{pid}/task/{task}/wchan") as f:
            count += f.read().strip() == "wait_for_partner"
    return count


class QuitOutsideTheLockTest(Pop3Test):
    def test_deliveries_go_on_while_a_quit_writes_its_index(self):
        self.gw.start()
        deliver(self.gw, ["bob@example.org"], M20)
        deliver(self.gw, ["bob@example.org"], M10)
        c = self.login("bob", "secret")
        self.expect(c, "DELE 1", MARKED)
        # bob's index becomes a pipe: the QUIT's rewrite waits in its open
        # until the test opens the other end.
        index = self.gw.path("bob.box")
        pipe = index + ".pipe"
        os.mkfifo(pipe, 0o600)
        os.rename(pipe, index)
        c.send("QUIT")
        self.assertTrue(wait_until(lambda: threads_waiting_on_a_pipe(self.gw.process.pid) > 0, 20),
                        "the QUIT never opened the index")

        # Meanwhile the store is not locked: mail is delivered, another postbox served.
        deliver(self.gw, ["carol@example.org"], M10)
        other = self.login("carol")
        self.expect(other, "STAT", b"+OK 1 12\r\n")
        self.quit(other)

        writer = os.open(index, os.O_WRONLY | os.O_NONBLOCK)
        os.close(writer)
        self.assertEqual(c.read(len(OK)), OK)
        self.assertTrue(c.at_end())
        self.assertEqual(len(listed_entries(index)), 1)
        c = self.login("bob", "secret")
        self.expect(c, "STAT", b"+OK 1 22\r\n")
        self.quit(c)


class FullDiskQuitTest(Pop3Test):
    """The mailbox folder (with bob's index) on a small file system that fills up."""

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)  # after tearDown has ended the gateway
        self.folder = stack.enter_context(tmpfs("2m"))
        store_folder = tempfile.mkdtemp(prefix="postbox-store-")
        self.addCleanup(shutil.rmtree, store_folder, True)
        self.gw = Gateway(folder=self.folder)
        self.gw.store = os.path.join(store_folder, "store.sqlite")
        self.clients = []
        self.assertEqual(self.gw.admin("add-postbox", "bob").returncode, 0)
        self.gw.start()

    def test_quit_on_a_full_disk(self):
        g, folder, suite = self.gw, self.folder, self
        deliver(g, ["bob@example.org"], M20)
        deliver(g, ["bob@example.org"], M10)
        files = g.mail_files()
        filler = fill_disk(folder)
        index = g.path("bob.box")
        before = [open(p, "rb").read() if os.path.exists(p) else None for p in (index, index + ".log")]

        # A session that deletes nothing writes nothing, and its QUIT is fine.
        c = suite.login("bob")
        suite.expect(c, "RETR 1", b"+OK 12 octets\r\n" + M10 + b"\r\n.\r\n")
        suite.quit(c)
        self.assertEqual([open(p, "rb").read() if os.path.exists(p) else None for p in (index, index + ".log")],
                         before)

        # Deletions that cannot be saved: -ERR, and the messages stay, listed and served.
        c = suite.login("bob")
        suite.expect(c, "DELE 1", MARKED)
        suite.expect(c, "QUIT", LOCAL_ERROR)
        self.assertTrue(c.at_end())
        self.assertTrue(g.wait_for_log("Deletions not saved for postbox bob: *"), g.lines[-5:])
        self.assertEqual(g.mail_files(), files)
        c = suite.login("bob")
        suite.expect(c, "STAT", b"+OK 2 34\r\n")
        suite.expect(c, "RETR 1", b"+OK 12 octets\r\n" + M10 + b"\r\n.\r\n")
        suite.quit(c)

        # With room again the deletion goes through.
        os.remove(filler)
        c = suite.login("bob")
        suite.expect(c, "DELE 1", MARKED)
        suite.quit(c)
        self.assertEqual(len(g.mail_files()), 1)
        c = suite.login("bob")
        suite.expect(c, "STAT", b"+OK 1 22\r\n")
        suite.expect(c, "QUIT", OK)


if __name__ == "__main__":
    unittest.main()
