"""Hostile input against both servers, one table: each row sends its bytes
and expects its replies (or a clean end of the connection); after every row
a fresh client is still served and the postboxes are free."""

import contextlib
import os
import shutil
import tempfile
import threading
import unittest

from gateway import Gateway, listed_entries
from robust_util import Closed, Conn, fetch_all, make_message, pop3_when_free, smtp_send, stuffed

MB = 1 << 20
LIMIT = 64 * 1024  # longest POP3 command line, without its CR LF
SMTP_LIMIT = 2048  # longest SMTP command line, without its CR LF


class Prefix(bytes):
    """A reply line that begins with these bytes."""


END = "the server closes the connection"

# The one message in postbox victim, where the transaction rows work.
VICTIM = make_message("victim@hostile.test", 3000)
VICTIM_DATA = stuffed(VICTIM)  # stored bytes plus the CR LF the server sends after them
VICTIM_HEADER = VICTIM_DATA[: VICTIM_DATA.index(b"\r\n\r\n") + 4]
VICTIM_SIZE = len(VICTIM_DATA)

NOT_FOUND = b"-ERR Message does not exist\r\n"
TOO_LONG_SMTP = [b"500 Line too long\r\n", END]
TOO_LONG_POP3 = [b"-ERR Line too long\r\n", END]
SYNTAX_SMTP = b"500 Syntax error\r\n"
SYNTAX_POP3 = b"-ERR Syntax error\r\n"


def rcpt_flood():
    lines = [b"MAIL FROM:<flood@x>\r\n"]
    lines += [b"RCPT TO:<nobody%d@x>\r\n" % i for i in range(100000)]
    lines.append(b"DATA\r\nMessage-Id: <rcpt-flood@hostile.test>\r\n\r\nstill here\r\n.\r\n")
    return b"".join(lines)


def delivered_once(msgid, postbox="anyone"):
    def check(test, g):
        found = fetch_all(g.pop3_port, postbox)
        test.assertEqual(len(found.get(msgid, [])), 1, f"{msgid} in {postbox}")
    return check


def logged(text, count=1):
    def check(test, g):
        test.assertTrue(g.wait_for_log(text, count=count), g.lines[-5:])
    return check


def never_logged(text):
    def check(test, g):
        test.assertFalse([line for line in g.lines if text in line], "echoed into the log")
    return check


def sender_of_newest_default_entry_is_empty(test, g):
    entries = listed_entries(g.path("10000"))
    test.assertEqual(entries[0][1], b"")


def nothing_outside_the_mailbox_folder(test, g):
    base = test.base
    for folder, dirs, files in os.walk(base):
        if os.path.realpath(folder) != os.path.realpath(g.folder):
            test.assertEqual(files, [], f"files outside the mailbox folder in {folder}")
    test.assertFalse(os.path.exists(os.path.join(g.folder, "..", "..", "x")))


# (name, protocol, bytes to send, expected replies, extra checks). Protocols:
# smtp (after the greeting), pop3 (after the greeting), pop3-tx (logged in to victim).
# Expected items: exact bytes (one or more lines), a Prefix, (item, count), or END.
ROWS = [
    ("smtp 1 MB line without CR LF", "smtp", b"A" * MB, TOO_LONG_SMTP,
     logged("Command line too long.  Connection closed", 1)),
    ("smtp line of exactly 2,048 bytes", "smtp", b"VRFY " + b"v" * (SMTP_LIMIT - 5) + b"\r\n",
     [b"250 " + b"v" * (SMTP_LIMIT - 5) + b" @host\r\n"], None),
    ("smtp line one byte over 2,048 bytes", "smtp", b"VRFY " + b"v" * (SMTP_LIMIT - 4) + b"\r\n", TOO_LONG_SMTP,
     None),
    ("smtp NUL in a command line", "smtp", b"NOOP\0 junk\r\nNO\0OP\r\nNOOP\r\n",
     [SYNTAX_SMTP, SYNTAX_SMTP, b"250 OK\r\n"], None),
    ("smtp bare LF and bare CR inside a line", "smtp", b"NOOP\nRSET\rHELP\r\n", [SYNTAX_SMTP], None),
    ("smtp bare LF in MAIL forges nothing", "smtp",
     b"MAIL FROM:<a@x>\nMail received from <forged@x>\r\nRCPT TO:<x>\n250 forged\r\n",
     [SYNTAX_SMTP, SYNTAX_SMTP], never_logged("forged")),
    ("smtp control byte in the sender is logged as \\x07", "smtp",
     b"MAIL FROM:<a\x07b@x>\r\nDATA\r\nMessage-Id: <bell@hostile.test>\r\n\r\nx\r\n.\r\n",
     [b"250 Mail from <a\x07b@x> OK\r\n", b"354 Ready to receive data\r\n", b"250 OK\r\n"],
     (logged("Mail received from <a\\x07b@x>"), delivered_once("bell@hostile.test"))),
    ("smtp 8-bit bytes pass unchanged", "smtp", b"MAIL FROM:<\xe9\xff\x80@x>\r\n\xc8ELO x\r\n",
     [b"250 Mail from <\xe9\xff\x80@x> OK\r\n", b"500 Command not understood\r\n"], None),
    ("smtp 100,000 RCPT lines", "smtp", rcpt_flood(),
     [Prefix(b"250 Mail from"), (Prefix(b"250 User <nobody"), 1000), (b"452 Too many recipients\r\n", 99000),
      b"354 Ready to receive data\r\n", b"250 OK\r\n"],
     delivered_once("rcpt-flood@hostile.test")),
    ("smtp DATA without MAIL", "smtp", b"DATA\r\nMessage-Id: <no-mail@hostile.test>\r\n\r\nx\r\n.\r\n",
     [b"354 Ready to receive data\r\n", b"250 OK\r\n"], sender_of_newest_default_entry_is_empty),
    ("smtp RCPT full of ../", "smtp",
     b"MAIL FROM:<a@b>\r\nRCPT TO:<../../x@y>\r\nDATA\r\nMessage-Id: <dots@hostile.test>\r\n\r\nx\r\n.\r\n",
     [Prefix(b"250 Mail"), b"250 User <../../x@y> known here\r\n", b"354 Ready to receive data\r\n",
      b"250 OK\r\n"], (nothing_outside_the_mailbox_folder, delivered_once("dots@hostile.test"))),

    ("pop3 1 MB line without CR LF", "pop3", b"U" * MB, TOO_LONG_POP3,
     logged("Command line too long.  Connection closed", 3)),
    ("pop3 USER ../../etc/passwd", "pop3", b"USER ../../etc/passwd\r\n", [b"+OK User name accepted\r\n"], None),
    ("pop3 USER with 10 KB of text", "pop3", b"USER " + b"n" * 10240 + b"\r\n", [b"+OK User name accepted\r\n"], None),
    ("pop3 NUL in the user name", "pop3", b"USER vic\0tim\r\nUSER victim\0junk\r\n", [SYNTAX_POP3, SYNTAX_POP3],
     None),
    ("pop3 bare LF inside a line", "pop3", b"USER nobody\nUSER victim\r\n", [SYNTAX_POP3], never_logged("nobody")),
    ("pop3 8-bit user name", "pop3", b"USER \xe9\xff\x80\r\n", [b"+OK User name accepted\r\n"], None),
    ("pop3 PASS of 60 KB before USER", "pop3", b"PASS " + b"p" * 60000 + b"\r\n",
     [b"-ERR Password not accepted\r\n"], None),

    ("pop3 LIST 99999999999999999999", "pop3-tx", b"LIST 99999999999999999999\r\n", [NOT_FOUND], None),
    ("pop3 RETR -0", "pop3-tx", b"RETR -0\r\n", [NOT_FOUND], None),
    ("pop3 RETR 2^32 + 1", "pop3-tx", b"RETR 4294967297\r\n", [NOT_FOUND], None),
    ("pop3 DELE -99999999999999999999", "pop3-tx", b"DELE -99999999999999999999\r\n", [NOT_FOUND], None),
    ("pop3 TOP 1 -5", "pop3-tx", b"TOP 1 -5\r\n", [b"-ERR Command not understood\r\n"], None),
    ("pop3 TOP 1 99999999999999999999", "pop3-tx", b"TOP 1 99999999999999999999\r\n",
     [b"+OK %d octets\r\n" % VICTIM_SIZE + VICTIM_DATA + b".\r\n"], None),
    ("pop3 NUL and 8-bit bytes in the transaction", "pop3-tx", b"STAT\0\xff\r\n\xd3TAT\r\nSTAT\r\n",
     [SYNTAX_POP3, b"-ERR Command not understood\r\n", b"+OK 1 %d\r\n" % VICTIM_SIZE], None),
    ("pop3 1 MB line in the transaction", "pop3-tx", b"R" * MB, TOO_LONG_POP3, None),
]


class HostileInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Deep enough that ../../ from the mailbox folder stays inside the test's own folder.
        cls.base = tempfile.mkdtemp(prefix="postbox-hostile-")
        folder = os.path.join(cls.base, "a", "b", "mailbox")
        os.makedirs(folder)
        cls.gateway = Gateway(folder=folder)
        result = cls.gateway.admin("add-postbox", "victim")
        assert result.returncode == 0, result.stderr
        cls.gateway.start()
        smtp_send(cls.gateway.smtp_port, ["<victim@x>"], VICTIM)

    @classmethod
    def tearDownClass(cls):
        cls.gateway.cleanup()
        shutil.rmtree(cls.base, ignore_errors=True)

    def open(self, protocol):
        g = self.gateway
        if protocol == "smtp":
            conn = Conn(g.smtp_port)
            self.assertTrue(conn.line().startswith(b"220"))
            return conn
        conn = Conn(g.pop3_port)
        self.assertTrue(conn.line().startswith(b"+OK"))
        if protocol == "pop3-tx":
            self.assertEqual(conn.command("USER victim\r\n"), b"+OK User name accepted\r\n")
            self.assertEqual(conn.command("PASS x\r\n"), b"+OK Password accespted\r\n")
        return conn

    def expect(self, conn, expected):
        for item in expected:
            item, count = item if isinstance(item, tuple) else (item, 1)
            for _ in range(count):
                if item is END:
                    self.assertTrue(conn.ends_cleanly(10), "the connection stays open")
                elif isinstance(item, Prefix):
                    line = conn.line()
                    self.assertTrue(line.startswith(item), line[:200])
                else:
                    got = conn.read_exact(len(item))
                    self.assertEqual(got, item)

    def still_serving(self):
        g = self.gateway
        with Conn(g.smtp_port) as conn:
            self.assertTrue(conn.line().startswith(b"220"))
            self.assertEqual(conn.command("NOOP\r\n"), b"250 OK\r\n")
        client = pop3_when_free(g.pop3_port, "victim")  # also shows the postbox was released
        self.assertEqual(client.command("NOOP"), b"+OK\r\n")
        self.assertEqual(client.command("STAT"), b"+OK 1 %d\r\n" % VICTIM_SIZE)
        self.assertEqual(client.quit(), b"+OK\r\n")
        client.close()

    def test_hostile_rows(self):
        for name, protocol, data, expected, check in ROWS:
            with self.subTest(name):
                conn = self.open(protocol)
                sender = threading.Thread(target=self.send_quietly, args=(conn, data), daemon=True)
                sender.start()
                try:
                    self.expect(conn, expected)
                    if expected[-1] is not END:
                        quit_reply = b"221 OK\r\n" if protocol == "smtp" else b"+OK\r\n"
                        self.assertEqual(conn.command("QUIT\r\n"), quit_reply, "a reply too many")
                        self.assertTrue(conn.ends_cleanly(10))
                except Closed:
                    self.fail("the server closed the connection early")
                except TimeoutError:
                    self.fail("a reply is missing")
                finally:
                    sender.join(30)
                    conn.close()
                for each in check if isinstance(check, tuple) else (check,) if check else ():
                    each(self, self.gateway)
                self.still_serving()

    @staticmethod
    def send_quietly(conn, data):
        with contextlib.suppress(OSError):
            conn.send(data)


class LogLineTest(unittest.TestCase):
    """What a client names reaches the log as one short line of plain text."""

    def test_names_and_senders_are_escaped_and_cut(self):
        g = Gateway()
        self.addCleanup(g.cleanup)
        g.start()
        # NEL, a line separator, a C1 byte and a byte that is no UTF-8, then 60 KB more.
        hostile = b"fred\xc2\x85\xe2\x80\xa8\x9b\xff" + b"u" * 60000
        shown = "fred\\xC2\\x85\\xE2\\x80\\xA8\\x9B\\xFF" + "u" * (256 - 11) + "..."
        with Conn(g.pop3_port) as conn:
            conn.line()
            conn.command(b"USER " + hostile + b"\r\n")
            self.assertTrue(conn.command("PASS x\r\n").startswith(b"-ERR"))
        self.assertTrue(g.wait_for_log(f"Login failed for {shown} from 127.0.0.1"), g.lines[-3:])

        sender = b"a\xc2\x85b@x" + b"s" * 3000
        with Conn(g.smtp_port) as conn:
            conn.line()
            conn.command(b"MAIL FROM:<" + sender[:1900] + b">\r\n")
            conn.command("DATA\r\n")
            self.assertEqual(conn.command(b"text\r\n.\r\n"), b"250 OK\r\n")
        logged = g.logged_value("Mail received from ")
        self.assertEqual(logged, "<a\\xC2\\x85b@x" + "s" * (256 - 7) + "...")
        longest = max(len(line) for line in g.lines)
        self.assertLess(longest, 400, "a log line longer than a cut argument makes it")


if __name__ == "__main__":
    unittest.main()
