"""Collecting from providers that misbehave, played by the scripted fake
provider: wrong literal lengths, items after the literal, doubled responses,
refused removals, data past the size limit, stalled and endless listings.
Whatever the provider does, a message is stored whole or stays on the
provider, collecting goes on, and the log says what happened."""

import re
import unittest
import warnings

from collect_util import collect, make_gateway, point_at, retrieve, wait_for_lines
from scripted_provider import ScriptedProvider


def message(name, size=0, sender="a@example.net"):
    head = (f"Return-Path: <{sender}>\r\nX-Original-To: fred@office.test\r\nFrom: {sender}\r\n"
            f"Subject: {name}\r\n\r\n").encode()
    body = f"This is {name}.\r\n".encode()
    if size:
        body += b"".join(b"%07d " % i + b"x" * 60 + b"\r\n" for i in range(size // 70))
    return head + body


def is_summary(line):
    return re.match(r"^\d+ messages? collected", line) is not None


class Hostile(unittest.TestCase):
    """A scripted provider and a gateway pointed at it, per case."""

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.sp = None
        self.gw = None

    def tearDown(self):
        if self.gw:
            self.gw.cleanup()
        if self.sp:
            self.sp.cleanup()

    def begin(self, proto="imap", args=(), keep=False):
        if self.gw:
            self.gw.cleanup()
        if self.sp:
            self.sp.cleanup()
        self.sp = ScriptedProvider().start()
        self.gw = make_gateway(list(args))
        url = self.sp.imap_url(keep) if proto == "imap" else self.sp.pop3_url(keep)
        point_at(self.gw, url, self.sp, ca=False)
        self.gw.start()
        return self.sp

    def collection(self, timeout=60):
        """One request; its log lines up to and with its summary."""
        start = len(self.gw.lines)
        collect(self.gw, timeout=timeout)
        self.assertTrue(wait_for_lines(self.gw, lambda: any(is_summary(l) for l in self.gw.lines[start:]),
                                       timeout=timeout), self.gw.lines)
        lines = list(self.gw.lines[start:])
        return lines[:next(i for i, l in enumerate(lines) if is_summary(l)) + 1]

    def left_on_provider(self):
        with self.sp.lock:
            return [m.data for m in self.sp.messages]


class FetchResponses(Hostile):
    # name, hooks of the first message, whether a second plain one follows,
    # the summary, what fred gets, what stays on the provider, a log line
    # that must be there (a prefix).
    CASES = [
        ("uid_after_the_literal", {"uid_after": True}, False, "1 message collected", [0], [], None),
        ("one_uid_answered_twice", {"twice": True}, True, "2 messages collected", [0, 1], [], None),
        ("literal_announced_40_short", {"literal_delta": -40}, False,
         "0 messages collected, 1 left on the server: not fetched", [], [0],
         "Collecting failed at 127.0.0.1: the data of UID 1 in the FETCH response"),
        ("literal_announced_40_long_swallows_the_next", {"literal_delta": 40}, True,
         "0 messages collected, 2 left on the server: not fetched", [], [0, 1],
         "Collecting failed at 127.0.0.1: the data of UID 1 in the FETCH response"),
        ("literal_differs_from_its_rfc822_size", {"size_delta": -10}, True,
         "1 message collected, 1 left on the server: wrong size", [1], [0],
         "Left on the server at 127.0.0.1: message 1.1: its data are "),
        ("deleted_at_the_provider", {"flags": {"\\Deleted"}}, True, "1 message collected", [1], [0], None),
    ]

    def test_each_message_is_stored_whole_or_stays(self):
        for name, hooks, second, summary, fred, left, logged in self.CASES:
            with self.subTest(name):
                sp = self.begin()
                data = [message(name + " one"), message(name + " two", sender="b@example.net")]
                hooks = dict(hooks)
                if "size_delta" in hooks:
                    hooks["size"] = len(data[0]) + hooks.pop("size_delta")
                sp.add(data[0], **hooks)
                if second:
                    sp.add(data[1])
                lines = self.collection()
                self.assertEqual(lines[-1], summary, lines)
                self.assertCountEqual(retrieve(self.gw, "fred"), [data[i] for i in fred])
                self.assertEqual(len(self.gw.mail_files()), len(fred))
                self.assertCountEqual(self.left_on_provider(), [data[i] for i in left])
                if logged:
                    self.assertEqual(sum(1 for l in lines if l.startswith(logged)), 1, lines)


class RefusedRemovals(Hostile):
    CASES = [("imap", "UID EXPUNGE"), ("imap", "UID STORE"), ("pop3", "DELE")]

    def test_a_refused_removal_stops_no_collection(self):
        for proto, refused in self.CASES:
            with self.subTest(f"{proto} {refused}"):
                sp = self.begin(proto)
                sp.refuse.add(refused)
                one, two = message("one"), message("two")
                sp.add(one)
                lines = self.collection()
                self.assertEqual(lines[-1], "1 message collected, 1 left on the server: removal refused", lines)
                sp.add(two)
                lines += self.collection()
                # The old one stays stored once, its removal refused again; the new one comes.
                self.assertEqual(lines[-1], "1 message collected, 2 left on the server: removal refused", lines)
                self.assertCountEqual(retrieve(self.gw, "fred"), [one, two])
                refusals = [l for l in lines if l.startswith("Removal refused at 127.0.0.1: ")]
                self.assertEqual(len(refusals), 2, lines)  # once a session
                self.assertIn(refused, refusals[0])
                if proto == "pop3":
                    self.assertEqual(sum(1 for p, l in sp.commands if l == "QUIT"), 2)
                sp.refuse.clear()
                self.assertEqual(self.collection()[-1], "0 messages collected")
                self.assertEqual(self.left_on_provider(), [])


class SizeLimits(Hostile):
    LIMIT = 5000
    BIG = 20000

    def test_too_large_by_its_listing_is_named_once(self):
        for proto in ("imap", "pop3"):
            with self.subTest(proto):
                sp = self.begin(proto, ["--max-message-size", str(self.LIMIT)])
                big = message("big", size=self.BIG, sender="big@example.net")
                sp.add(big)
                sp.add(message("small"))
                named = (f"Left on the server as too large at 127.0.0.1: {len(big)} bytes from <big@example.net> "
                         f"(--max-message-size {self.LIMIT})")
                for collected in ("1 message collected", "0 messages collected"):
                    self.assertEqual(self.collection()[-1], collected + ", 1 left on the server: too large")
                self.assertEqual(self.gw.count_log(named), 1, self.gw.lines)
                self.assertEqual(self.left_on_provider(), [big])

    # proto, hooks, whether the server is cut off
    STREAMED = [
        ("imap", {"size": 500}, None),
        ("pop3", {"size": 500}, None),
        ("pop3", {"size": 500, "endless": True}, "the RETR reply"),
        ("imap", {"size": 500, "literal_delta": 2 ** 31, "endless": True}, "the FETCH response"),
    ]

    def test_the_limit_holds_while_the_data_arrive(self):
        for proto, hooks, cut in self.STREAMED:
            with self.subTest(f"{proto} {hooks}"):
                sp = self.begin(proto, ["--max-message-size", str(self.LIMIT)])
                big = message("big", size=self.BIG, sender="big@example.net")
                sp.add(big, **hooks)
                lines = self.collection()
                self.assertEqual(lines[-1], "0 messages collected, 1 left on the server: too large", lines)
                if cut:
                    self.assertIn("Collecting failed at 127.0.0.1: the server sent more than twice "
                                  f"--max-message-size in {cut}; it was cut off", lines)
                self.assertEqual(self.gw.mail_files(), [])
                self.assertEqual(self.left_on_provider(), [big])
                self.assertEqual(sum(1 for l in lines if l.startswith("Left on the server as too large at ")), 1)


class FailureLines(Hostile):
    @staticmethod
    def silent_uidl(session, tag, args):
        session.line("+OK listing follows")
        return True

    @staticmethod
    def endless_listing_line(session, tag, args):
        if "BODY" in args.upper():
            return False
        session.send(b"* 1 FETCH (UID 1 X-JUNK " + b"x" * (2 << 20) + b")\r\n")
        return True

    CASES = [
        ("pop3", ("pop3", "UIDL"), silent_uidl, "the UIDL listing timed out"),
        ("imap", ("imap", "UID FETCH"), endless_listing_line, "a line of the FETCH response is too long"),
    ]

    def test_a_failed_listing_says_what_failed_and_is_summed_up(self):
        for proto, command, handler, reason in self.CASES:
            with self.subTest(reason):
                sp = self.begin(proto, ["--finger-timeout", "2"])
                sp.handlers[command] = handler
                sp.add(message("one"))
                lines = self.collection()
                self.assertEqual(lines[-2:], [f"Collecting failed at 127.0.0.1: {reason}", "0 messages collected"])


class CollectAtTheStart(Hostile):
    def test_the_first_collection_comes_at_the_start(self):
        sp = ScriptedProvider().start()
        self.sp = sp
        one = message("overnight")
        sp.add(one)
        self.gw = make_gateway(["--collect-every", "5"])
        point_at(self.gw, sp.pop3_url(), sp, ca=False)
        self.gw.start()
        # Five minutes of period: no SIGUSR1, and only a collection at the start is this soon.
        self.assertTrue(self.gw.wait_for_log("1 message collected", timeout=30), self.gw.lines)
        self.assertEqual(retrieve(self.gw, "fred"), [one])


if __name__ == "__main__":
    unittest.main()
