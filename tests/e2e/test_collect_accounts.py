"""Collecting several provider mailboxes at once from a real Dovecot: the
accounts office (the catch-all, routed by its headers, the first account as
"Mail Server" sets it), fred (all into postbox fred) and maria (all into
postbox maria, over POP3). One that fails leaves the others collected; one
removed is collected no more and its mail stays here; each keeps its own IDLE
session; and crash rounds while the three are collected lose none and
deliver none twice. The provider's spam (its \\Junk folder, or one named
Spam) goes into the postboxes' Junk folders, seen over IMAP with $Junk, once
even when the gateway is killed between the append and its record."""

import imaplib
import os
import random
import signal
import ssl
import unittest
import warnings
from urllib.parse import quote

from collect_util import PASSWORDS, collect, make_gateway, point_at, retrieve, wait_for_lines
from dovecot import DovecotProvider
from gateway import content_hash, wait_until
from imap_util import Idle, imap, status
from scripted_provider import ScriptedProvider

ACCOUNTS = {"office": "office-secret", "fred": "fred-secret", "maria": "maria-secret"}

OFFICE = {
    "fred": b"Return-Path: <a@example.net>\r\nX-Original-To: fred@office.test\r\nSubject: office for fred\r\n\r\n"
            b"Hello Fred.\r\n",
    "maria": b"Return-Path: <b@example.net>\r\nX-Original-To: maria@office.test\r\nSubject: office for maria\r\n"
             b"\r\nHello Maria.\r\n",
    "anyone": b"Return-Path: <c@example.net>\r\nX-Original-To: nobody@office.test\r\nSubject: for whom\r\n\r\n"
              b"For whom?\r\n",
}
# The headers of a personal mailbox's mail name no postbox here: the account says where it goes.
PERSONAL = {
    "fred": b"Return-Path: <d@example.net>\r\nTo: fred.smith@provider.test\r\nSubject: own fred\r\n\r\nMine.\r\n",
    "maria": b"Return-Path: <e@example.net>\r\nTo: m.jones@provider.test\r\nSubject: own maria\r\n\r\nMine.\r\n",
}


def is_finish(line):
    return "messages collected" in line or "message collected" in line or line.startswith("Collecting failed at ")


class Accounts(unittest.TestCase):
    """A gateway with the three accounts set, and Dovecot serving them."""

    SPECIAL_USE = None  # Dovecot's special-use attributes, {"Junk": "\\Junk"}
    OFFICE_QUERY = ""   # the office URL's options

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.dc = DovecotProvider(accounts=ACCOUNTS, special_use=self.SPECIAL_USE).start()
        self.gw = make_gateway()
        self.urls = {"office": f"imaps://127.0.0.1:{self.dc.imaps_port}{self.OFFICE_QUERY}",
                     "fred": f"imaps://127.0.0.1:{self.dc.imaps_port}",
                     "maria": f"pop3s://127.0.0.1:{self.dc.pop3s_port}"}
        self.admin_ok("mail-server", self.urls["office"], "office", "--password", "--ca", self.dc.cert,
                      password=ACCOUNTS["office"])
        for name in ("fred", "maria"):
            self.add(name, ACCOUNTS[name])

    def tearDown(self):
        self.gw.cleanup()
        self.dc.cleanup()

    def admin_ok(self, *args, password=None):
        result = self.gw.admin(*args, input=None if password is None else password.encode() + b"\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode()

    def add(self, name, password):
        self.admin_ok("add-provider", self.urls[name], name, "--postbox", name, "--password", "--ca", self.dc.cert,
                      password=password)

    def deposit_all(self):
        for message in OFFICE.values():
            self.dc.deposit(message, "office")
        for name, message in PERSONAL.items():
            self.dc.deposit(message, name)

    def request(self, accounts):
        """One SIGUSR1; waits until each of the accounts has its finishing line; returns the request's lines."""
        start = len(self.gw.lines)
        self.gw.signal(signal.SIGUSR1)

        def finished():
            lines = list(self.gw.lines)[start:]
            return all(any(is_finish(l) and f"{a} at " in l for l in lines) for a in accounts)
        self.assertTrue(wait_for_lines(self.gw, finished, timeout=60), self.gw.lines[start:])
        return list(self.gw.lines)[start:]

    def summary_of(self, lines, account):
        return [l for l in lines if is_finish(l) and f"{account} at {self.urls[account]}" in l]

    def summaries(self, lines, account):
        """What the account's summary lines say after "ACCOUNT at URL: "."""
        return [l.rsplit(": ", 1)[1] for l in self.summary_of(lines, account)]


class ManyAccounts(Accounts):
    def test_each_account_into_its_postbox_and_the_catch_all_by_its_headers(self):
        self.gw.start()
        self.deposit_all()
        lines = self.request(ACCOUNTS)
        self.assertEqual(self.summary_of(lines, "office"), [f"office at {self.urls['office']}: 3 messages collected"])
        for name in ("fred", "maria"):
            self.assertEqual(self.summary_of(lines, name), [f"{name} at {self.urls[name]}: 1 message collected"])
            self.assertCountEqual(retrieve(self.gw, name), [OFFICE[name], PERSONAL[name]])
        self.assertEqual(retrieve(self.gw, "anyone"), [OFFICE["anyone"]])
        for name in ACCOUNTS:
            self.assertTrue(self.dc.wait_for_count(0, timeout=10, account=name), name)
        # Each account's ids in a file of its own; the first keeps the file it always had.
        ids = sorted(n for n in os.listdir(self.gw.folder) if n.startswith("collected-ids"))
        self.assertEqual(len(ids), 3, ids)
        self.assertIn("collected-ids.log", ids)

        # The list through the running gateway: never a password.
        shown = self.admin_ok("providers").splitlines()
        self.assertEqual(len(shown), 3, shown)
        self.assertTrue(shown[0].startswith(f"{self.urls['office']} office -> by headers; password stored; "
                                            "last collection "), shown)
        self.assertTrue(shown[0].endswith(" UTC: 3 messages collected"), shown)
        self.assertTrue(shown[1].startswith(f"{self.urls['fred']} fred -> fred; password stored; last"), shown)
        self.assertTrue(shown[2].endswith(": 1 message collected"), shown)
        for secret in ACCOUNTS.values():
            self.assertFalse(any(secret in l for l in shown + self.gw.lines), secret)

        # Nothing new: nothing collected twice.
        lines = self.request(ACCOUNTS)
        self.assertEqual(len([l for l in lines if l.endswith(": 0 messages collected")]), 3, lines)
        self.assertEqual(len(self.gw.mail_files()), 5)

    def test_the_first_account_keeps_its_ids_when_more_are_added(self):
        # A gateway of before: one account, in keep mode, collected once.
        for name in ("fred", "maria"):
            self.admin_ok("remove-provider", self.urls[name], name)
        keep = self.urls["office"] + "?keep=yes"
        self.admin_ok("mail-server", keep, "office")
        self.gw.start()
        self.deposit_all()
        start = len(self.gw.lines)
        self.gw.signal(signal.SIGUSR1)
        self.assertTrue(self.gw.wait_for_log("3 messages collected", timeout=60), self.gw.lines[start:])
        # The file a gateway of before keeps its ids in.
        self.assertEqual([n for n in os.listdir(self.gw.folder) if n.startswith("collected-ids")],
                         ["collected-ids.log"])
        # More accounts through the running gateway: the first collects nothing again.
        self.add("fred", ACCOUNTS["fred"])
        self.add("maria", ACCOUNTS["maria"])
        self.urls["office"] = keep
        lines = self.request(ACCOUNTS)
        self.assertEqual(self.summary_of(lines, "office"), [f"office at {keep}: 0 messages collected"])
        self.assertEqual(len(self.dc.messages("office")), 3)
        self.assertEqual(retrieve(self.gw, "anyone"), [OFFICE["anyone"]])
        self.assertCountEqual(retrieve(self.gw, "fred"), [OFFICE["fred"], PERSONAL["fred"]])

    def test_each_imap_account_keeps_its_own_idle_session(self):
        self.gw.extra_args += ["--collect-every", "5"]
        self.gw.start()

        def summaries(name, text):
            return sum(1 for l in list(self.gw.lines) if l == f"{name} at {self.urls[name]}: {text}")
        # The first collection comes at the start, for every account.
        self.assertTrue(wait_for_lines(self.gw, lambda: all(summaries(n, "0 messages collected") for n in ACCOUNTS),
                                       timeout=60), self.gw.lines)
        # Well within the five minutes of the period: only each account's IDLE can bring it.
        for name in ("fred", "office"):
            self.dc.deposit(PERSONAL["fred"] if name == "fred" else OFFICE["maria"], name)
            self.assertTrue(wait_for_lines(self.gw, lambda: summaries(name, "1 message collected") == 1, timeout=20),
                            self.gw.lines)
        self.assertEqual(retrieve(self.gw, "fred"), [PERSONAL["fred"]])
        self.assertEqual(retrieve(self.gw, "maria"), [OFFICE["maria"]])
        # Removed while its session waits: what arrives then ends the session
        # (Dovecot logs its logout) and stays on the provider.
        def fred_logouts():
            return sum(1 for l in self.dc.log().splitlines() if "imap(fred)" in l and "Logged out" in l)
        logouts = fred_logouts()
        self.admin_ok("remove-provider", self.urls["fred"], "fred")
        self.dc.deposit(PERSONAL["fred"].replace(b"own fred", b"after removal"), "fred")
        self.assertIsNotNone(wait_until(lambda: fred_logouts() > logouts, timeout=20), self.dc.log()[-2000:])
        self.assertEqual(len(self.dc.messages("fred")), 1)
        self.assertEqual(summaries("fred", "1 message collected"), 1)
        self.assertEqual(self.gw.stop(), 0)

    def test_a_refused_password_leaves_the_others_collected_and_is_logged_once(self):
        self.add("maria", "not maria's password")
        self.gw.start()
        self.deposit_all()
        lines = self.request(ACCOUNTS)
        failures = [l for l in lines if l.startswith("Collecting failed at ")]
        self.assertEqual(len(failures), 1, lines)
        self.assertTrue(failures[0].startswith(f"Collecting failed at 127.0.0.1 for maria at {self.urls['maria']}: "),
                        failures)
        self.assertCountEqual(retrieve(self.gw, "fred"), [OFFICE["fred"], PERSONAL["fred"]])
        self.assertEqual(retrieve(self.gw, "maria"), [OFFICE["maria"]])
        self.assertEqual(len(self.dc.messages("maria")), 1)
        self.assertIn("; last collection ", self.admin_ok("providers").splitlines()[2])
        self.assertIn(": failed: ", self.admin_ok("providers").splitlines()[2])

        # The right password through the running gateway: the next request takes it.
        self.add("maria", ACCOUNTS["maria"])
        lines = self.request(ACCOUNTS)
        self.assertEqual(self.summary_of(lines, "maria"), [f"maria at {self.urls['maria']}: 1 message collected"])
        self.assertCountEqual(retrieve(self.gw, "maria"), [OFFICE["maria"], PERSONAL["maria"]])

    def test_a_removed_account_is_collected_no_more_and_its_mail_stays(self):
        # A postbox an account delivers to cannot be removed; the refusal names the account.
        self.admin_ok("add-postbox", "sales")
        self.admin_ok("add-provider", self.urls["fred"], "sales", "--postbox", "sales")
        refused = self.gw.admin("remove-postbox", "SALES")
        self.assertEqual(refused.returncode, 1)
        self.assertIn(f"sales at {self.urls['fred']}", refused.stderr.decode())
        self.admin_ok("remove-provider", self.urls["fred"], "sales")
        self.admin_ok("remove-postbox", "sales")

        self.gw.start()
        self.deposit_all()
        self.request(ACCOUNTS)
        self.assertEqual(len(retrieve(self.gw, "fred")), 2)
        self.admin_ok("remove-provider", self.urls["fred"], "fred")
        self.assertEqual(len(self.admin_ok("providers").splitlines()), 2)
        self.dc.deposit(PERSONAL["fred"].replace(b"own fred", b"fred again"), "fred")
        lines = self.request(["office", "maria"])
        self.assertFalse(any("fred at " in l for l in lines), lines)
        self.assertEqual(len(self.dc.messages("fred")), 1)
        self.assertCountEqual(retrieve(self.gw, "fred"), [OFFICE["fred"], PERSONAL["fred"]])


class ThreeAccountCrashRounds(Accounts):
    """The gateway killed (SIGKILL) at random moments while it collects the
    three accounts side by side: after each round every message is on its
    provider mailbox or delivered where it belongs, none twice; a last
    request leaves each delivered exactly once and the mailboxes empty."""

    ROUNDS = 5
    PER_ACCOUNT = 4
    # account -> (header recipient, the postbox it belongs in)
    WHERE = {"office": ("maria", "maria"), "fred": ("someone", "fred"), "maria": ("someone", "maria")}

    def deposit_round(self, n, expected):
        for account, (recipient, postbox) in self.WHERE.items():
            for i in range(self.PER_ACCOUNT):
                tag = f"{account}-{n}-{i}"
                self.dc.deposit(b"Return-Path: <crash@example.net>\r\nX-Original-To: %s@office.test\r\n"
                                b"Subject: %s\r\n\r\nbody of %s\r\n" % (recipient.encode(), tag.encode(),
                                                                          tag.encode()), account)
                expected[tag] = (account, postbox)

    def subjects(self, messages):
        return [m.split(b"Subject: ", 1)[1].split(b"\r\n", 1)[0].decode() for m in messages]

    def on_provider(self, account):
        out = []
        for path in self.dc.messages(account):
            with open(path, "rb") as f:
                out += self.subjects([f.read().replace(b"\n", b"\r\n")])
        return out

    def check(self, expected, final=False):
        listed = {name: self.subjects(retrieve(self.gw, name)) for name in ("fred", "maria", "anyone")}
        for tag, (account, postbox) in expected.items():
            where = [name for name in listed for _ in range(listed[name].count(tag))]
            self.assertIn(where, ([postbox], [] if not final else [postbox]), tag)
            if not where:
                self.assertIn(tag, self.on_provider(account), f"{tag} is neither on the provider nor delivered")
        if final:
            for account in ACCOUNTS:
                self.assertEqual(self.on_provider(account), [], account)

    def test_none_lost_none_twice(self):
        rng = random.Random(os.environ.get("POSTBOX_CRASH_SEED", "26"))
        expected = {}
        for n in range(self.ROUNDS):
            self.deposit_round(n, expected)
            self.gw.start()
            seen = self.gw.count_log("Mail received from*")
            finished = sum(1 for l in self.gw.lines if is_finish(l))
            # Killed after a random number of this round's messages were received.
            stop_after = rng.randint(0, len(self.WHERE) * self.PER_ACCOUNT)
            self.gw.signal(signal.SIGUSR1)
            wait_for_lines(self.gw, lambda: self.gw.count_log("Mail received from*") >= seen + stop_after or
                           sum(1 for l in self.gw.lines if is_finish(l)) >= finished + 3, timeout=60)
            self.gw.kill()
            self.gw.join_readers()
            self.gw.start()
            self.check(expected)
            self.gw.kill()
            self.gw.join_readers()
        self.gw.start()
        self.request(ACCOUNTS)
        self.check(expected, final=True)


def junk_letter(recipient, subject):
    return (b"Return-Path: <spam@example.org>\r\nX-Original-To: %s@office.test\r\nSubject: %s\r\n\r\nBuy now.\r\n"
            % (recipient.encode(), subject.encode()))


# The provider's spam folders: what each holds, and the postbox whose Junk
# folder it belongs in (by its headers; the default postbox when they name none).
SPAM = {
    "Junk": [(junk_letter("fred", "junk for fred"), "fred"), (junk_letter("nobody", "junk for whom"), "anyone")],
    "Spam": [(junk_letter("maria", "spam for maria"), "maria")],
}


def folder_messages(gw, postbox, folder="Junk"):
    """The postbox's IMAP folder as (message bytes, flags) in UID order, read with
    imaplib; without \\Recent, which depends on the sessions before."""
    client = imap(gw, postbox, PASSWORDS[postbox])
    try:
        typ, data = client.select(folder, readonly=True)
        assert typ == "OK", data
        if int(data[0]) == 0:
            return []
        typ, data = client.uid("FETCH", "1:*", "(FLAGS BODY.PEEK[])")
        assert typ == "OK", data
        return [(part[1], sorted(f.decode() for f in imaplib.ParseFlags(part[0]) if f != b"\\Recent"))
                for part in data if isinstance(part, tuple)]
    finally:
        client.logout()


class JunkFolders(Accounts):
    """The office account collects INBOX, its Junk folder (special use \\Junk
    in Dovecot's namespace) and a folder named Spam (no special use)."""

    SPECIAL_USE = {"Junk": "\\Junk"}
    OFFICE_QUERY = "?folders=INBOX,Junk,Spam"

    def deposit_spam(self):
        for folder, letters in SPAM.items():
            for message, _ in letters:
                self.dc.deposit(message, "office", folder=folder)

    def request_folders(self, folders=3):
        """One request; waits for a summary of each of the office's folders and of fred and maria."""
        start = len(self.gw.lines)
        self.gw.signal(signal.SIGUSR1)

        def finished():
            lines = list(self.gw.lines)[start:]
            return len(self.summary_of(lines, "office")) >= folders and \
                all(self.summary_of(lines, a) for a in ("fred", "maria"))
        self.assertTrue(wait_for_lines(self.gw, finished, timeout=60), self.gw.lines[start:])
        return list(self.gw.lines)[start:]

    def test_the_providers_spam_goes_into_the_junk_folders_and_is_seen_over_imap_only(self):
        self.gw.start()
        # A reader of fred's Junk folder waiting in IDLE learns of the new message.
        watcher = imap(self.gw, "fred", PASSWORDS["fred"])
        watcher.select("Junk")
        idle = Idle(watcher)
        self.dc.deposit(OFFICE["fred"], "office")
        self.deposit_spam()
        lines = self.request_folders()
        self.assertCountEqual(self.summaries(lines, "office"),
                              ["1 message collected", "2 messages collected", "1 message collected"])
        self.assertIsNotNone(idle.wait_for("EXISTS"), "no EXISTS in IDLE")
        watcher.shutdown()
        for folder, letters in SPAM.items():
            for message, postbox in letters:
                self.assertEqual(folder_messages(self.gw, postbox), [(message, ["$Junk"])], (folder, postbox))
            self.assertTrue(self.dc.wait_for_count(0, timeout=10, account="office", folder=folder), folder)
        # POP3 sees no folders: the INBOX alone.
        self.assertEqual(retrieve(self.gw, "fred"), [OFFICE["fred"]])
        self.assertEqual(retrieve(self.gw, "maria"), [])
        self.assertEqual(retrieve(self.gw, "anyone"), [])
        self.assertEqual([m for m, _ in folder_messages(self.gw, "fred", "INBOX")], [OFFICE["fred"]])
        # The mail files only carried the spam here.
        self.assertEqual(len(self.gw.mail_files()), 1)

        # Collected once: the next request finds nothing new.
        self.dc.deposit(junk_letter("fred", "more junk"), "office", folder="Junk")
        lines = self.request_folders()
        self.assertCountEqual(self.summaries(lines, "office"),
                              ["0 messages collected", "1 message collected", "0 messages collected"])
        self.assertEqual([m for m, _ in folder_messages(self.gw, "fred")],
                         [SPAM["Junk"][0][0], junk_letter("fred", "more junk")])
        self.assertEqual(len(folder_messages(self.gw, "maria")), 1)

    def provider_uidvalidity(self, folder):
        client = imaplib.IMAP4_SSL("127.0.0.1", self.dc.imaps_port,
                                   ssl_context=ssl.create_default_context(cafile=self.dc.cert))
        try:
            client.login("office", ACCOUNTS["office"])
            return status(client, folder, "(UIDVALIDITY)")["UIDVALIDITY"]
        finally:
            client.logout()

    def test_kept_spam_is_not_put_there_again_when_the_provider_numbers_it_anew(self):
        url = f"imaps://127.0.0.1:{self.dc.imaps_port}?folders=Junk&keep=yes"
        self.admin_ok("mail-server", url, "office")
        self.urls["office"] = url
        self.gw.start()
        message = SPAM["Junk"][0][0]
        self.dc.deposit(message, "office", folder="Junk")
        self.assertEqual(self.summaries(self.request_folders(folders=1), "office"), ["1 message collected"])
        # Dovecot forgets the folder's UIDs: the same message under a new UIDVALIDITY.
        before = self.provider_uidvalidity("Junk")
        junk = self.dc.folder_of("office", "Junk")
        for name in os.listdir(junk):
            if name.startswith("dovecot"):
                os.remove(os.path.join(junk, name))
        self.assertNotEqual(self.provider_uidvalidity("Junk"), before)
        self.request_folders(folders=1)
        self.assertEqual(folder_messages(self.gw, "fred"), [(message, ["$Junk"])])
        self.assertEqual(len(self.dc.messages("office", folder="Junk")), 1)

    def test_what_the_junk_options_do(self):
        # (options, into fred's Junk folder, into fred's INBOX, left on the provider, logged as left)
        cases = [
            ("&junk=inbox", [], [(OFFICE["fred"], []), (SPAM["Junk"][0][0], ["$Junk"])], 0, False),
            ("&keep=yes", [(SPAM["Junk"][0][0], ["$Junk"])], [(OFFICE["fred"], [])], 1, False),
            ("&junk=leave", [], [(OFFICE["fred"], [])], 1, True),
        ]
        for options, junk, inbox, left, logged in cases:
            with self.subTest(options):
                if options != cases[0][0]:
                    self.tearDown()
                    self.setUp()
                url = f"imaps://127.0.0.1:{self.dc.imaps_port}?folders=INBOX,Junk{options}"
                self.admin_ok("mail-server", url, "office")
                self.urls["office"] = url
                self.gw.start()
                self.dc.deposit(OFFICE["fred"], "office")
                self.dc.deposit(SPAM["Junk"][0][0], "office", folder="Junk")
                for _ in range(2):  # the second collects nothing again
                    self.request_folders(folders=1 if logged else 2)
                self.assertEqual(folder_messages(self.gw, "fred"), junk)
                self.assertEqual(folder_messages(self.gw, "fred", "INBOX"), inbox)
                self.assertEqual(len(self.dc.messages("office", folder="Junk")), left)
                left_lines = [l for l in self.gw.lines if l.startswith("The provider's spam is left there")]
                self.assertEqual(left_lines, [f"The provider's spam is left there (?junk=leave): Junk of office at {url}"]
                                 if logged else [])


class JunkCrash(Accounts):
    """Killed (SIGKILL) between the junk record and the append, or between
    the append and its confirmation, perhaps after a reader took the message
    out of the Junk folder: the start after it, and the next collection,
    leave it in the Junk folder once, or not at all where the reader took it."""

    SPECIAL_USE = {"Junk": "\\Junk"}
    OFFICE_QUERY = "?folders=Junk"

    def test_none_lost_none_twice(self):
        # (where it is held, whether fred's reader expunges it meanwhile,
        #  in the Junk folder after the start, collected by the next request)
        cases = [
            ("POSTBOX_TEST_HOLD_BEFORE_CONFIRM", False, 1, "0 messages collected"),
            ("POSTBOX_TEST_HOLD_BEFORE_CONFIRM", True, 0, "0 messages collected"),
            ("POSTBOX_TEST_HOLD_BEFORE_LINKS", False, 0, "1 message collected"),
        ]
        message = SPAM["Junk"][0][0]
        for n, (hold_at, reader_takes, after_start, next_request) in enumerate(cases):
            with self.subTest(hold_at=hold_at, reader_takes=reader_takes):
                if n:
                    self.tearDown()
                    self.setUp()
                hold = os.path.join(self.gw.folder, "held")
                self.gw.env[hold_at] = hold
                self.gw.start()
                self.dc.deposit(message, "office", folder="Junk")
                self.gw.signal(signal.SIGUSR1)
                self.assertTrue(wait_until(lambda: os.path.exists(hold), timeout=30), self.gw.lines)
                if reader_takes:
                    client = imap(self.gw, "fred", PASSWORDS["fred"])
                    client.select("Junk")
                    client.store("1", "+FLAGS", "\\Deleted")
                    self.assertEqual(client.expunge()[1], [b"1"])
                    client.logout()
                self.gw.kill()
                self.gw.join_readers()
                del self.gw.env[hold_at]
                self.gw.start()
                self.assertEqual([m for m, _ in folder_messages(self.gw, "fred")], [message] * after_start)
                lines = self.request(["office"])
                self.assertEqual(self.summaries(lines, "office"), [next_request])
                self.assertEqual(len(folder_messages(self.gw, "fred")), 1 if not reader_takes else 0)
                self.assertTrue(self.dc.wait_for_count(0, timeout=10, account="office", folder="Junk"))
                self.assertEqual(self.gw.mail_files(), [])

    def test_a_message_appended_to_some_of_its_junk_folders_only_goes_into_the_others_at_start(self):
        # Killed after fred's append; the record is made to name maria too, as
        # if the kill had come between the two appends.
        message = SPAM["Junk"][0][0]
        hold = os.path.join(self.gw.folder, "held")
        self.gw.env["POSTBOX_TEST_HOLD_BEFORE_CONFIRM"] = hold
        self.gw.start()
        client = imap(self.gw, "maria", PASSWORDS["maria"])
        maria = status(client, "Junk", "(UIDVALIDITY UIDNEXT HIGHESTMODSEQ)")
        client.logout()
        self.dc.deposit(message, "office", folder="Junk")
        self.gw.signal(signal.SIGUSR1)
        self.assertTrue(wait_until(lambda: os.path.exists(hold), timeout=30), self.gw.lines)
        self.gw.kill()
        self.gw.join_readers()
        del self.gw.env["POSTBOX_TEST_HOLD_BEFORE_CONFIRM"]
        records = self.gw.path("collected-ids.log")
        with open(records, "rb") as f:
            lines = f.read().split(b"\n")
        junk = [n for n, line in enumerate(lines) if line.startswith(b"J\t")]
        self.assertEqual(len(junk), 1, lines)
        fields = lines[junk[0]].split(b"\t")[:-1]
        self.assertEqual(fields[4], b"fred")
        fields[4] += b"/maria"
        fields[6] += b"/%d.%d.%d" % (maria["UIDVALIDITY"], maria["UIDNEXT"], maria["HIGHESTMODSEQ"])
        body = b"\t".join(fields) + b"\t"
        lines[junk[0]] = body + b"%016x" % content_hash(body)
        with open(records, "wb") as f:
            f.write(b"\n".join(lines))
        self.gw.start()
        for postbox in ("fred", "maria"):
            self.assertEqual(folder_messages(self.gw, postbox), [(message, ["$Junk"])], postbox)
        self.assertEqual(self.summaries(self.request(["office"]), "office"), ["0 messages collected"])
        self.assertTrue(self.dc.wait_for_count(0, timeout=10, account="office", folder="Junk"))
        for postbox in ("fred", "maria"):
            self.assertEqual(len(folder_messages(self.gw, postbox)), 1, postbox)


class JunkByListReply(unittest.TestCase):
    """How the LIST reply of a plainer server (the tests' scripted one)
    decides where a folder's mail goes: its \Junk attribute, in plain LIST
    and for any name; another special use; or, with none, the name."""

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.sp = ScriptedProvider().start()
        self.gw = make_gateway()

    def tearDown(self):
        self.gw.cleanup()
        self.sp.cleanup()

    def test_the_list_reply_decides(self):
        # (folder collected, LIST reply lines or None for "BAD unknown command", whether it is spam)
        cases = [
            ("Bulk Mail", ['* LIST (\\HasNoChildren \\Junk) "/" "Bulk Mail"'], True),
            ("Junk", ['* LIST (\\Archive) "/" Junk'], False),
            ("Spam", None, True),
            ("Junk", ['* LIST (\\HasNoChildren) "." Junk'], True),
            ("INBOX", ['* LIST (\\Junk) NIL Other', '* LIST () NIL inbox'], False),
        ]
        self.gw.start()
        for n, (folder, reply, spam) in enumerate(cases):
            with self.subTest(folder=folder, reply=reply):
                def answer(session, tag, args, reply=reply):
                    if reply is None:
                        return False
                    for line in reply:
                        session.line(line)
                    session.line(f"{tag} OK completed")
                    return True
                self.sp.handlers[("imap", "LIST")] = answer
                point_at(self.gw, f"imap://127.0.0.1:{self.sp.imap_port}/{quote(folder)}?tls=none", self.sp,
                         ca=False)
                message = junk_letter("fred", f"case {n}")
                self.sp.add(message)
                self.assertEqual(collect(self.gw), "1 message collected")
                self.assertEqual(message in [m for m, _ in folder_messages(self.gw, "fred")], spam)
                self.assertEqual(message in retrieve(self.gw, "fred"), not spam)


if __name__ == "__main__":
    unittest.main()
