"""Sessions on one INBOX while the postbox changes under them: deliveries,
POP3 deletions (also of the newest message and while POP3 holds the postbox)
and IMAP expunges interleaved, each session and POP3 seeing one list after
every step; and \\Recent told to exactly one read-write session."""

import poplib
import re
import unittest
import warnings

from gateway import Gateway
from imap_util import TIMEOUT, Idle, deliver, imap, status


def setUpModule():
    warnings.simplefilter("ignore", ResourceWarning)


def subjects_by_uid(client):
    """UID -> subject of the selected folder's messages."""
    typ, data = client.uid("FETCH", "1:*", "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
    assert typ == "OK", data
    found = {}
    for item in data:
        if isinstance(item, tuple):
            uid = int(re.search(rb"UID (\d+)", item[0]).group(1))
            found[uid] = item[1].decode().split(":", 1)[1].strip()
    return found


def search(client, criteria):
    typ, data = client.search(None, criteria)
    assert typ == "OK", data
    return [int(n) for n in data[0].split()]


def untagged(client, name):
    return [int(v) for v in client.untagged_responses.pop(name, []) if v is not None]


class InboxSessionsTest(unittest.TestCase):
    def setUp(self):
        self.g = Gateway()
        self.addCleanup(self.g.cleanup)
        self.g.start()

    def pop3(self):
        client = poplib.POP3("127.0.0.1", self.g.pop3_port, timeout=TIMEOUT)
        client.user("anyone")
        client.pass_("x")
        return client

    @staticmethod
    def pop3_numbers(pop):
        """Subject -> message number in the POP3 session."""
        numbers = {}
        for n in range(1, pop.stat()[0] + 1):
            for line in pop.top(n, 0)[1]:
                if line.lower().startswith(b"subject:"):
                    numbers[line.split(b":", 1)[1].strip().decode()] = n
        return numbers

    def test_deliveries_pop3_deletions_and_imap_expunges_keep_every_session_in_step(self):
        listed = set()
        counter = iter(range(1000))

        def deliver_new():
            subject = f"m{next(counter)}"
            deliver(self.g, subject=subject)
            listed.add(subject)

        def pop3_delete(pick):
            pop = self.pop3()
            subject = pick()
            pop.dele(self.pop3_numbers(pop)[subject])
            pop.quit()
            listed.discard(subject)

        def imap_expunge(pick):
            subject = pick()
            other.noop()
            uid = next(u for u, s in subjects_by_uid(other).items() if s == subject)
            other.uid("STORE", str(uid), "+FLAGS.SILENT", "(\\Deleted)")
            self.assertEqual(other.uid("EXPUNGE", str(uid))[0], "OK")
            listed.discard(subject)

        def delivered_while_pop3_holds_it():
            # The POP3 session marks one message, a delivery comes, IMAP
            # sees both (the marked one until the QUIT), then the QUIT.
            pop = self.pop3()
            numbers = self.pop3_numbers(pop)
            marked = min(numbers, key=lambda s: int(s[1:]))
            pop.dele(numbers[marked])
            deliver_new()
            self.check_sessions(reader, listed | {marked}, pop3=False)
            pop.quit()
            listed.discard(marked)

        def expunged_while_pop3_holds_it():
            # IMAP takes one out while POP3 still lists it; a delivery comes
            # before the QUIT: IMAP does not take the expunged one in again.
            pop = self.pop3()
            imap_expunge(oldest)
            deliver_new()
            self.check_sessions(reader, listed, pop3=False)
            self.assertEqual(pop.stat()[0], len(listed))  # the new one not, the expunged one still
            pop.quit()

        newest = lambda: max(listed, key=lambda s: int(s[1:]))  # noqa: E731
        oldest = lambda: min(listed, key=lambda s: int(s[1:]))  # noqa: E731
        for _ in range(3):
            deliver_new()
        reader, other = imap(self.g), imap(self.g)
        reader.select("INBOX")
        other.select("INBOX")
        self.history = {}
        steps = [
            ("a delivery", deliver_new),
            ("POP3 deletes the oldest", lambda: pop3_delete(oldest)),
            ("POP3 deletes the newest", lambda: pop3_delete(newest)),
            ("two deliveries", lambda: (deliver_new(), deliver_new())),
            ("IMAP expunges the newest", lambda: imap_expunge(newest)),
            ("a delivery", deliver_new),
            ("a delivery while POP3 holds the postbox", delivered_while_pop3_holds_it),
            ("IMAP expunges the oldest", lambda: imap_expunge(oldest)),
            ("a delivery", deliver_new),
            ("IMAP expunges and mail comes while POP3 holds the postbox", expunged_while_pop3_holds_it),
            ("a delivery", deliver_new),
        ]
        for title, step in steps:
            with self.subTest(step=title):
                step()
                self.check_sessions(reader, listed)
        reader.logout()
        other.logout()

    def check_sessions(self, reader, listed, pop3=True):
        """The selected reader (after a NOOP), a new session and POP3 all list
        what is listed; a UID names one message only, new mail gets UIDs
        above every one seen before."""
        self.assertEqual(reader.noop()[0], "OK")
        seen = subjects_by_uid(reader)
        self.assertEqual(sorted(seen.values()), sorted(listed))
        fresh = imap(self.g)
        typ, data = fresh.select("INBOX", readonly=True)
        self.assertEqual(int(data[0]), len(listed))
        self.assertEqual(subjects_by_uid(fresh), seen)
        fresh.logout()
        for uid, subject in sorted(seen.items()):
            if uid in self.history:
                self.assertEqual(self.history[uid], subject)
            else:
                self.assertGreater(uid, max(self.history, default=0))
                self.history[uid] = subject
        if not pop3:
            return
        pop = self.pop3()
        self.assertEqual(pop.stat()[0], len(listed))
        pop.quit()

    def test_recent_is_told_to_one_read_write_session_only(self):
        deliver(self.g, subject="a")
        deliver(self.g, subject="b")
        watcher = imap(self.g)
        self.assertEqual(status(watcher, "INBOX", "(RECENT)")["RECENT"], 2)
        first, second, looker = imap(self.g), imap(self.g), imap(self.g)
        first.select("INBOX")
        self.assertEqual(untagged(first, "RECENT"), [2])
        self.assertEqual(search(first, "RECENT"), [1, 2])
        typ, data = first.fetch("1", "(FLAGS)")
        self.assertIn(b"\\Recent", data[0])
        second.select("INBOX")
        self.assertEqual(untagged(second, "RECENT"), [0])
        self.assertEqual(search(second, "RECENT"), [])
        self.assertEqual(search(second, "OLD"), [1, 2])
        self.assertEqual(status(watcher, "INBOX", "(RECENT)")["RECENT"], 0)

        # New mail goes to the read-write session whose refresh sees it first;
        # a read-only one sees it as recent without taking it away.
        looker.select("INBOX", readonly=True)
        self.assertEqual(untagged(looker, "RECENT"), [0])
        deliver(self.g, subject="c")
        idle = Idle(second)
        self.assertIsNotNone(idle.wait_for("* 1 RECENT"), idle.buffer)
        idle.done()
        self.assertEqual(search(second, "RECENT"), [3])
        self.assertEqual(search(second, "NEW"), [3])
        second.store("3", "+FLAGS", "(\\Seen)")
        self.assertEqual(search(second, "NEW"), [])
        self.assertEqual(search(second, "RECENT"), [3])
        first.noop()
        self.assertEqual(search(first, "RECENT"), [1, 2])
        deliver(self.g, subject="d")
        looker.noop()
        self.assertEqual(search(looker, "RECENT"), [4])
        first.noop()
        self.assertEqual(search(first, "RECENT"), [1, 2, 4])
        second.noop()
        self.assertEqual(search(second, "RECENT"), [3])

        # Selected again, nothing is new to the session any more; an appended
        # message is new to the folder.
        first.select("INBOX")
        self.assertEqual(untagged(first, "RECENT"), [0])
        first.append("Archive", None, None, b"Subject: kept\r\n\r\ntext\r\n")
        self.assertEqual(status(watcher, "Archive", "(RECENT MESSAGES)"), {"RECENT": 1, "MESSAGES": 1})
        for client in (watcher, first, second, looker):
            client.logout()


if __name__ == "__main__":
    unittest.main()
