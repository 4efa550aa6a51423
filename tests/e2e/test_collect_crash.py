"""Crash rounds: the gateway is killed (SIGKILL) at random moments of
collections from Dovecot. After every round each message is still on the
provider or listed here, and no postbox lists one twice; once the rounds are
over a last collection leaves every message listed exactly where it belongs
and the provider's mailbox empty."""

import imaplib
import os
import random
import ssl
import signal
import unittest
import warnings

from collect_util import collect, make_gateway, point_at, retrieve, wait_for_lines
from dovecot import DovecotProvider

ROUNDS = 16          # per protocol
PER_ROUND = 12       # new messages deposited in each round
TARGETS = [("fred", ["fred"]), ("maria", ["maria"]), ("nobody", ["anyone"]), ("both", ["fred", "maria"])]


def message(tag, target):
    if target == "both":
        header = b"To: fred@office.test\r\nCc: maria@office.test\r\n"
    else:
        header = b"X-Original-To: %s@office.test\r\n" % target.encode()
    return (b"Return-Path: <crash@example.net>\r\n" + header + b"Subject: " + tag.encode() +
            b"\r\n\r\nbody of " + tag.encode() + b"\r\n.dotted line\r\n")


def subject_of(data):
    return data.split(b"Subject: ", 1)[1].split(b"\r\n", 1)[0].decode()


class CollectCrashRounds(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        # POSTBOX_CRASH_SEED picks other moments; the default keeps runs repeatable.
        self.random = random.Random(int(os.environ.get("POSTBOX_CRASH_SEED", "20261226")))
        self.dc = None
        self.gw = None

    def tearDown(self):
        if self.gw:
            self.gw.cleanup()
        if self.dc:
            self.dc.cleanup()

    def provider_subjects(self):
        """The subjects the provider's mailbox holds, as its server sees them
        (the Maildir's files may be in the middle of a rename)."""
        imap = imaplib.IMAP4_SSL("127.0.0.1", self.dc.imaps_port,
                                 ssl_context=ssl.create_default_context(cafile=self.dc.cert))
        try:
            imap.login(self.dc.account, self.dc.password)
            _, (count,) = imap.select("INBOX")
            if int(count) == 0:
                return []
            _, data = imap.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            return [subject_of(b"\r\n" + part[1]) for part in data if isinstance(part, tuple)]
        finally:
            imap.logout()

    def listed(self):
        return {name: [subject_of(m) for m in retrieve(self.gw, name)] for name in ("fred", "maria", "anyone")}

    def check(self, expected, final=False):
        listed = self.listed()
        on_provider = set(self.provider_subjects())
        for name, subjects in listed.items():
            self.assertEqual(len(subjects), len(set(subjects)), f"{name} lists a message twice: {subjects}")
        for tag, boxes in expected.items():
            here = [name for name, subjects in listed.items() if tag in subjects]
            if final:
                self.assertEqual(sorted(here), sorted(boxes), tag)
            else:
                self.assertTrue(tag in on_provider or sorted(here) == sorted(boxes),
                                f"{tag} is neither on the provider nor listed in {boxes}: listed in {here}")
        if final:
            self.assertEqual(on_provider, set())

    def rounds(self, scheme, port_of):
        self.dc = DovecotProvider().start()
        self.gw = make_gateway()
        point_at(self.gw, f"{scheme}://127.0.0.1:{port_of(self.dc)}", self.dc)
        expected = {}
        for n in range(ROUNDS):
            for i in range(PER_ROUND):
                tag = f"{scheme}-{n}-{i}"
                target, boxes = TARGETS[(n + i) % len(TARGETS)]
                self.dc.deposit(message(tag, target))
                expected[tag] = boxes
            self.gw.start()
            seen = self.gw.count_log("Mail received from*")
            # Killed after a random number of this round's messages were
            # received: before the first, in the middle, or after the last.
            stop_after = self.random.randint(0, PER_ROUND)
            self.gw.signal(signal.SIGUSR1)
            wait_for_lines(self.gw, lambda: self.gw.count_log("Mail received from*") >= seen + stop_after or
                           any(" collected" in line for line in self.gw.lines[-3:]), timeout=60)
            self.gw.kill()
            self.gw.join_readers()
            self.gw.start()
            self.check(expected)
            self.gw.kill()
        self.gw.start()
        line = collect(self.gw)
        self.assertRegex(line, r"^\d+ messages? collected$")
        self.check(expected, final=True)

    def test_imap_crash_rounds(self):
        self.rounds("imaps", lambda dc: dc.imaps_port)

    def test_pop3_crash_rounds(self):
        self.rounds("pop3s", lambda dc: dc.pop3s_port)


if __name__ == "__main__":
    unittest.main()
