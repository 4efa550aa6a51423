"""Helpers of the IMAP crash tests: what the test knows of every message
(where it may be, which flags it must have, which UIDs named it) and the
checks after a restart: IMAP folders, POP3 and the files on disk."""

import imaplib
import os
import poplib
import re
import sqlite3
import threading
import time

from gateway import listed_entries
from imap_util import TIMEOUT

FOLDERS = ("INBOX", "Trash", "Archive")
GONE = None  # a place: in no folder
TAG = re.compile(rb"Subject: (\S+)")
FLAGS = re.compile(rb"FLAGS \(([^)]*)\)")
UID = re.compile(rb"UID (\d+)")
FLAG_GRACE = 1.0  # seconds after which an acknowledged flag change must be durable

# Errors of a client whose gateway went away under it.
CUT = (OSError, EOFError, imaplib.IMAP4.abort, imaplib.IMAP4.error)


def message(tag, size=1500):
    return (f"From: Crash <crash@far.example>\r\nTo: anyone@here\r\nSubject: {tag}\r\n\r\n"
            + "body of the message\r\n" * (size // 21)).encode()


def uid_validity(client):
    return int(client.response("UIDVALIDITY")[1][-1])


def folder_contents(client, folder):
    """UID -> (tag, set of flags kept) of every message of the folder; selects
    it. \\Recent belongs to the session, not to the message, and is left out."""
    typ, data = client.select(folder)
    assert typ == "OK", (folder, data)
    typ, data = client.uid("FETCH", "1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
    assert typ == "OK", data
    found = {}
    for item in data:
        if isinstance(item, tuple):
            tag = TAG.search(item[1])
            found[int(UID.search(item[0]).group(1))] = (
                tag.group(1).decode() if tag else None,
                {f.decode() for f in FLAGS.search(item[0]).group(1).split()} - {"\\Recent"})
    return found


def uid_of(client, tag):
    """The UID of the message with this tag in the selected folder, or None.
    SEARCH looks at the messages the session was told of: mail that came
    since is announced with its answer, and found by the next one."""
    for _ in range(2):
        typ, data = client.uid("SEARCH", "HEADER", "Subject", tag)
        assert typ == "OK", data
        if data[0].split():
            return int(data[0].split()[0])
    return None


class Model:
    """What the clients were told. Each message has the set of places it may
    be in (GONE among them while an expunge or a delivery is unanswered);
    an answered command narrows the set to one."""

    def __init__(self):
        self.lock = threading.Lock()
        self.places = {}      # tag -> set of folders (or GONE) it may be in
        self.must_flags = {}  # tag -> flags that must be kept
        self.acked_flags = {}  # tag -> [(flags, monotonic time of the OK)]
        self.names = {}       # (folder, uidvalidity, uid) -> tag, for ever
        self.validity = {}    # folder -> its UIDVALIDITY, never to change
        self.errors = []
        self.counts = {}

    def count(self, what):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + 1

    def may_be(self, tag, *places):
        with self.lock:
            self.places[tag] = set(places)

    def is_in(self, tag, place):
        with self.lock:
            self.places[tag] = {place}

    def named(self, folder, validity, uid, tag):
        """A UID seen naming a message: it may never name another."""
        with self.lock:
            key = (folder, validity, uid)
            earlier = self.names.setdefault(key, tag)
            if earlier != tag:
                self.errors.append(f"UID {uid} of {folder} (UIDVALIDITY {validity}) named {earlier} and then {tag}")

    def must_have(self, tag, flags):
        with self.lock:
            self.must_flags.setdefault(tag, set()).update(flags)

    def flags_acked(self, tag, flags):
        with self.lock:
            self.acked_flags.setdefault(tag, []).append((set(flags), time.monotonic()))

    def flags_kept(self, tags):
        """A LOGOUT was answered: every flag change acknowledged before it is durable."""
        with self.lock:
            for tag in tags:
                for flags, _ in self.acked_flags.pop(tag, []):
                    self.must_flags.setdefault(tag, set()).update(flags)
                    self.counts["flags due at LOGOUT"] = self.counts.get("flags due at LOGOUT", 0) + 1

    def killed(self, moment):
        """The gateway died at moment: changes acknowledged more than the grace before it must be kept."""
        with self.lock:
            for tag, acked in list(self.acked_flags.items()):
                for flags, when in acked:
                    if when < moment - FLAG_GRACE:
                        self.must_flags.setdefault(tag, set()).update(flags)
                        self.counts["flags due by age"] = self.counts.get("flags due by age", 0) + 1
            self.acked_flags.clear()

    def error(self, text):
        with self.lock:
            self.errors.append(text)


def check_restarted(test, g, model, client):
    """Every message is where the model allows, once; UIDs and UIDVALIDITYs
    hold; POP3 lists exactly INBOX. Narrows the model to what was found."""
    where = {}
    for folder in FOLDERS:
        found = folder_contents(client, folder)
        validity = uid_validity(client)
        test.assertEqual(model.validity.setdefault(folder, validity), validity, f"UIDVALIDITY of {folder} changed")
        for uid, (tag, flags) in found.items():
            test.assertIsNotNone(tag, f"a message without its tag in {folder} (UID {uid})")
            test.assertNotIn(tag, where, f"{tag} is in {where.get(tag, ('',))[0]} and in {folder}: doubled")
            where[tag] = (folder, flags)
            model.named(folder, validity, uid, tag)
    test.assertEqual(model.errors, [])
    with model.lock:
        for tag in where:
            test.assertIn(tag, model.places, f"{tag} is listed but was never acknowledged nor sent")
        for tag, places in model.places.items():
            place, flags = where.get(tag, (GONE, set()))
            test.assertIn(place, places, f"{tag} is {'gone' if place is GONE else 'in ' + place}, "
                                         f"but may only be in {sorted(map(str, places))}")
            model.places[tag] = {place}
            missing = model.must_flags.get(tag, set()) - flags if place is not GONE else set()
            test.assertEqual(missing, set(), f"acknowledged flags of {tag} lost in {place} "
                                             f"(it may have been in {sorted(map(str, places))})")
    inbox = sorted(tag for tag, (folder, _) in where.items() if folder == "INBOX")
    test.assertEqual(pop3_tags(g), inbox, "POP3 does not list exactly INBOX")
    return where


def pop3_tags(g):
    """The tags of the messages POP3 lists, sorted; the session ends without deleting."""
    pop = poplib.POP3("127.0.0.1", g.pop3_port, timeout=TIMEOUT)
    try:
        pop.user("anyone")
        pop.pass_("x")
        tags = []
        for n in range(1, pop.stat()[0] + 1):
            head = b"\r\n".join(pop.top(n, 0)[1])
            found = TAG.search(head)
            tags.append(found.group(1).decode() if found else None)
        pop.quit()
        return sorted(tags)
    finally:
        pop.close()


def check_files(test, g):
    """With the gateway stopped after a start that followed the crash (which
    set aside into "unlisted" what a crash left unnamed): the mail files on
    disk are exactly those the index lists and those the folders' rows name."""
    index = g.path("10000")
    listed = {os.path.basename(e[2].decode()) for e in listed_entries(index)}
    on_disk = {n for n in os.listdir(g.folder) if n.endswith(".pof")}
    test.assertEqual(on_disk - listed, set(), "mail files on disk that no index lists")
    test.assertEqual(listed - on_disk, set(), "mail files listed that are not on disk")
    state = index + ".imap"
    db = sqlite3.connect(f"file:{os.path.join(state, 'state.sqlite')}?mode=ro", uri=True)
    try:
        rows = db.execute("SELECT m.file, f.name FROM messages m JOIN folders f ON f.id = m.folder").fetchall()
    finally:
        db.close()
    named = {os.path.basename(file) for file, folder in rows if folder != "INBOX"}
    inbox = {os.path.basename(file) for file, folder in rows if folder == "INBOX"}
    test.assertEqual(inbox, listed, "INBOX's rows and the index name different mail files")
    files = {n for n in os.listdir(state) if n.endswith(".msg")}
    test.assertEqual(files - named, set(), "folder mail files that no folder lists")
    test.assertEqual(named - files, set(), "folder messages whose mail file is missing")
