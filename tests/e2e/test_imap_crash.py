"""The gateway killed (SIGKILL) while IMAP readers append, move, expunge and
set flags, and SMTP delivers: after each restart every acknowledged message
is in exactly one place, every acknowledged flag is kept, POP3 and IMAP list
the same INBOX, and no UID is ever given to a second message."""

import imaplib
import poplib
import re
import smtplib
import threading
import unittest
import warnings

from gateway import Gateway, wait_until
from imap_util import TIMEOUT, imap

ROUNDS = 4
SUBJECT = re.compile(rb"Subject: (\S+)")


def setUpModule():
    warnings.simplefilter("ignore", ResourceWarning)


def subjects(client, folder):
    """UID -> subject of every message of the folder."""
    typ, _ = client.select(folder)
    assert typ == "OK"
    typ, data = client.uid("FETCH", "1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
    assert typ == "OK", data
    found = {}
    for item in data:
        if isinstance(item, tuple):
            uid = int(re.search(rb"UID (\d+)", item[0]).group(1))
            flags = re.search(rb"FLAGS \(([^)]*)\)", item[0]).group(1).split()
            found[uid] = (SUBJECT.search(item[1]).group(1).decode(), [f.decode() for f in flags])
    return found


class Load:
    """Readers and a sender at work until the gateway dies; what each was told is done."""

    def __init__(self, g, round_):
        self.g, self.round = g, round_
        self.appended = {}   # subject -> uid in Archive
        self.delivered = set()
        self.moved = set()   # subjects moved INBOX -> Trash
        self.flagged = {}    # subject -> keyword set on it in INBOX
        self.expunged = set()
        self.expunging = set()  # asked, perhaps not answered: either way is right
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=t, daemon=True) for t in (self.append, self.deliver, self.shuffle)]

    def start(self):
        for t in self.threads:
            t.start()

    def join(self):
        for t in self.threads:
            t.join(timeout=30)

    def count(self):
        with self.lock:
            return len(self.appended) + len(self.moved) + len(self.flagged)

    def append(self):
        try:
            client = imap(self.g)
            for n in range(10000):
                subject = f"r{self.round}-append-{n}"
                typ, data = client.append("Archive", "(\\Seen)", None,
                                          f"Subject: {subject}\r\n\r\n{'x' * 2000}\r\n".encode())
                if typ == "OK":
                    uid = int(re.search(rb"APPENDUID \d+ (\d+)", data[0]).group(1))
                    with self.lock:
                        self.appended[subject] = uid
        except (OSError, imaplib.IMAP4.abort, imaplib.IMAP4.error, EOFError):
            pass

    def deliver(self):
        try:
            with smtplib.SMTP("127.0.0.1", self.g.smtp_port, timeout=TIMEOUT) as smtp:
                for n in range(10000):
                    subject = f"r{self.round}-mail-{n}"
                    smtp.sendmail("s@far.example", ["anyone@here"], f"Subject: {subject}\r\n\r\nbody\r\n")
                    with self.lock:
                        self.delivered.add(subject)
        except (OSError, smtplib.SMTPException):
            pass

    def shuffle(self):
        """Moves every other new message to Trash, flags the rest, expunges what it marked."""
        try:
            client = imap(self.g)
            seen = set()
            while True:
                client.select("INBOX")
                current = subjects(client, "INBOX")
                for uid, (subject, _) in sorted(current.items()):
                    if subject in seen or not subject.startswith(f"r{self.round}-mail-"):
                        continue
                    seen.add(subject)
                    n = int(subject.rsplit("-", 1)[1])
                    if n % 3 == 0:
                        if client.uid("MOVE", str(uid), "Trash")[0] == "OK":
                            with self.lock:
                                self.moved.add(subject)
                    elif n % 3 == 1:
                        keyword = f"$R{self.round}"
                        if client.uid("STORE", str(uid), "+FLAGS", f"({keyword})")[0] == "OK":
                            with self.lock:
                                self.flagged[subject] = keyword
                    else:
                        with self.lock:
                            self.expunging.add(subject)
                        client.uid("STORE", str(uid), "+FLAGS", "(\\Deleted)")
                        if client.uid("EXPUNGE", str(uid))[0] == "OK":
                            with self.lock:
                                self.expunged.add(subject)
        except (OSError, imaplib.IMAP4.abort, imaplib.IMAP4.error, EOFError, AttributeError):
            pass


class CrashTest(unittest.TestCase):
    def test_kill_during_append_move_expunge_and_store_loses_and_doubles_nothing(self):
        g = Gateway()
        self.addCleanup(g.cleanup)
        ever = {}  # (folder, uidvalidity, uid) -> subject: a UID names one message for ever
        for round_ in range(ROUNDS):
            g.start()
            load = Load(g, round_)
            load.start()
            self.assertTrue(wait_until(lambda: load.count() >= 15 + 5 * round_, timeout=60), "no load got through")
            g.kill()
            load.join()
            g.start()
            client = imap(g)
            where = {}
            for folder in ("INBOX", "Trash", "Archive"):
                validity = int(re.search(rb"UIDVALIDITY (\d+)", client.status(folder, "(UIDVALIDITY)")[1][0]).group(1))
                for uid, (subject, flags) in subjects(client, folder).items():
                    self.assertNotIn(subject, where, f"{subject} is in {where.get(subject)} and {folder}")
                    where[subject] = (folder, flags)
                    key = (folder, validity, uid)
                    self.assertEqual(ever.setdefault(key, subject), subject, f"UID {key} given twice")
            for subject, uid in load.appended.items():
                self.assertEqual(where.get(subject, (None,))[0], "Archive", f"appended {subject} lost")
            for subject in load.moved:
                self.assertEqual(where.get(subject, (None,))[0], "Trash", f"moved {subject} not in Trash")
            for subject, keyword in load.flagged.items():
                self.assertIn(keyword, where[subject][1], f"flag of {subject} lost")
            for subject in load.delivered - load.expunging:
                self.assertIn(subject, where, f"delivered {subject} lost")
            for subject in load.expunged:
                self.assertNotIn(subject, where, f"expunged {subject} came back")
            # POP3 lists what INBOX holds.
            inbox = sum(1 for folder, _ in where.values() if folder == "INBOX")
            pop = poplib.POP3("127.0.0.1", g.pop3_port, timeout=TIMEOUT)
            pop.user("anyone")
            pop.pass_("x")
            self.assertEqual(pop.stat()[0], inbox)
            pop.quit()
            client.logout()
            g.stop()


if __name__ == "__main__":
    unittest.main()
