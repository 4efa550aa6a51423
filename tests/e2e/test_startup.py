"""What the gateway checks before its servers start: folders that other users
could write into, a second gateway on the same mailbox folder, and the mail
files that no index lists after a crash."""

import os
import shutil
import tempfile
import unittest

from gateway import Gateway, wait_until
from robust_util import Conn

OK = b"250 OK\r\n"
UNLISTED_LINE = "Mail files that no postbox lists: "


def send(g, text):
    with Conn(g.smtp_port) as conn:
        conn.line()
        conn.command("DATA\r\n")
        assert conn.command(text + b"\r\n.\r\n") == OK


def refused(testcase, g):
    """Starts the gateway expecting it to refuse; returns its standard error."""
    g.start(wait=False)
    code = g.process.wait(timeout=30)
    g.join_readers()
    testcase.assertEqual(code, 1, g.stderr)
    return g.stderr


class UnsafeFolderTest(unittest.TestCase):
    def test_folders_other_users_can_write_into_refuse_the_start(self):
        # (what is opened up, its mode, what the refusal names)
        rows = [("mailbox", 0o777, "the mailbox folder"),
                ("mailbox", 0o770, "the mailbox folder"),
                ("mailbox", 0o1777, "the mailbox folder"),
                ("store", 0o777, "the folder of the store,"),
                ("store", 0o720, "the folder of the store,")]
        for which, mode, named in rows:
            with self.subTest(which=which, mode=oct(mode)):
                base = tempfile.mkdtemp(prefix="postbox-folders-")
                self.addCleanup(shutil.rmtree, base, True)
                mailbox, store_folder = os.path.join(base, "mail box"), os.path.join(base, "store")
                os.mkdir(mailbox, 0o700)
                os.mkdir(store_folder, 0o700)
                g = Gateway(folder=mailbox)
                g.store = os.path.join(store_folder, "store.sqlite")
                self.addCleanup(g.cleanup)
                g.make_store()  # private folders: it starts
                folder = mailbox if which == "mailbox" else store_folder
                os.chmod(folder, mode)
                stderr = refused(self, g)
                fix = f"chmod go-w '{folder}'" if " " in folder else f"chmod go-w {folder}"
                self.assertIn(f"{named} {folder} can be written by other users; make it private with: {fix}",
                              stderr)
                with self.assertRaises(OSError):
                    Conn(g.smtp_port).close()
                os.chmod(folder, 0o700)
                g.start()  # mended as the message says: it starts again
                self.assertEqual(g.stop(), 0)


class SecondGatewayTest(unittest.TestCase):
    def test_a_second_store_in_the_same_folder_does_not_start_a_second_gateway(self):
        first = Gateway()
        self.addCleanup(first.cleanup)
        first.start()
        send(first, b"first")
        # Another store made in the same folder: its mailbox folder is the same.
        second = Gateway(folder=first.folder)
        second.store = first.path("other.sqlite")
        self.addCleanup(second.cleanup)
        stderr = refused(self, second)
        self.assertIn(f"the mailbox folder {first.folder} is in use by the gateway of the store {first.store}",
                      stderr)
        # The first goes on undisturbed and still serves its message.
        send(first, b"second")
        self.assertEqual(len(first.mail_files()), 2)
        self.assertEqual(first.stop(), 0)
        # The lock goes with the gateway that held it, even when it is killed.
        second.start()
        third = Gateway(folder=first.folder)
        self.addCleanup(third.cleanup)
        self.assertIn(f"is in use by the gateway of the store {second.store}", refused(self, third))
        second.kill()
        third.start()
        self.assertEqual(third.stop(), 0)


class UnlistedMailTest(unittest.TestCase):
    def setUp(self):
        self.g = Gateway()
        self.addCleanup(self.g.cleanup)
        self.g.make_store()
        self.g.start()
        send(self.g, b"listed")
        self.assertEqual(self.g.stop(), 0)
        self.listed = self.g.mail_files()
        self.stray = {"7A.pof": b"left over by a crash", "7B.pof": b"another"}
        for name, data in self.stray.items():
            with open(self.g.path(name), "wb") as f:
                f.write(data)
        with open(self.g.path("notes.txt"), "wb") as f:
            f.write(b"not a mail file")
        self.g.lines.clear()

    def unlisted_lines(self):
        return [line for line in self.g.lines if line.startswith(UNLISTED_LINE)]

    def test_mail_files_no_index_lists_are_moved_aside_once(self):
        g = self.g
        # A name that only an index log (a stale one, which lists nothing) still holds keeps its file.
        index = g.path("10000")  # the default postbox's index
        with open(index + ".log", "wb") as f:
            f.write(b"torn header, then a record naming 7C.pof")
        with open(g.path("7C.pof"), "wb") as f:
            f.write(b"named in a log")
        # So does a name in the rewrite of an index that a crash cut short.
        with open(index + ".new", "wb") as f:
            f.write(b"a half-written index naming ./7D.pof")
        with open(g.path("7D.pof"), "wb") as f:
            f.write(b"named in a rewrite")
        g.start()
        unlisted = g.path("unlisted")
        size = sum(len(d) for d in self.stray.values())
        line = f"{UNLISTED_LINE}2 files of {size} bytes in all, moved into {unlisted}; they are safe to remove"
        self.assertTrue(g.wait_for_log(line), g.lines)
        self.assertEqual(self.unlisted_lines(), [line])
        self.assertEqual(sorted(os.listdir(unlisted)), sorted(self.stray))
        for name, data in self.stray.items():
            with open(os.path.join(unlisted, name), "rb") as f:
                self.assertEqual(f.read(), data)
        self.assertEqual(g.mail_files(), sorted(self.listed + ["7C.pof", "7D.pof"]))
        self.assertTrue(os.path.exists(g.path("notes.txt")))
        self.assertEqual(os.stat(unlisted).st_mode & 0o777, 0o700)
        self.assertEqual(g.stop(), 0)

        # A later crash leaves a file of the same name: it joins the others,
        # replacing none. The stale log and the half-written index are gone
        # with the run, and with them the last mentions of 7C.pof and 7D.pof.
        with open(g.path("7A.pof"), "wb") as f:
            f.write(b"a second 7A")
        g.lines.clear()
        g.start()
        self.assertTrue(g.wait_for_log(f"{UNLISTED_LINE}3 files of 43 bytes in all, moved into {unlisted}*"), g.lines)
        self.assertEqual(sorted(os.listdir(unlisted)), ["7A.pof", "7A.pof.1", "7B.pof", "7C.pof", "7D.pof"])
        self.assertEqual(g.mail_files(), self.listed)
        self.assertEqual(g.stop(), 0)

        # One file is one file.
        with open(g.path("7E.pof"), "wb") as f:
            f.write(b"one more")
        g.lines.clear()
        g.start()
        self.assertTrue(g.wait_for_log(f"{UNLISTED_LINE}1 file of 8 bytes in all, moved into {unlisted}*"), g.lines)
        self.assertEqual(g.stop(), 0)

    def test_nothing_moves_when_an_index_could_not_be_read(self):
        g = self.g
        index = g.path("10000")  # the default postbox's index
        with open(index, "r+b") as f:
            f.truncate(os.path.getsize(index) - 3)  # a torn record: the index is damaged
        g.start()
        size = sum(len(d) for d in self.stray.values())
        line = (f"{UNLISTED_LINE}2 files of {size} bytes in all,"
                f" in {g.folder}; they are kept, as not every index could be read")
        self.assertTrue(wait_until(self.unlisted_lines, timeout=10), g.lines)
        self.assertEqual(self.unlisted_lines(), [line])
        self.assertFalse(os.path.exists(g.path("unlisted")))
        self.assertEqual(g.mail_files(), sorted(self.listed + list(self.stray)))
        self.assertEqual(g.stop(), 0)


if __name__ == "__main__":
    unittest.main()
