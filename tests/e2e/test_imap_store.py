"""INBOX is the postbox: what POP3 lists, the window shows and IMAP reads is
one list. New mail reaches every IMAP session (pushed in IDLE), an IMAP
expunge takes the message from POP3 and its mail file from disk, a POP3
DELE and QUIT take it from IMAP, and a message a POP3 session listed stays
retrievable to that session until its QUIT."""

import imaplib
import os
import poplib
import smtplib
import socket
import sqlite3
import time
import unittest
import warnings

from gateway import Gateway, listed_entries, wait_until
from imap_util import TIMEOUT, Idle, deliver, flags_of, imap, status, uids


def setUpModule():
    warnings.simplefilter("ignore", ResourceWarning)


class InboxIsThePostboxTest(unittest.TestCase):
    def setUp(self):
        self.g = Gateway()
        self.addCleanup(self.g.cleanup)
        self.g.start()

    def pop3(self):
        client = poplib.POP3("127.0.0.1", self.g.pop3_port, timeout=TIMEOUT)
        client.user("anyone")
        client.pass_("x")
        return client

    def index(self):
        return self.g.path("10000")

    def test_an_imap_expunge_leaves_pop3_and_the_disk_and_a_pop3_quit_leaves_imap(self):
        for n in range(3):
            deliver(self.g, subject=f"m{n}")
        files = sorted(self.g.mail_files())
        self.assertEqual(len(files), 3)
        client = imap(self.g)
        client.select("INBOX")
        self.assertEqual(uids(client), [1, 2, 3])
        client.uid("STORE", "1", "+FLAGS", "(\\Deleted)")
        client.expunge()
        self.assertEqual(len(listed_entries(self.index())), 2)
        self.assertEqual(len(self.g.mail_files()), 2)
        pop = self.pop3()
        self.assertEqual(pop.stat()[0], 2)
        pop.dele(1)
        pop.quit()
        client.noop()
        self.assertEqual(len(client.response("EXPUNGE")[1]), 1)
        self.assertEqual(len(uids(client)), 1)
        self.assertEqual(len(self.g.mail_files()), 1)
        client.logout()

    def test_a_message_pop3_listed_stays_retrievable_to_it_until_its_end(self):
        for ending in ("QUIT", "connection dropped"):
            with self.subTest(ending):
                deliver(self.g, subject="held", body="the text\r\n")
                pop = self.pop3()
                self.assertEqual(pop.stat()[0], 1)
                client = imap(self.g)
                client.select("INBOX")
                client.uid("STORE", "1:*", "+FLAGS", "(\\Deleted)")
                client.expunge()
                self.assertEqual(uids(client), [])
                _, lines, _ = pop.retr(1)
                self.assertIn(b"the text", lines)
                if ending == "QUIT":
                    pop.quit()
                else:
                    pop.sock.shutdown(socket.SHUT_RDWR)
                    pop.sock.close()
                # Whichever way the POP3 session ends, what IMAP expunged goes with it.
                self.assertTrue(wait_until(lambda: not self.g.mail_files(), timeout=10))
                self.assertTrue(wait_until(lambda: listed_entries(self.index()) == [], timeout=10))
                after = self.pop3()
                self.assertEqual(after.stat()[0], 0)
                after.quit()
                client.logout()

    def test_a_move_to_a_folder_leaves_pop3_keeps_the_message_and_back_it_comes(self):
        deliver(self.g, subject="to trash", body="keep me\r\n")
        client = imap(self.g)
        client.select("INBOX")
        typ, data = client.uid("MOVE", "1", "Trash")
        self.assertEqual(typ, "OK")
        self.assertIn(b"COPYUID", b" ".join(d for d in client.response("OK")[1] if d))
        self.assertEqual(self.pop3().stat()[0], 0)
        self.assertEqual(self.g.mail_files(), [])
        client.select("Trash")
        typ, data = client.uid("FETCH", "1", "(BODY.PEEK[TEXT])")
        self.assertEqual(data[0][1], b"keep me\r\n")
        client.uid("STORE", "1", "+FLAGS", "($Junk)")
        # Back to INBOX: POP3 lists it again, with its flags kept.
        self.assertEqual(client.uid("MOVE", "1", "INBOX")[0], "OK")
        self.assertEqual(status(client, "Trash")["MESSAGES"], 0)
        pop = self.pop3()
        self.assertEqual(pop.stat()[0], 1)
        pop.quit()
        client.select("INBOX")
        # New to INBOX, so recent to the first session that selects it.
        self.assertEqual(flags_of(client, uids(client)[0]), ["$Junk", "\\Recent"])
        # A sent copy is kept and never listed for POP3.
        self.assertEqual(client.append("Sent", "(\\Seen)", None, b"Subject: sent\r\n\r\nx\r\n")[0], "OK")
        self.assertEqual(self.pop3().stat()[0], 1)
        # A message moved into INBOX keeps its internal date, as a copy does.
        dated = imaplib.Time2Internaldate(1577880000)  # 1 January 2020
        self.assertEqual(client.append("Archive", None, dated, b"Subject: old\r\n\r\nx\r\n")[0], "OK")
        client.select("Archive")
        self.assertEqual(client.uid("MOVE", str(uids(client)[-1]), "INBOX")[0], "OK")
        client.select("INBOX")
        typ, data = client.uid("FETCH", str(uids(client)[-1]), "(INTERNALDATE)")
        self.assertIn(b"-2020 ", data[0], data)
        client.logout()

    def test_a_copy_or_move_into_inbox_is_whole_or_leaves_everything_as_it_was(self):
        # (source, command, which of three messages has lost its file, the NO's code)
        rows = [("Archive", "MOVE", None, None),
                ("Archive", "COPY", 2, b"[SERVERBUG]"),
                ("Archive", "MOVE", 2, b"[SERVERBUG]"),
                ("Archive", "MOVE", 3, b"[SERVERBUG]"),
                ("INBOX", "COPY", 3, b"[EXPUNGEISSUED]"),
                ("INBOX", "MOVE", 2, b"[EXPUNGEISSUED]")]
        client = imap(self.g)
        [state] = [n for n in os.listdir(self.g.folder) if n.endswith(".imap")]

        def file_of(folder, uid):
            with sqlite3.connect(self.g.path(state, "state.sqlite")) as db:
                [(path,)] = db.execute("SELECT m.file FROM messages m JOIN folders f ON f.id = m.folder "
                                       "WHERE f.name = ? AND m.uid = ?", (folder, uid)).fetchall()
            return path

        def seen(folder):
            client.select(folder)
            return {uid: flags_of(client, uid) for uid in uids(client)}

        for n, (source, command, gone, code) in enumerate(rows):
            with self.subTest(source=source, command=command, gone=gone):
                folder = source if source == "INBOX" else f"{source}{n}"
                if folder == "INBOX":
                    for m in range(3):
                        deliver(self.g, subject=f"case {n} message {m}")
                else:
                    self.assertEqual(client.create(folder)[0], "OK")
                    for m in range(3):
                        client.append(folder, None, None, f"Subject: case {n} message {m}\r\n\r\nx\r\n".encode())
                client.select(folder)
                mine = uids(client)[-3:]
                client.uid("STORE", str(mine[0]), "+FLAGS", "(\\Flagged)")
                if gone:
                    os.remove(file_of(folder, mine[gone - 1]))
                before = {"inbox": seen("INBOX"), "source": seen(folder), "files": sorted(self.g.mail_files())}
                pop = self.pop3()
                listed = pop.stat()[0]
                pop.quit()
                client.select(folder)
                typ, data = client.uid(command, f"{mine[0]}:{mine[-1]}", "INBOX")
                if code is None:
                    self.assertEqual(typ, "OK", data)
                    inbox = seen("INBOX")
                    self.assertEqual(len(inbox), len(before["inbox"]) + 3)
                    # Flags kept; \Recent to this session, the first to select INBOX since.
                    self.assertEqual(inbox[max(inbox) - 2], ["\\Flagged", "\\Recent"])
                    self.assertEqual(seen(folder), {})
                    continue
                self.assertEqual(typ, "NO", data)
                self.assertTrue(data[0].startswith(code), data)
                # Nothing was copied or moved: both folders, POP3 and the disk are as they were.
                self.assertEqual(seen("INBOX"), before["inbox"])
                self.assertEqual(seen(folder), before["source"])
                self.assertEqual(sorted(self.g.mail_files()), before["files"])
                pop = self.pop3()
                self.assertEqual(pop.stat()[0], listed)
                pop.quit()
        # No move left half done comes back at the next start.
        inbox, archive = seen("INBOX"), seen("Archive2")
        client.logout()
        self.g.stop()
        self.g.start()
        client = imap(self.g)
        self.assertEqual((seen("INBOX"), seen("Archive2")), (inbox, archive))
        client.logout()

    def test_a_mail_file_goes_when_nothing_lists_it_folders_included(self):
        self.assertEqual(self.g.admin("add-postbox", "sales").returncode, 0)
        with smtplib.SMTP("127.0.0.1", self.g.smtp_port, timeout=TIMEOUT) as smtp:
            smtp.sendmail("s@far.example", ["anyone@here", "sales@here"], b"Subject: both\r\n\r\nshared\r\n")
        [name] = self.g.mail_files()
        client = imap(self.g)
        client.select("INBOX")
        self.assertEqual(client.uid("MOVE", "1", "Trash")[0], "OK")
        # Still listed for sales.
        self.assertEqual(self.g.mail_files(), [name])
        pop = poplib.POP3("127.0.0.1", self.g.pop3_port, timeout=TIMEOUT)
        pop.user("sales")
        pop.pass_("x")
        pop.dele(1)
        pop.quit()
        self.assertTrue(wait_until(lambda: not self.g.mail_files(), timeout=10))
        # The copy in Trash keeps the message until it is expunged there.
        client.select("Trash")
        self.assertEqual(client.uid("FETCH", "1", "(BODY.PEEK[TEXT])")[1][0][1], b"shared\r\n")
        state = [n for n in os.listdir(self.g.folder) if n.endswith(".imap")][0]
        folder_files = lambda: [n for n in os.listdir(self.g.path(state)) if n.endswith(".msg")]
        self.assertEqual(len(folder_files()), 1)
        client.uid("STORE", "1", "+FLAGS", "(\\Deleted)")
        client.expunge()
        self.assertEqual(folder_files(), [])
        client.logout()

    def test_what_imap_took_out_before_a_crash_leaves_the_index_before_pop3_lists_it(self):
        deliver(self.g, subject="moved")
        deliver(self.g, subject="kept")
        client = imap(self.g)
        client.select("INBOX")
        client.logout()
        self.g.stop()
        # As a crash leaves it: IMAP recorded the move out of INBOX, the index still lists the mail.
        [state] = [n for n in os.listdir(self.g.folder) if n.endswith(".imap")]
        [moved] = [e[2] for e in listed_entries(self.index()) if b"moved" in open(e[2], "rb").read()]
        with sqlite3.connect(self.g.path(state, "state.sqlite")) as db:
            db.execute("INSERT INTO unlisting(file) VALUES(?)", (moved.decode() if isinstance(moved, bytes) else moved,))
        self.g.start()
        pop = self.pop3()
        self.assertEqual(pop.stat()[0], 1)
        self.assertIn(b"Subject: kept", b"\r\n".join(pop.retr(1)[1]))
        pop.quit()
        self.assertFalse(os.path.exists(moved))

    def test_renaming_inbox_moves_its_mail_to_a_new_folder_and_leaves_the_postbox_empty(self):
        deliver(self.g, subject="old one")
        deliver(self.g, subject="old two")
        client = imap(self.g)
        self.assertEqual(client.rename("INBOX", "Old")[0], "OK")
        self.assertEqual(status(client, "Old")["MESSAGES"], 2)
        self.assertEqual(status(client, "INBOX")["MESSAGES"], 0)
        self.assertEqual(self.pop3().stat()[0], 0)
        deliver(self.g, subject="new")
        self.assertEqual(status(client, "INBOX")["MESSAGES"], 1)
        client.logout()

    def test_new_mail_is_pushed_to_a_session_in_idle(self):
        client = imap(self.g)
        client.select("INBOX")
        idle = Idle(client)
        waits = []
        for n in range(5):
            started = time.monotonic()
            deliver(self.g, subject=f"push {n}")
            self.assertIsNotNone(idle.wait_for(f"* {n + 1} EXISTS"), idle.buffer)
            waits.append(time.monotonic() - started)
        self.assertTrue(idle.done().startswith(idle.tag.encode() + b" OK"))
        print(f"\nSMTP delivery to EXISTS in IDLE: longest {max(waits) * 1000:.0f} ms", flush=True)
        self.assertEqual(uids(client), [1, 2, 3, 4, 5])
        client.logout()

    def test_a_shutdown_ends_sessions_in_idle_and_between_commands_with_bye(self):
        idle_client, waiting = imap(self.g), imap(self.g)
        idle_client.select("INBOX")
        idle = Idle(idle_client)
        started = time.monotonic()
        self.assertEqual(self.g.stop(), 0)
        self.assertLess(time.monotonic() - started, 15, "the sessions held the shutdown up")
        self.assertIsNotNone(idle.wait_for("* BYE", timeout=5), idle.buffer)
        self.assertIn(b"* BYE", waiting.readline())

    def test_a_reader_in_idle_hears_of_another_readers_flags_and_expunges(self):
        deliver(self.g, subject="a")
        deliver(self.g, subject="b")
        phone, desk = imap(self.g), imap(self.g)
        phone.select("INBOX")
        desk.select("INBOX")
        idle = Idle(phone)
        desk.uid("STORE", "2", "+FLAGS", "(\\Flagged)")
        # Both were delivered before either selected: recent to the first, the phone.
        self.assertIsNotNone(idle.wait_for("FLAGS (\\Flagged \\Recent)"), idle.buffer)
        desk.uid("STORE", "1", "+FLAGS", "(\\Deleted)")
        desk.expunge()
        self.assertIsNotNone(idle.wait_for("* 1 EXPUNGE"), idle.buffer)
        idle.done()
        phone.logout()
        desk.logout()


if __name__ == "__main__":
    unittest.main()
