"""The gateway under file system faults: a full mailbox folder, a mailbox
folder that turns read-only or disappears, a store that cannot be written at
shutdown, an index file locked by another process. Each time the other
postboxes and protocols keep working and nothing stored before is lost."""

import contextlib
import fcntl
import os
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import unittest

from gateway import Gateway, listed_entries
from robust_util import Closed, Conn, fetch_all, pop3_when_free, fill_disk, make_message, remount, smtp_send, stuffed, tmpfs

MAILBOX_PATH = "Mailbox Path"


def send(g, recipients, msgid, size=600):
    message = make_message(msgid, size)
    smtp_send(g.smtp_port, recipients, message)
    return {msgid: [stuffed(message)]}


def index_files(g, name):
    """An index file and its log, as they are on disk (None for one that is missing)."""
    path = g.path(name)
    return [open(p, "rb").read() if os.path.exists(p) else None for p in (path, path + ".log")]


def data_reply(g, body, recipient="<bob@x>"):
    """Sends DATA and body on a raw connection, reading while it sends; returns
    the reply to the data and the connection (still open, or closed by the server)."""
    conn = Conn(g.smtp_port)
    conn.line()
    for command in ["HELO faults\r\n", "MAIL FROM:<f@x>\r\n", f"RCPT TO:{recipient}\r\n"]:
        assert conn.command(command).startswith(b"250"), command
    reply = conn.command("DATA\r\n")
    if not reply.startswith(b"354"):
        return reply, conn

    def push():
        with contextlib.suppress(OSError):
            conn.send(body + b".\r\n")

    sender = threading.Thread(target=push, daemon=True)
    sender.start()
    try:
        reply = conn.line()
    except Closed:
        reply = b""
    sender.join(30)
    return reply, conn


def smtp_still_serves(test, g):
    with Conn(g.smtp_port) as conn:
        test.assertTrue(conn.line().startswith(b"220"))
        test.assertEqual(conn.command("NOOP\r\n"), b"250 OK\r\n")


class SplitFolders:
    """Working folder (store, the default postbox anyone and bob's index) apart
    from the mailbox folder (the mail files and carol's index)."""

    def __init__(self, mailbox):
        self.work = tempfile.mkdtemp(prefix="postbox-faults-")
        self.mailbox = mailbox
        self.gateway = Gateway(folder=self.work)
        g = self.gateway
        result = g.admin("add-postbox", "bob")
        assert result.returncode == 0, result.stderr
        # Point the mail files elsewhere, as a setup that chose another folder would.
        with contextlib.closing(sqlite3.connect(g.store)) as db, db:
            changed = db.execute("UPDATE vals SET data = ? WHERE name = ?", (mailbox.encode(), MAILBOX_PATH)).rowcount
        assert changed == 1, "no Mailbox Path in the store"
        result = g.admin("add-postbox", "carol")
        assert result.returncode == 0, result.stderr
        assert not os.path.exists(os.path.join(self.work, "carol.box"))

    def cleanup(self):
        self.gateway.cleanup()
        shutil.rmtree(self.work, ignore_errors=True)


class FaultTest(unittest.TestCase):
    def test_mailbox_folder_full(self):
        with tmpfs("2m") as folder:
            store_folder = tempfile.mkdtemp(prefix="postbox-store-")
            self.addCleanup(shutil.rmtree, store_folder, True)
            # A log record fits in the room its file already has; with a bound of
            # one record, bob's second message rewrites his index, which needs new room.
            g = Gateway(folder=folder, env={"POSTBOX_INDEX_LOG_LIMIT": "1"})
            g.store = os.path.join(store_folder, "store.sqlite")
            self.assertEqual(g.admin("add-postbox", "bob").returncode, 0)
            try:
                self.disk_full(g, folder)
            finally:
                g.kill()  # before the folder is unmounted

    def disk_full(self, g, folder):
        """Fills the mailbox folder while the gateway runs, then frees it."""
        g.start()
        bob = send(g, ["<bob@x>"], "before.1@faults.test", 20000)
        anyone = send(g, ["<nobody@x>"], "before.2@faults.test")

        filler = fill_disk(folder)
        files_before = g.mail_files()
        reply, conn = data_reply(g, stuffed(make_message("big@faults.test", 300000)))
        self.assertEqual(reply, b"451 Error on local file system\r\n")
        # The data were read to their end before the refusal: the session goes on.
        self.assertEqual(conn.command("NOOP\r\n"), b"250 OK\r\n", "the session goes on after a failed write")
        conn.close()
        self.assertTrue(g.wait_for_log(
            "Mail refused: A error occured while writing to the mail file\\x0AThe disk is full"), g.lines)
        self.assertEqual(g.mail_files(), files_before, "the refused message left a file")

        # Still full: POP3 serves what is stored, SMTP answers.
        client = pop3_when_free(g.pop3_port, "bob")
        self.assertEqual(client.retr(1), bob["before.1@faults.test"][0])
        client.close()  # no QUIT: nothing to save
        smtp_still_serves(self, g)

        # A message that fits but whose index cannot be written is refused; the index stays whole.
        index_before = index_files(g, "bob.box")
        reply, conn = data_reply(g, b"")
        self.assertEqual(reply, b"451 Error on local file system\r\n")
        self.assertEqual(conn.command("NOOP\r\n"), b"250 OK\r\n", "the session goes on")
        conn.close()
        self.assertEqual(index_files(g, "bob.box"), index_before)
        self.assertEqual(g.mail_files(), files_before, "the refused message left a file")

        os.remove(filler)
        later = send(g, ["<nobody@x>"], "after.1@faults.test", 50000)
        self.assertEqual(fetch_all(g.pop3_port, "anyone"), {**anyone, **later})
        self.assertEqual(g.stop(), 0)
        g.start()
        self.assertEqual(fetch_all(g.pop3_port, "anyone"), {**anyone, **later})
        found = fetch_all(g.pop3_port, "bob")
        self.assertEqual(found.get("before.1@faults.test"), bob["before.1@faults.test"], "earlier mail intact")
        self.assertEqual(list(found), ["before.1@faults.test"], "a message refused with 451 was delivered")

    def mailbox_folder_lost(self, folders, lose, restore, while_lost=None):
        """Mail to bob and carol, the folder lost, then restored; returns what was sent."""
        g = folders.gateway
        g.start()
        sent = {**send(g, ["<bob@x>"], "bob.1@faults.test"), **send(g, ["<carol@x>"], "carol.1@faults.test")}
        lose()

        with Conn(g.smtp_port) as conn:
            conn.line()
            self.assertTrue(conn.command("MAIL FROM:<f@x>\r\n").startswith(b"250"))
            self.assertTrue(conn.command("RCPT TO:<nobody@x>\r\n").startswith(b"250"))
            self.assertEqual(conn.command("DATA\r\n"), b"451 Error on local file system\r\n")
            self.assertEqual(conn.command("NOOP\r\n"), b"250 OK\r\n", "the session goes on")
            self.assertEqual(conn.command("QUIT\r\n"), b"221 OK\r\n")
        self.assertTrue(g.wait_for_log("Error creating data file.  Mail refused"), g.lines)
        # The default postbox's index lives in the working folder: it still serves.
        self.assertEqual(fetch_all(g.pop3_port, "anyone"), {})
        smtp_still_serves(self, g)
        if while_lost:
            while_lost(sent)
        restore()
        fresh = send(g, ["<nobody@x>"], "fresh.1@faults.test")
        self.assertEqual(fetch_all(g.pop3_port, "anyone"), fresh)
        return sent

    def test_mailbox_folder_read_only(self):
        with tmpfs("8m") as mailbox:
            folders = SplitFolders(mailbox)
            self.addCleanup(folders.cleanup)
            g = folders.gateway
            bob_file = []

            def while_lost(sent):
                # Retrieving works; a deletion that cannot remove the file stays marked.
                bob_file.append(listed_entries(g.path("bob.box"))[0][2].decode())
                client = pop3_when_free(g.pop3_port, "bob")
                self.assertEqual(client.retr(1), sent["bob.1@faults.test"][0])
                self.assertEqual(client.command("DELE 1"), b"+OK Message deleted\r\n")
                self.assertEqual(client.quit(), b"+OK\r\n")
                client.close()
                self.assertTrue(os.path.exists(bob_file[0]))
                self.assertEqual(fetch_all(g.pop3_port, "bob"), {}, "a marked message is not offered")
                self.assertEqual(fetch_all(g.pop3_port, "carol"), {"carol.1@faults.test": sent["carol.1@faults.test"]})

            sent = self.mailbox_folder_lost(folders, lambda: remount(mailbox, "ro"),
                                            lambda: remount(mailbox, "rw"), while_lost)
            fresh = send(g, ["<carol@x>", "<bob@x>"], "fresh.2@faults.test")
            self.assertEqual(fetch_all(g.pop3_port, "carol"),
                             {"carol.1@faults.test": sent["carol.1@faults.test"], **fresh})
            self.assertEqual(fetch_all(g.pop3_port, "bob"), fresh)
            self.assertFalse(os.path.exists(bob_file[0]), "the held-back deletion is done at the next session")
            self.assertEqual(g.stop(), 0)

    def test_mailbox_folder_removed(self):
        base = tempfile.mkdtemp(prefix="postbox-mail-")
        self.addCleanup(shutil.rmtree, base, True)
        mailbox = os.path.join(base, "mail")
        os.mkdir(mailbox, 0o700)
        folders = SplitFolders(mailbox)
        self.addCleanup(folders.cleanup)
        self.mailbox_folder_lost(folders, lambda: shutil.rmtree(mailbox), lambda: os.mkdir(mailbox, 0o700))
        self.assertEqual(folders.gateway.stop(), 0)

    def test_store_read_only_at_shutdown(self):
        work = tempfile.mkdtemp(prefix="postbox-faults-")
        self.addCleanup(shutil.rmtree, work, True)
        store_folder = os.path.join(work, "store")
        os.mkdir(store_folder)
        g = Gateway(folder=work)
        g.store = os.path.join(store_folder, "store.sqlite")
        self.addCleanup(g.cleanup)
        self.assertEqual(g.admin("add-postbox", "bob").returncode, 0)
        g.start()
        bob = send(g, ["<bob@x>"], "bob.1@faults.test")
        anyone = send(g, ["<nobody@x>", "<bob@x>"], "both.1@faults.test")

        immutable = [g.store, store_folder]
        result = subprocess.run(["chattr", "+i", *immutable], capture_output=True, timeout=30)
        if result.returncode != 0:
            raise unittest.SkipTest("chattr +i is not available here: " + result.stderr.decode().strip())
        try:
            code = g.stop(timeout=30)
        finally:
            subprocess.run(["chattr", "-i", *immutable], capture_output=True, timeout=30)
        self.assertIn("the store could not be saved", g.stderr, f"exit code {code}, nothing reported")
        self.assertNotEqual(code, 0)

        self.assertEqual(g.admin("postboxes").returncode, 0, "the store opens")
        g.start()
        self.assertEqual(fetch_all(g.pop3_port, "bob"), {**bob, **anyone})
        self.assertEqual(fetch_all(g.pop3_port, "anyone"), anyone)
        self.assertEqual(g.stop(), 0)

    def test_index_locked_by_another_process(self):
        g = Gateway()
        self.addCleanup(g.cleanup)
        for name in ["bob", "carol"]:
            self.assertEqual(g.admin("add-postbox", name).returncode, 0)
        g.start()
        bob = send(g, ["<bob@x>"], "bob.1@faults.test")
        self.assertEqual(g.stop(), 0)

        index = g.path("bob.box")
        holder = open(index, "rb")
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        before = os.stat(index)
        content = open(index, "rb").read()

        g.start()
        files = g.mail_files()
        # Mail for a postbox whose index cannot take it is refused for now, for
        # every recipient: the sender keeps it and tries again later.
        for recipients in (["<carol@x>", "<bob@x>"], ["<bob@x>"]):
            reply, conn = data_reply_to(g, recipients)
            self.assertEqual(reply, b"451 Error on local file system\r\n", recipients)
            self.assertEqual(conn.command("NOOP\r\n"), b"250 OK\r\n", "the session goes on")
            conn.close()
        self.assertTrue(g.wait_for_log("Mail refused: no new mail can be listed in postbox bob", count=2), g.lines)
        self.assertEqual(g.mail_files(), files, "a refused message left a file")
        self.assertEqual(fetch_all(g.pop3_port, "carol"), {}, "carol got a message refused for bob")
        self.assertEqual(fetch_all(g.pop3_port, "anyone"), {}, "the default postbox took bob's mail")
        anyone = send(g, ["<nobody@x>"], "anyone.1@faults.test")
        self.assertEqual(fetch_all(g.pop3_port, "anyone", delete=True), anyone)
        self.assertEqual(g.stop(), 0)
        self.assertIn(index, g.stderr)

        after = os.stat(index)
        self.assertEqual((after.st_ino, after.st_mtime_ns, after.st_size), (before.st_ino, before.st_mtime_ns,
                                                                             before.st_size))
        self.assertEqual(open(index, "rb").read(), content, "the locked index was rewritten")
        holder.close()
        g.start()
        self.assertEqual(fetch_all(g.pop3_port, "bob"), bob)

        # Locked while the gateway runs: carol's index is saved first, bob's
        # cannot be; carol's link is taken out again and no file stays.
        holder = open(index, "rb")
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        files = g.mail_files()
        reply, conn = data_reply_to(g, ["<carol@x>", "<bob@x>"])
        self.assertEqual(reply, b"451 Error on local file system\r\n")
        conn.close()
        self.assertTrue(g.wait_for_log("Mail refused: the index file could not be saved for postbox bob"), g.lines)
        self.assertEqual(g.mail_files(), files)
        self.assertEqual(fetch_all(g.pop3_port, "carol"), {})
        holder.close()
        both = send(g, ["<carol@x>", "<bob@x>"], "both.2@faults.test")
        self.assertEqual(fetch_all(g.pop3_port, "carol"), both)
        self.assertEqual(g.stop(), 0)


def data_reply_to(g, recipients):
    """Like data_reply, with several recipients."""
    conn = Conn(g.smtp_port)
    conn.line()
    for command in ["HELO faults\r\n", "MAIL FROM:<f@x>\r\n"] + [f"RCPT TO:{r}\r\n" for r in recipients]:
        assert conn.command(command).startswith(b"250"), command
    assert conn.command("DATA\r\n").startswith(b"354")
    conn.send(b"Subject: later\r\n\r\nx\r\n.\r\n")
    return conn.line(), conn


if __name__ == "__main__":
    unittest.main()
