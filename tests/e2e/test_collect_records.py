"""What the collector remembers of what it collected, against the scripted
provider: a crash between the links and the confirmation, keep mode under
empty and short listings, POP3 unique-ids given again, unique-ids with any
bytes, and the same messages seen under other names."""

import os
import poplib
import signal
import unittest
import warnings

from collect_util import PASSWORDS, collect, make_gateway, point_at, retrieve, wait_for_lines
from gateway import content_hash, wait_until
from scripted_provider import ScriptedProvider


def letter(tag, to="fred"):
    return b"Return-Path: <s@example.net>\r\nX-Original-To: %s@office.test\r\nSubject: %s\r\n\r\nbody %s\r\n" % (
        to.encode(), tag.encode(), tag.encode())


def subject(data):
    return data.split(b"Subject: ")[1].split(b"\r\n")[0]


def take_all(gw, name):
    """A POP3 reader that retrieves and deletes what it sees; returns what it got."""
    p = poplib.POP3("127.0.0.1", gw.pop3_port, timeout=20)
    p.user(name)
    p.pass_(PASSWORDS[name])
    count, _ = p.stat()
    got = [b"".join(line + b"\r\n" for line in p.retr(n)[1]) for n in range(1, count + 1)]
    for n in range(1, count + 1):
        p.dele(n)
    p.quit()
    return got


class CollectedRecords(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.sp = ScriptedProvider(also=["127.0.0.2"]).start()
        self.gw = make_gateway()

    def tearDown(self):
        self.gw.cleanup()
        self.sp.cleanup()

    def removed_records(self):
        with open(self.gw.path("collected-ids.log"), "rb") as f:
            return sum(1 for line in f if line.startswith(b"R\t"))

    def received(self):
        return self.gw.count_log("Mail received from*")

    def test_a_crash_between_the_stored_record_and_the_confirmation_neither_loses_nor_doubles(self):
        # Killed with the stored record durable: before the links (the message
        # is collected again, once), or after them (a reader takes it before
        # the next collection, which must not fetch it again).
        cases = [(kind, stage) for kind in ("imap", "pop3") for stage in ("BEFORE_LINKS", "BEFORE_CONFIRM")]
        for kind, stage in cases:
            with self.subTest(kind=kind, stage=stage):
                url = self.sp.imap_url() if kind == "imap" else self.sp.pop3_url()
                point_at(self.gw, url, self.sp, ca=False)
                hold = os.path.join(self.gw.folder, f"held-{kind}-{stage}")
                self.gw.env["POSTBOX_TEST_HOLD_" + stage] = hold
                self.gw.start()
                tag = f"held {kind} {stage}".encode()
                self.sp.add(letter(tag.decode()))
                self.gw.signal(signal.SIGUSR1)
                self.assertTrue(wait_until(lambda: os.path.exists(hold), timeout=30), self.gw.lines)
                self.gw.kill()
                self.gw.join_readers()
                del self.gw.env["POSTBOX_TEST_HOLD_" + stage]
                self.gw.start()
                got = take_all(self.gw, "fred")
                before = self.received()
                line = collect(self.gw)
                if stage == "BEFORE_CONFIRM":
                    self.assertEqual([subject(m) for m in got], [tag])
                    self.assertEqual(line, "0 messages collected")
                    self.assertEqual(self.received(), before)
                    self.assertEqual(retrieve(self.gw, "fred"), [])
                else:
                    self.assertEqual(got, [])
                    self.assertEqual(line, "1 message collected")
                    self.assertEqual([subject(m) for m in take_all(self.gw, "fred")], [tag])
                # Proven stored: removed at the provider.
                self.assertTrue(self.sp.wait_for(lambda: self.sp.messages == [], 20), self.sp.messages)
                self.gw.stop()

    def test_a_message_a_crash_left_in_some_of_its_postboxes_only_is_linked_into_the_others_at_start(self):
        point_at(self.gw, self.sp.imap_url(), self.sp, ca=False)
        hold = os.path.join(self.gw.folder, "held")
        self.gw.env["POSTBOX_TEST_HOLD_BEFORE_CONFIRM"] = hold
        self.gw.start()
        self.sp.add(letter("half listed"))
        self.gw.signal(signal.SIGUSR1)
        self.assertTrue(wait_until(lambda: os.path.exists(hold), timeout=30), self.gw.lines)
        self.gw.kill()
        self.gw.join_readers()
        del self.gw.env["POSTBOX_TEST_HOLD_BEFORE_CONFIRM"]
        # As if the crash had come between fred's link and maria's: the stored record names both.
        records = self.gw.path("collected-ids.log")
        with open(records, "rb") as f:
            lines = f.read().split(b"\n")
        for n, line in enumerate(lines):
            if line.startswith(b"S\t"):
                fields = line.split(b"\t")[:-1]
                fields[4] = b"fred/maria"
                body = b"\t".join(fields) + b"\t"
                lines[n] = body + b"%016x" % content_hash(body)
        with open(records, "wb") as f:
            f.write(b"\n".join(lines))
        self.gw.start()
        self.assertEqual([subject(m) for m in retrieve(self.gw, "fred")], [b"half listed"])
        self.assertEqual([subject(m) for m in retrieve(self.gw, "maria")], [b"half listed"])
        self.assertEqual(len(self.gw.mail_files()), 1)
        self.assertEqual(collect(self.gw), "0 messages collected")
        self.assertTrue(self.sp.wait_for(lambda: self.sp.messages == [], 20), self.sp.messages)

    def test_keep_mode_forgets_nothing_after_an_empty_or_a_short_listing(self):
        point_at(self.gw, self.sp.imap_url(keep=True), self.sp, ca=False)
        for i in range(1100):
            self.sp.add(letter(f"k{i}"))
        self.gw.start()
        self.assertEqual(collect(self.gw, timeout=120), "1100 messages collected")
        everything = list(self.sp.messages)
        self.sp.exists = 0  # SELECT says 0 EXISTS
        self.assertEqual(collect(self.gw), "0 messages collected")
        self.sp.exists = None
        self.sp.messages[:] = everything[:10]  # a listing of ten
        self.assertEqual(collect(self.gw), "0 messages collected")
        self.sp.messages[:] = everything
        self.assertEqual(collect(self.gw), "0 messages collected")
        self.assertEqual(len(self.gw.mail_files()), 1100)

    def test_a_pop3_unique_id_given_again_after_its_removal_names_a_new_message(self):
        point_at(self.gw, self.sp.pop3_url(), self.sp, ca=False)
        self.gw.start()
        # The server gives the id to new mail: of another size, and of the same size.
        for n, tag in enumerate(("first", "second, longer", "fifth"), 1):
            self.sp.add(letter(tag), uidl="same")
            self.assertEqual(collect(self.gw), "1 message collected")
            self.assertTrue(self.sp.wait_for(lambda: self.sp.messages == [], 20), self.sp.messages)
            # The session's end is noted here before the next one starts.
            self.assertTrue(wait_until(lambda: self.removed_records() == n, timeout=20))
        subjects = sorted(m.split(b"Subject: ")[1].split(b"\r\n")[0] for m in retrieve(self.gw, "fred"))
        self.assertEqual(subjects, [b"fifth", b"first", b"second, longer"])

    def test_a_refused_quit_keeps_the_ids_and_only_the_message_stored_is_removed_later(self):
        point_at(self.gw, self.sp.pop3_url(), self.sp, ca=False)
        self.gw.start()
        self.sp.add(letter("kept"), uidl="u1")
        self.sp.refuse.add("QUIT")
        collect(self.gw)
        self.assertTrue(wait_for_lines(self.gw, lambda: any("QUIT refused" in l for l in self.gw.lines), 20))
        self.assertEqual(len(self.sp.messages), 1)  # the DELE never took effect
        self.sp.refuse.clear()
        # The same id, but another size than recorded: a new message, collected, not removed unseen.
        stored = self.sp.messages[0]
        self.sp.add(letter("other size, same id"), uidl="u1")
        self.sp.remove(stored)
        self.assertEqual(collect(self.gw), "1 message collected")
        self.assertTrue(self.sp.wait_for(lambda: self.sp.messages == [], 20), self.sp.messages)
        self.assertEqual(len(retrieve(self.gw, "fred")), 2)

    def test_unique_ids_with_control_bytes_are_kept_exactly(self):
        point_at(self.gw, self.sp.pop3_url(keep=True), self.sp, ca=False)
        self.gw.start()
        self.sp.add(letter("tab"), uidl="a\tb")
        self.assertEqual(collect(self.gw), "1 message collected")
        self.sp.add(letter("question mark"), uidl="a?b")
        self.sp.add(letter("del"), uidl="a\x7fb")
        self.assertEqual(collect(self.gw), "2 messages collected")
        self.assertEqual(collect(self.gw), "0 messages collected")
        self.assertEqual(len(retrieve(self.gw, "fred")), 3)

    def test_the_same_messages_under_another_name_are_not_stored_again(self):
        for i in range(3):
            self.sp.add(letter(f"m{i}", to=("fred", "maria", "nobody")[i]))
        self.gw.start()
        changes = [
            ("first", self.sp.imap_url(keep=True), None),
            ("a new UIDVALIDITY", self.sp.imap_url(keep=True), 77),
            ("127.0.0.2 for 127.0.0.1", self.sp.imap_url(keep=True, host="127.0.0.2"), None),
            ("POP3 for IMAP", self.sp.pop3_url(keep=True), None),
        ]
        for what, url, uidvalidity in changes:
            with self.subTest(what):
                if uidvalidity:
                    self.sp.uidvalidity = uidvalidity
                self.gw.stop()
                point_at(self.gw, url, self.sp, ca=False)
                self.gw.start()
                collect(self.gw)
                self.assertEqual(len(self.gw.mail_files()), 3)
                self.assertEqual([len(retrieve(self.gw, n)) for n in ("fred", "maria", "anyone")], [1, 1, 1])
        # A message the reader deleted here is collected again under a new name, once.
        take_all(self.gw, "maria")
        self.sp.uidvalidity = 78
        self.gw.stop()
        point_at(self.gw, self.sp.imap_url(keep=True), self.sp, ca=False)
        self.gw.start()
        collect(self.gw)
        self.assertEqual([len(retrieve(self.gw, n)) for n in ("fred", "maria", "anyone")], [1, 1, 1])


if __name__ == "__main__":
    unittest.main()
