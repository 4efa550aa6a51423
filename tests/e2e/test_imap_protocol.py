"""The IMAP protocol as a table: rows of commands and what their answers must
hold, run in order in one session with Python's imaplib (its connection,
login and raw send and read), against the tests' Dovecot, so that each row is
known to be an RFC answer, and against the gateway's IMAP server with the
same rows. Both get the same four messages: a nested multipart with
message/rfc822 parts, a plain one, one with encoded words and a
quoted-printable Latin-1 body, and one whose lines begin with periods.

Answers are compared after each literal that could have been a quoted
string is written as one (servers may choose either), so rows state the
RFC's content, not a server's choice of form."""

import calendar
import imaplib
import os
import re
import smtplib
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from dovecot import DovecotProvider  # noqa: E402
from gateway import POSTBOX, Gateway, free_port, wait_for_port  # noqa: E402

ACCOUNT = "office"
PASSWORD = "reader-secret"

NESTED = (
    "From: =?utf-8?q?J=C3=B6rg?= Kunde <joerg@example.org>\r\n"
    "To: Office <office@wendmoor.test>, \"Smith, Ann\" <ann@wendmoor.test>\r\n"
    "Cc: Team: bob@wendmoor.test, carl@wendmoor.test;\r\n"
    "Subject: Quarterly\r\n report\r\n"
    "Date: Tue, 3 Mar 2026 10:15:00 +0100\r\n"
    "Message-ID: <q1@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Hello =C3=A4\r\n"
    "second line\r\n"
    "--inner\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>Hello</p>\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "Content-Description: forwarded\r\n"
    "\r\n"
    "From: ann@wendmoor.test\r\n"
    "Subject: inner\r\n"
    "Content-Type: multipart/mixed; boundary=deep\r\n"
    "\r\n"
    "--deep\r\n"
    "\r\n"
    "plain default part\r\n"
    "--deep\r\n"
    "Content-Type: application/pdf; name=\"a.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Language: en, de\r\n"
    "\r\n"
    "JVBERi0=\r\n"
    "--deep--\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: plain inner\r\n"
    "\r\n"
    "just text\r\n"
    "--outer--\r\n"
    "epilogue\r\n").encode()

LUNCH = (b"From: Ann <ann@wendmoor.test>\r\nTo: bob@wendmoor.test\r\nSubject: Lunch plans\r\n"
         b"Date: Sun, 1 Mar 2026 09:00:00 -0500\r\nX-Priority: 1\r\n\r\nShall we meet at noon?\r\n")
GREETINGS = (b"From: =?utf-8?q?J=C3=B6rg?= <joerg@example.org>\r\nTo: office@wendmoor.test\r\n"
             b"Subject: =?ISO-8859-1?Q?Gr=FC=DFe?=\r\nDate: Mon, 2 Mar 2026 23:30:00 +0000\r\n"
             b"Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
             b"Sch=F6ne Gr=FC=DFe aus K=F6ln\r\n")
DOTS = b"From: dots@wendmoor.test\r\nSubject: dots\r\n\r\n.first\r\nmiddle\r\n..two\r\n.\r\nend\r\n"
MESSAGES = [NESTED, LUNCH, GREETINGS, DOTS]

ENVELOPE = (b'("Tue, 3 Mar 2026 10:15:00 +0100" "Quarterly report" (("=?utf-8?q?J=C3=B6rg?= Kunde" NIL "joerg" '
            b'"example.org")) (("=?utf-8?q?J=C3=B6rg?= Kunde" NIL "joerg" "example.org")) (("=?utf-8?q?J=C3=B6rg?= '
            b'Kunde" NIL "joerg" "example.org")) (("Office" NIL "office" "wendmoor.test")("Smith, Ann" NIL "ann" '
            b'"wendmoor.test")) ((NIL NIL "Team" NIL)(NIL NIL "bob" "wendmoor.test")(NIL NIL "carl" '
            b'"wendmoor.test")(NIL NIL NIL NIL)) NIL NIL "<q1@example.org>")')
INNER_ENVELOPE = (b'(NIL "inner" ((NIL NIL "ann" "wendmoor.test")) ((NIL NIL "ann" "wendmoor.test")) '
                  b'((NIL NIL "ann" "wendmoor.test")) NIL NIL NIL NIL NIL)')
BODYSTRUCTURE = (
    b'((("text" "plain" ("charset" "utf-8") NIL NIL "quoted-printable" 25 1 NIL NIL NIL NIL)'
    b'("text" "html" ("charset" "utf-8") NIL NIL "7bit" 12 0 NIL NIL NIL NIL) "alternative" ("boundary" "inner") '
    b'NIL NIL NIL)("message" "rfc822" NIL NIL "forwarded" "7bit" 306 ' + INNER_ENVELOPE +
    b' (("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 18 0 NIL NIL NIL NIL)("application" "pdf" '
    b'("name" "a.pdf") NIL NIL "base64" 8 NIL ("attachment" ("filename" "a.pdf")) ("en" "de") NIL) "mixed" '
    b'("boundary" "deep") NIL NIL NIL) 15 NIL NIL NIL NIL)("message" "rfc822" NIL NIL NIL "7bit" 33 '
    b'(NIL "plain inner" NIL NIL NIL NIL NIL NIL NIL NIL) ("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" '
    b'9 0 NIL NIL NIL NIL) 2 NIL NIL NIL NIL) "mixed" ("boundary" "outer") NIL NIL NIL)')
BODY = (
    b'((("text" "plain" ("charset" "utf-8") NIL NIL "quoted-printable" 25 1)("text" "html" ("charset" "utf-8") '
    b'NIL NIL "7bit" 12 0) "alternative")("message" "rfc822" NIL NIL "forwarded" "7bit" 306 ' + INNER_ENVELOPE +
    b' (("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 18 0)("application" "pdf" ("name" "a.pdf") NIL NIL '
    b'"base64" 8) "mixed") 15)("message" "rfc822" NIL NIL NIL "7bit" 33 (NIL "plain inner" NIL NIL NIL NIL NIL '
    b'NIL NIL NIL) ("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 9 0) 2) "mixed")')

PDF_MIME = (b'Content-Type: application/pdf; name="a.pdf"\r\nContent-Disposition: attachment; filename="a.pdf"\r\n'
            b'Content-Transfer-Encoding: base64\r\nContent-Language: en, de\r\n\r\n')


def literal(data):
    return b"{%d}\r\n" % len(data) + data


def utf8(text):
    """A UTF-8 string as a non-synchronizing literal."""
    data = text.encode()
    return b"{%d+}\r\n" % len(data) + data


# -- what a row checks: each a function of the answer (untagged lines and the
# tagged one, literals folded in) and the row's captured values --

def has(pattern):
    regex = re.compile(pattern, re.S)
    return lambda answer, ctx: (regex.search(answer), f"no {pattern!r}")


def lacks(pattern):
    regex = re.compile(pattern, re.S)
    return lambda answer, ctx: (not regex.search(answer), f"unexpected {pattern!r}")


def contains(data):
    return lambda answer, ctx: (data in answer, f"no {data!r}")


def tagged(status):
    return has(rb"(?m)^%s %s\b" % (TAG, status))


def capture(name, pattern):
    regex = re.compile(pattern, re.S)

    def check(answer, ctx):
        m = regex.search(answer)
        if m:
            ctx[name] = int(m.group(1))
        return m, f"no {pattern!r} to capture"
    return check


MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def internal_date(number, moment):
    """The message's INTERNALDATE names this moment (in whatever zone)."""
    pattern = rb'\* %d FETCH \([^\r]*INTERNALDATE "([ \d]\d)-(\w{3})-(\d{4}) (\d\d):(\d\d):(\d\d) ([-+])(\d\d)(\d\d)"'

    def check(answer, ctx):
        m = re.search(pattern % number, answer)
        if not m:
            return False, "no INTERNALDATE"
        day, month, year, hour, minute, second, sign, zh, zm = (g.decode() for g in m.groups())
        local = calendar.timegm((int(year), MONTHS.index(month) + 1, int(day), int(hour), int(minute), int(second)))
        offset = (int(zh) * 60 + int(zm)) * 60 * (-1 if sign == "-" else 1)
        return local - offset == moment, f"INTERNALDATE {m.group(0)!r} is not {moment}"
    return check


def search_result(*numbers):
    """An untagged SEARCH with exactly these numbers."""
    text = b"* SEARCH" + b"".join(b" %d" % n for n in numbers)
    return has(rb"(?m)^" + re.escape(text) + rb"\r?$")


TAG = b"T"
OK = tagged(b"OK")

# (title, commands, checks). Rows run in this order in one session with
# INBOX selected; {name} in a command is a value an earlier row captured.
ROWS = [
    ("capabilities an office's readers use",
     [b"CAPABILITY"],
     [OK] + [has(rb"(?m)^\* CAPABILITY (?:[^\r]* )?%s(?= |\r|$)" % re.escape(c)) for c in (
         b"IMAP4rev1", b"LITERAL+", b"UIDPLUS", b"MOVE", b"CONDSTORE", b"QRESYNC", b"ESEARCH", b"LIST-EXTENDED",
         b"LIST-STATUS", b"ENABLE", b"IDLE", b"UNSELECT", b"NAMESPACE", b"ID")]),
    ("NAMESPACE with the separator /", [b"NAMESPACE"], [OK, has(rb'\* NAMESPACE \(\("" "/"\)\) NIL NIL')]),
    ("messages are \\Recent to the first session that selects their folder",
     [b"SEARCH RECENT", b"FETCH 2 (FLAGS)", b"SEARCH OLD"],
     [OK, search_result(1, 2, 3, 4), has(rb"\* 2 FETCH \(FLAGS \([^)]*\\Recent"), search_result()]),
    ("a synchronizing literal waits for the continuation", [b"SEARCH CHARSET UTF-8 SUBJECT {7}\r\ngr\xc3\xbc\xc3\x9fe"],
     [OK, has(rb"(?m)^\+"), search_result(3)]),
    ("IDLE ends with DONE", [b"IDLE"], [OK, has(rb"(?m)^\+")]),
    ("STATUS of the selected INBOX",
     [b'STATUS INBOX (MESSAGES UIDNEXT UNSEEN)'],
     [OK, has(rb'\* STATUS "?INBOX"? \(MESSAGES 4 UIDNEXT 5 UNSEEN 4\)')]),
    ("ENVELOPE of a nested message", [b"FETCH 1 ENVELOPE"], [OK, contains(b"* 1 FETCH (ENVELOPE " + ENVELOPE)]),
    ("BODYSTRUCTURE with message/rfc822 parts", [b"FETCH 1 BODYSTRUCTURE"],
     [OK, contains(b"BODYSTRUCTURE " + BODYSTRUCTURE)]),
    ("BODY without extension data", [b"FETCH 1 BODY"], [OK, contains(b"(BODY " + BODY + b")")]),
    ("sections by part number",
     [b"FETCH 1 (BODY.PEEK[1.1] BODY.PEEK[2.2.MIME] BODY.PEEK[3.TEXT] BODY.PEEK[2.1] BODY.PEEK[1.2])"],
     [OK, contains(b"BODY[1.1] " + literal(b"Hello =C3=A4\r\nsecond line")),
      contains(b"BODY[2.2.MIME] " + literal(PDF_MIME)),
      contains(b'BODY[3.TEXT] "just text"'), contains(b'BODY[2.1] "plain default part"'),
      contains(b'BODY[1.2] "<p>Hello</p>"')]),
    ("header of a message inside a message, and a part that does not exist",
     [b"FETCH 1 (BODY.PEEK[2.HEADER] BODY.PEEK[4] BODY.PEEK[2.1.MIME])"],
     [OK, contains(b"BODY[2.HEADER] " + literal(b"From: ann@wendmoor.test\r\nSubject: inner\r\n"
                                                b"Content-Type: multipart/mixed; boundary=deep\r\n\r\n")),
      contains(b'BODY[4] ""'), contains(b"BODY[2.1.MIME] " + literal(b"\r\n"))]),
    ("header fields, named and all but named",
     [b"FETCH 2 (BODY.PEEK[HEADER.FIELDS (SUBJECT X-PRIORITY)] BODY.PEEK[HEADER.FIELDS.NOT (FROM TO DATE SUBJECT)])"],
     [OK, contains(b"BODY[HEADER.FIELDS (SUBJECT X-PRIORITY)] " +
                   literal(b"Subject: Lunch plans\r\nX-Priority: 1\r\n\r\n")),
      contains(b"BODY[HEADER.FIELDS.NOT (FROM TO DATE SUBJECT)] " + literal(b"X-Priority: 1\r\n\r\n"))]),
    ("partials",
     [b"FETCH 1 (BODY.PEEK[1.1]<6.6> BODY.PEEK[TEXT]<0.8> BODY.PEEK[1.1]<9999.5>)"],
     [OK, contains(b'BODY[1.1]<6> "=C3=A4"'), contains(b'BODY[TEXT]<0> "preamble"'),
      contains(b'BODY[1.1]<9999> ""')]),
    ("lines that begin with periods come back as sent, and the size counts those bytes",
     [b"FETCH 4 (RFC822.SIZE BODY.PEEK[] BODY.PEEK[TEXT])"],
     [OK, contains(b"RFC822.SIZE %d" % len(DOTS)), contains(b"BODY[] " + literal(DOTS)),
      contains(b"BODY[TEXT] " + literal(DOTS.split(b"\r\n\r\n", 1)[1]))]),
    ("RFC822.SIZE is the length of BODY[]",
     [b"FETCH 1:4 RFC822.SIZE"],
     [OK] + [contains(b"* %d FETCH (RFC822.SIZE %d)" % (i + 1, len(m))) for i, m in enumerate(MESSAGES)]),
    ("RFC822.HEADER", [b"FETCH 2 RFC822.HEADER"],
     [OK, contains(b"RFC822.HEADER " + literal(LUNCH.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"))]),
    ("BODY.PEEK leaves \\Seen alone", [b"FETCH 3 BODY.PEEK[TEXT]", b"FETCH 3 FLAGS"],
     [OK, lacks(rb"\\Seen")]),
    ("SEARCH on subjects, decoded",
     [b"SEARCH SUBJECT lunch", b"SEARCH CHARSET UTF-8 SUBJECT " + utf8("grüße"),
      b'SEARCH SUBJECT "quarterly report"'],
     [OK, search_result(2), search_result(3), search_result(1)]),
    ("SEARCH on addresses, decoded",
     [b"SEARCH CHARSET UTF-8 FROM " + utf8("JÖRG"), b"SEARCH TO bob", b"SEARCH CC carl"],
     [OK, search_result(1, 3), search_result(2), search_result(1)]),
    ("SEARCH bodies and texts",
     [b"SEARCH CHARSET UTF-8 BODY " + utf8("köln"), b'SEARCH TEXT "plain default"', b"SEARCH BODY ..two",
      b"SEARCH BODY lunch", b"SEARCH TEXT lunch"],
     [OK, search_result(3), search_result(1), search_result(4), search_result(), search_result(2)]),
    ("SEARCH HEADER, sizes, dates, sets",
     [b"SEARCH HEADER X-Priority 1", b"SEARCH LARGER 1000", b"SEARCH SENTON 2-Mar-2026",
      b"SEARCH SENTBEFORE 2-Mar-2026", b"SEARCH UID 2:3", b"SEARCH 2,4:*"],
     [OK, search_result(2), search_result(1), search_result(3), search_result(2), search_result(2, 3),
      search_result(2, 4)]),
    ("SEARCH with NOT, OR and groups",
     [b"SEARCH NOT SUBJECT lunch", b"SEARCH OR SUBJECT lunch SUBJECT dots", b"SEARCH (OR 1 2) (OR 2 3)"],
     [OK, search_result(1, 3, 4), search_result(2, 4), search_result(2)]),
    ("SEARCH with an unknown charset", [b"SEARCH CHARSET X-NO-SUCH-CHARSET ALL"], [tagged(rb"NO \[BADCHARSET")]),
    ("ESEARCH", [b"SEARCH RETURN (MIN MAX COUNT) ALL", b"UID SEARCH RETURN (ALL) 2:3"],
     [OK, has(rb'\* ESEARCH \(TAG "T"\) MIN 1 MAX 4 COUNT 4'), has(rb'\* ESEARCH \(TAG "T"\) UID ALL 2:3')]),
    ("STORE answers with the flags", [b"STORE 2 +FLAGS (\\Flagged $Work)"],
     [OK, has(rb"\* 2 FETCH \(FLAGS \([^)]*\\Flagged"), has(rb"\* 2 FETCH \(FLAGS \([^)]*\$Work")]),
    ("STORE .SILENT does not", [b"STORE 2 -FLAGS.SILENT ($Work)"], [OK, lacks(rb"\* 2 FETCH")]),
    ("STORE FLAGS replaces them", [b"STORE 2 FLAGS (\\Answered)", b"SEARCH ANSWERED", b"SEARCH FLAGGED"],
     [OK, has(rb"\* 2 FETCH \(FLAGS \([^)]*\\Answered"), lacks(rb"\\Flagged"), search_result(2)]),
    ("BODY[] sets \\Seen", [b"FETCH 3 BODY[TEXT]", b"FETCH 3 FLAGS"], [OK, has(rb"\* 3 FETCH \(FLAGS \([^)]*\\Seen")]),
    ("special-use folders", [b'LIST "" "*" RETURN (SPECIAL-USE)', b'LIST (SPECIAL-USE) "" "*"'],
     [OK] + [has(rb'\* LIST \([^)]*\\%s[^)]*\) "/" "?%s"?' % (use, name))
             for use, name in ((b"Sent", b"Sent"), (b"Drafts", b"Drafts"), (b"Trash", b"Trash"),
                               (b"Junk", b"Junk"), (b"Archive", b"Archive"))]),
    ("LIST-STATUS", [b'LIST "" "%" RETURN (STATUS (MESSAGES UIDNEXT))'],
     [OK, has(rb'\* STATUS "?Sent"? \(MESSAGES 0 UIDNEXT \d+\)'),
      has(rb'\* STATUS "?INBOX"? \(MESSAGES 4 UIDNEXT 5\)')]),
    ("COPY answers COPYUID", [b"CREATE Work", b"COPY 2 Work"],
     [OK, has(rb"(?m)^T OK \[COPYUID \d+ 2 1\]")]),
    ("APPEND answers APPENDUID",
     [b'APPEND Work (\\Seen) " 3-Mar-2026 10:00:00 +0100" ' + b"{%d+}\r\n" % len(LUNCH) + LUNCH,
      b"STATUS Work (MESSAGES)"],
     [OK, has(rb"(?m)^T OK \[APPENDUID \d+ 2\]"), has(rb'\* STATUS "?Work"? \(MESSAGES 2\)')]),
    ("APPEND's date is the INTERNALDATE", [b"EXAMINE Work", b"FETCH 2 (INTERNALDATE FLAGS)", b"SELECT INBOX"],
     [OK, internal_date(2, 1772528400), has(rb"\* 2 FETCH \([^\r]*\\Seen")]),
    ("CONDSTORE: SELECT reports the highest mod-sequence",
     [b"ENABLE CONDSTORE", b"SELECT INBOX"],
     [OK, has(rb"\* ENABLED CONDSTORE"), capture("highest", rb"\[HIGHESTMODSEQ (\d+)\]")]),
    ("CONDSTORE: STORE gives the new mod-sequence, CHANGEDSINCE finds the change",
     [b"STORE 1 +FLAGS (\\Flagged)", b"FETCH 1:* (FLAGS) (CHANGEDSINCE {highest})"],
     [OK, capture("changed", rb"\* 1 FETCH \([^\r]*MODSEQ \((\d+)\)"), lacks(rb"\* [234] FETCH")]),
    ("CONDSTORE: UNCHANGEDSINCE refuses stale changes",
     [b"STORE 3 (UNCHANGEDSINCE 0) +FLAGS (\\Deleted)", b"SEARCH DELETED"],
     [has(rb"(?m)^T OK \[MODIFIED 3\]"), search_result()]),
    ("CONDSTORE: SEARCH MODSEQ", [b"SEARCH MODSEQ {changed}"],
     [OK, has(rb"\* SEARCH 1 \(MODSEQ \d+\)")]),
    ("MOVE answers COPYUID and expunges",
     [b"UID MOVE 3 Work"],
     [OK, has(rb"\* OK \[COPYUID \d+ 3 3\]"), has(rb"\* 3 EXPUNGE")]),
    ("UID EXPUNGE removes only the UIDs named",
     [b"STORE 1:3 +FLAGS.SILENT (\\Deleted)", b"UID EXPUNGE 4", b"SEARCH DELETED"],
     [OK, has(rb"\* 3 EXPUNGE"), lacks(rb"\* [12] EXPUNGE"), search_result(1, 2)]),
    ("QRESYNC: UID FETCH with VANISHED names the UIDs gone",
     [b"ENABLE QRESYNC", b"UID FETCH 1:* (FLAGS) (CHANGEDSINCE 1 VANISHED)"],
     [OK, has(rb"\* VANISHED \(EARLIER\) 3:4")]),
    ("UNSELECT leaves the \\Deleted messages", [b"UNSELECT", b"STATUS INBOX (MESSAGES)"],
     [OK, has(rb'\* STATUS "?INBOX"? \(MESSAGES 2\)')]),
]


class Session:
    """Raw exchanges over an imaplib connection: lines sent as they stand,
    answers read line by line with their literals, up to the tagged line."""

    def __init__(self, imap):
        self.imap = imap

    def exchange(self, command):
        """Sends the command, each synchronizing literal after the server's
        continuation; IDLE is ended with DONE after its continuation."""
        lines = []
        pieces = re.split(rb"(?<=\{\d\}\r\n)|(?<=\{\d\d\}\r\n)", TAG + b" " + command + b"\r\n")
        for piece in pieces[:-1]:
            self.imap.send(piece)
            lines.append(self.read_line())
            if not lines[-1].startswith(b"+"):
                return b"\r\n".join(lines)
        self.imap.send(pieces[-1])
        if command == b"IDLE":
            lines.append(self.read_line())
            self.imap.send(b"DONE\r\n")
        while True:
            line = self.read_line()
            lines.append(line)
            if line.startswith(TAG + b" "):
                return b"\r\n".join(lines)

    def read_line(self):
        line = b""
        while True:
            piece = self.imap.readline()
            if not piece:
                raise ConnectionError("connection closed")
            line += piece
            m = re.search(rb"\{(\d+)\}\r\n$", piece)
            if not m:
                return line.rstrip(b"\r\n")
            line += self.imap.read(int(m.group(1)))


QUOTABLE = re.compile(rb'^[\x01-\x09\x0b\x0c\x0e-\x7f]*$')


def fold_literals(answer):
    """Each literal whose bytes could stand as a quoted string written as one."""
    out = b""
    at = 0
    for m in re.finditer(rb"\{(\d+)\}\r\n", answer):
        if m.start() < at:
            continue
        size = int(m.group(1))
        data = answer[m.end():m.end() + size]
        out += answer[at:m.start()]
        if QUOTABLE.match(data) and len(data) <= 1024:
            out += b'"' + data.replace(b"\\", b"\\\\").replace(b'"', b'\\"') + b'"'
        else:
            out += answer[m.start():m.end() + size]
        at = m.end() + size
    return out + answer[at:]


class ProtocolTable:
    """The rows against one server; subclasses start it and deliver the messages."""

    def start_server(self):
        raise NotImplementedError

    def connect(self):
        raise NotImplementedError

    def test_rows(self):
        imap = self.connect()
        imap.login(ACCOUNT, PASSWORD)
        session = Session(imap)
        select = session.exchange(b"SELECT INBOX")
        self.assertIn(b"* 4 EXISTS", select)
        self.assertIn(b"* 4 RECENT", select)
        ctx = {}
        failed = False
        for title, commands, checks in ROWS:
            with self.subTest(row=title):
                if failed:
                    self.skipTest("an earlier row failed and the folder's state is not known")
                answer = b""
                for command in commands:
                    for name, value in ctx.items():
                        command = command.replace(b"{%s}" % name.encode(), b"%d" % value)
                    answer += fold_literals(session.exchange(command)) + b"\r\n"
                for check in checks:
                    passed, why = check(answer, ctx)
                    if not passed:
                        failed = title in STATEFUL
                    self.assertTrue(passed, f"{why} in:\n{answer.decode(errors='replace')}")
        try:
            imap.logout()
        except (imaplib.IMAP4.error, OSError):
            pass


# Rows whose failure leaves the folders in a state later rows cannot read.
STATEFUL = {"COPY answers COPYUID", "MOVE answers COPYUID and expunges"}


class DovecotTable(ProtocolTable, unittest.TestCase):
    """The table against the tests' Dovecot: each row is an RFC answer."""

    EXTRA = """
namespace inbox {
  inbox = yes
  separator = /
  mailbox Sent {
    auto = subscribe
    special_use = \\Sent
  }
  mailbox Drafts {
    auto = subscribe
    special_use = \\Drafts
  }
  mailbox Trash {
    auto = subscribe
    special_use = \\Trash
  }
  mailbox Junk {
    auto = subscribe
    special_use = \\Junk
  }
  mailbox Archive {
    auto = subscribe
    special_use = \\Archive
  }
}
"""

    @classmethod
    def setUpClass(cls):
        cls.dovecot = DovecotProvider(account=ACCOUNT, password=PASSWORD, extra=cls.EXTRA)
        try:
            cls.dovecot.start()
        except Exception:
            cls.dovecot.cleanup()
            raise
        lda = "/usr/lib/dovecot/dovecot-lda"
        conf = os.path.join(cls.dovecot.folder, "dovecot.conf")
        for message in MESSAGES:
            done = subprocess.run([lda, "-c", conf, "-d", ACCOUNT, "-f", "sender@wendmoor.test"], input=message,
                                  capture_output=True, timeout=60)
            if done.returncode != 0:
                cls.dovecot.cleanup()
                raise RuntimeError(f"dovecot-lda failed: {done.stderr!r}")

    @classmethod
    def tearDownClass(cls):
        cls.dovecot.cleanup()

    def connect(self):
        return imaplib.IMAP4("127.0.0.1", self.dovecot.imap_port, timeout=30)


def gateway_has_imap():
    try:
        done = subprocess.run([POSTBOX, "--help"], capture_output=True, timeout=30)
    except OSError:
        return False
    return b"--imap-port" in done.stdout + done.stderr


@unittest.skipUnless(gateway_has_imap(), "this build of postbox has no IMAP server yet (no --imap-port)")
class GatewayTable(ProtocolTable, unittest.TestCase):
    """The same table against the gateway: its INBOX is the postbox, filled over SMTP."""

    @classmethod
    def setUpClass(cls):
        cls.imap_port = free_port()
        cls.gateway = Gateway(extra_args=["--imap-port", str(cls.imap_port)])
        try:
            cls.gateway.make_store()
            assert cls.gateway.admin("add-postbox", ACCOUNT).returncode == 0
            assert cls.gateway.admin("set-password", ACCOUNT, input=PASSWORD.encode() + b"\n").returncode == 0
            cls.gateway.start()
            assert wait_for_port(cls.imap_port), "the IMAP server did not start"
            with smtplib.SMTP("127.0.0.1", cls.gateway.smtp_port, timeout=30) as smtp:
                for message in MESSAGES:
                    smtp.sendmail("sender@wendmoor.test", [f"{ACCOUNT}@wendmoor.test"], message)
        except Exception:
            cls.gateway.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        cls.gateway.cleanup()

    def connect(self):
        return imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30)


if __name__ == "__main__":
    unittest.main()
