"""The gateway killed (SIGKILL) while IMAP readers append, move, expunge and
set flags and SMTP delivers, each round killing it during one kind of
command. After each restart every acknowledged message is in the one place
it was acknowledged in, none is in two, a MOVE leaves it in its source or its
destination, flags acknowledged a second before the kill or before a LOGOUT
are kept, no UID names a second message, UIDVALIDITY stays, POP3 lists
exactly INBOX, and the mail files on disk are exactly those listed.

POSTBOX_CRASH_SEED replays a run."""

import os
import queue
import random
import re
import smtplib
import threading
import time
import unittest
import warnings

from gateway import Gateway
from imap_crash_util import (CUT, FLAG_GRACE, GONE, Model, check_files, check_restarted, folder_contents, message,
                             pop3_tags, uid_of, uid_validity)
from imap_util import TIMEOUT, imap

KINDS = ("append", "move", "expunge", "store")
ROUNDS_PER_KIND = 5
APPENDUID = re.compile(rb"APPENDUID (\d+) (\d+)")


def setUpModule():
    warnings.simplefilter("ignore", ResourceWarning)


def copyuid(client):
    """(validity, destination UID) from the COPYUID of the last COPY or MOVE of one message."""
    validity, _, to = client.untagged_responses.get("COPYUID", [b"0 0 0"])[-1].split()
    return int(validity), int(to)


class Round:
    """Four IMAP readers and an SMTP sender at work until the gateway dies.
    Messages pass from one to the next through queues, so that each is in
    one client's hands at a time: delivered mail is moved to Trash, flagged or
    expunged; appended mail is moved into INBOX or flagged; some of what
    reached Trash is expunged there."""

    def __init__(self, g, model, name, kind, rng):
        self.g, self.model, self.name, self.kind, self.rng = g, model, name, kind, rng
        self.stop = threading.Event()
        self.in_command = threading.Event()  # the round's kind of command is on its way
        self.killing = threading.Event()  # from here on a broken connection is the kill's
        self.fire_after = rng.randint(3, 8)  # commands of that kind before the kill
        self.first_flags = None  # when the first STORE was answered
        self.kill_target = rng.choice(["INBOX", "Trash"])  # a round killed during MOVE: moves into which folder
        # Rounds killed during STORE keep one session, so flags are due by
        # their age; the others log out now and then, so flags are due at LOGOUT.
        self.logout_every = None if kind == "store" else 4
        self.done = {k: 0 for k in KINDS}
        self.moves, self.expunges, self.stores = queue.Queue(), queue.Queue(), queue.Queue()
        self.threads = [threading.Thread(target=self._run, args=(work,), daemon=True)
                        for work in (self.deliver, self.append, self.move, self.expunge, self.store)]

    def start(self):
        for t in self.threads:
            t.start()

    def join(self):
        self.stop.set()
        for t in self.threads:
            t.join(TIMEOUT + 5)
        return not any(t.is_alive() for t in self.threads)

    def _keep_pace(self):
        """New mail only as fast as the readers take it: the folders stay small
        and every reader gets work."""
        while self.moves.qsize() + self.expunges.qsize() + self.stores.qsize() > 6 and not self.stop.is_set():
            self.stop.wait(0.01)

    def _run(self, work):
        try:
            work()
        except Exception as fault:  # before the kill: a wrong answer, a time-out or a closed connection
            if not (self.killing.is_set() and isinstance(fault, CUT)):
                self.model.error(f"{work.__name__}: {fault!r}")

    def _about_to(self, kind, target=None):
        """Before each command of a kind; the kill is asked for once enough
        were answered (for STORE, once some are older than the second in
        which flags must reach the disk)."""
        if kind != self.kind or self.done[kind] < self.fire_after:
            return
        if kind == "store" and time.monotonic() - self.first_flags < FLAG_GRACE + 0.2:
            return
        if kind == "move" and target != self.kill_target:
            return
        self.in_command.set()

    def _answered(self, kind):
        self.done[kind] += 1
        self.model.count(kind)

    def _next(self, work):
        while not self.stop.is_set():
            try:
                return work.get(timeout=0.05)
            except queue.Empty:
                continue
        return None

    # ---- the clients ----

    def deliver(self):
        with smtplib.SMTP("127.0.0.1", self.g.smtp_port, timeout=TIMEOUT) as smtp:
            for n in range(100000):
                if self.stop.is_set():
                    return
                self._keep_pace()
                tag = f"{self.name}.m{n}."
                self.model.may_be(tag, GONE, "INBOX")
                smtp.sendmail("crash@far.example", ["anyone@here"], message(tag, self.rng.choice([600, 6000])))
                self.model.is_in(tag, "INBOX")
                self.model.count("smtp")
                onward = (self.moves, self.stores, self.expunges, None)[n % 4]
                if onward is not None:
                    onward.put((tag, "INBOX"))

    def append(self):
        client = imap(self.g)
        for n in range(100000):
            if self.stop.is_set():
                return
            self._keep_pace()
            folder = "INBOX" if n % 3 == 0 else "Archive"
            tag = f"{self.name}.a{n}."
            flags = {"\\Seen", f"$A{n % 5}"}
            self.model.may_be(tag, GONE, folder)
            self._about_to("append")
            typ, data = client.append(folder, f"({' '.join(sorted(flags))})", None, message(tag, 3000))
            if typ != "OK":
                raise AssertionError(f"APPEND {tag}: {typ} {data}")
            validity, uid = (int(x) for x in APPENDUID.search(data[0]).groups())
            self.model.is_in(tag, folder)
            self.model.must_have(tag, flags)
            self.model.named(folder, validity, uid, tag)
            self._answered("append")
            (self.moves if folder == "Archive" and n % 2 == 0 else self.stores).put((tag, folder))

    def _find(self, client, tag, folder, selected):
        """The UID of tag in folder, selected when it is not yet; noted as naming tag."""
        if selected[0] != folder:
            typ, data = client.select(folder)
            assert typ == "OK", (folder, data)
            selected[:] = [folder, uid_validity(client)]
        uid = uid_of(client, tag)
        assert uid is not None, f"{tag} not found in {folder}"
        self.model.named(folder, selected[1], uid, tag)
        return uid

    def move(self):
        client, selected = imap(self.g), [None, 0]
        while (job := self._next(self.moves)) is not None:
            tag, source = job
            target = "INBOX" if source == "Archive" else "Trash"
            uid = self._find(client, tag, source, selected)
            self.model.may_be(tag, source, target)
            client.untagged_responses.clear()
            self._about_to("move", target)
            typ, data = client.uid("MOVE", str(uid), target)
            assert typ == "OK", f"MOVE {tag}: {typ} {data}"
            self.model.is_in(tag, target)
            validity, to = copyuid(client)
            self.model.named(target, validity, to, tag)
            self._answered("move")
            if target == "Trash" and self.rng.random() < 0.5:
                self.expunges.put((tag, "Trash"))

    def expunge(self):
        client, selected = imap(self.g), [None, 0]
        while (job := self._next(self.expunges)) is not None:
            tag, folder = job
            uid = self._find(client, tag, folder, selected)
            typ, data = client.uid("STORE", str(uid), "+FLAGS.SILENT", "(\\Deleted)")
            assert typ == "OK", data
            self.model.may_be(tag, folder, GONE)
            self._about_to("expunge")
            typ, data = client.uid("EXPUNGE", str(uid))
            assert typ == "OK", f"UID EXPUNGE {tag}: {typ} {data}"
            self.model.is_in(tag, GONE)
            self._answered("expunge")

    def store(self):
        """Sets a keyword and \\Flagged; logs out and in again now and then."""
        client, selected, since_login = imap(self.g), [None, 0], []
        while (job := self._next(self.stores)) is not None:
            tag, folder = job
            uid = self._find(client, tag, folder, selected)
            flags = {"\\Flagged", f"${self.name}"}
            self._about_to("store")
            typ, data = client.uid("STORE", str(uid), "+FLAGS", f"({' '.join(sorted(flags))})")
            assert typ == "OK", f"STORE {tag}: {typ} {data}"
            self.model.flags_acked(tag, flags)
            self.first_flags = self.first_flags or time.monotonic()
            since_login.append(tag)
            self._answered("store")
            if len(since_login) == self.logout_every:
                typ, _ = client.logout()
                if typ == "BYE":
                    self.model.flags_kept(since_login)
                client, selected, since_login = imap(self.g), [None, 0], []


class ImapCrashRounds(unittest.TestCase):
    def setUp(self):
        self.seed = int(os.environ.get("POSTBOX_CRASH_SEED", "20261226"))
        self.rng = random.Random(self.seed)
        self.g = Gateway()
        self.addCleanup(self.g.cleanup)

    def test_kills_during_append_move_expunge_and_store(self):
        g, model = self.g, Model()
        started = time.monotonic()
        kinds = [k for k in KINDS for _ in range(ROUNDS_PER_KIND)]
        self.rng.shuffle(kinds)
        g.start()
        for number, kind in enumerate(kinds):
            where = f"round {number} (kill during {kind}), seed {self.seed}"
            load = Round(g, model, f"r{number}", kind, random.Random(self.rng.random()))
            load.start()
            self.assertTrue(load.in_command.wait(60), f"{where}: not {load.fire_after} {kind} commands in 60 s; "
                                                      f"answered {load.done}, {model.errors}")
            # The kill lands before, during or after the command's work.
            threading.Event().wait(self.rng.uniform(0, 0.02))
            load.killing.set()
            moment = time.monotonic()  # no later than the signal
            g.kill()
            model.killed(moment)
            self.assertTrue(load.join(), f"{where}: a client hung after the kill")
            g.join_readers()
            self.assertEqual(model.errors, [], where)
            g.start()
            client = imap(g)
            try:
                check_restarted(self, g, model, client)
            except AssertionError as failure:
                raise AssertionError(f"{where}: {failure}") from None
            client.logout()
            # A file whose removal the kill cut short is named in the index
            # log the restart read: the start after it sets it aside. The
            # files are read as they rest, after a clean stop.
            self.assertEqual(g.stop(), 0, g.stderr)
            g.start()
            self.assertEqual(g.stop(), 0, g.stderr)
            try:
                check_files(self, g)
            except AssertionError as failure:
                raise AssertionError(f"{where}: {failure}") from None
            g.start()
        print(f"\nimap crash rounds: seed {self.seed}, {len(kinds)} rounds, answered {model.counts}, "
              f"{time.monotonic() - started:.1f} s", flush=True)


class AcknowledgedThenKilled(unittest.TestCase):
    """A command answered OK, then SIGKILL at once: what it did is there after the restart."""

    def setUp(self):
        self.g = Gateway()
        self.addCleanup(self.g.cleanup)
        self.g.start()

    def restart(self):
        self.g.kill()
        self.g.start()
        return imap(self.g)

    def test_append_ok_is_durable(self):
        for folder in ("INBOX", "Archive", "Trash"):
            with self.subTest(folder=folder):
                client = imap(self.g)
                tag = f"append.{folder}."
                typ, data = client.append(folder, "(\\Seen $Kept)", None, message(tag))
                self.assertEqual(typ, "OK", data)
                _, uid = (int(x) for x in APPENDUID.search(data[0]).groups())
                client = self.restart()
                self.assertEqual(folder_contents(client, folder).get(uid), (tag, {"\\Seen", "$Kept"}))
                client.logout()
                self.assertEqual(tag in pop3_tags(self.g), folder == "INBOX")

    def test_move_and_copy_ok_leave_the_message_where_they_said(self):
        """After a MOVE's OK the message is in the destination only; after a COPY's, in both."""
        for command, source, target in (("MOVE", "INBOX", "Trash"), ("MOVE", "Archive", "INBOX"),
                                        ("MOVE", "Trash", "Archive"), ("COPY", "INBOX", "Archive"),
                                        ("COPY", "Archive", "INBOX")):
            with self.subTest(command=command, source=source, target=target):
                client = imap(self.g)
                tag = f"{command}.{source}.{target}."
                typ, data = client.append(source, "($Moved)", None, message(tag))
                self.assertEqual(typ, "OK", data)
                client.select(source)
                client.untagged_responses.clear()
                typ, data = client.uid(command, str(uid_of(client, tag)), target)
                self.assertEqual(typ, "OK", data)
                _, uid = copyuid(client)
                client = self.restart()
                in_source = [t for t, _ in folder_contents(client, source).values()].count(tag)
                self.assertEqual(in_source, 1 if command == "COPY" else 0, "in the source")
                self.assertEqual(folder_contents(client, target).get(uid), (tag, {"$Moved"}))
                client.logout()
                in_inbox = target == "INBOX" or (command == "COPY" and source == "INBOX")
                self.assertEqual(pop3_tags(self.g).count(tag), int(in_inbox), "POP3 and INBOX differ")

    def test_flags_stored_before_logout_are_kept(self):
        for folder in ("INBOX", "Archive"):
            with self.subTest(folder=folder):
                client = imap(self.g)
                tag = f"store.{folder}."
                client.append(folder, "(\\Seen $Old)", None, message(tag))
                client.select(folder)
                uid = uid_of(client, tag)
                for how, flags in (("+FLAGS", "(\\Flagged $Done)"), ("-FLAGS", "(\\Seen $Old)"),
                                   ("+FLAGS", "(\\Answered)")):
                    typ, data = client.uid("STORE", str(uid), how, flags)
                    self.assertEqual(typ, "OK", data)
                self.assertEqual(client.logout()[0], "BYE")
                client = self.restart()
                self.assertEqual(folder_contents(client, folder)[uid], (tag, {"\\Flagged", "$Done", "\\Answered"}))
                client.logout()


if __name__ == "__main__":
    unittest.main()
