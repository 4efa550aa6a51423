"""The POP3 server of the running gateway, driven over 127.0.0.1 by a raw
client that checks exact bytes, by poplib and by curl."""

import os
import poplib
import shutil
import signal
import smtplib
import socket
import struct
import subprocess
import time
import unittest
import warnings

from gateway import Gateway, listed_entries

GREETING = b"+OK WENDMOOR POP3 Server Ready\r\n"
USER_OK = b"+OK User name accepted\r\n"
PASS_OK = b"+OK Password accespted\r\n"
PASS_BEFORE_USER = b"-ERR Password not accepted\r\n"
PASS_WRONG = b"-ERR Invalid Password\r\n"
OK = b"+OK\r\n"
UNKNOWN = b"-ERR Command not understood\r\n"
NO_SUCH = b"-ERR Message does not exist\r\n"
DELETED = b"-ERR Message has been deleted\r\n"
MARKED = b"+OK Message deleted\r\n"
INTERNAL = b"-ERR Internal Error\r\n"
LOCAL_ERROR = b"-ERR Error on local file system\r\n"
TOO_LONG = b"-ERR Line too long\r\n"
BUSY = b"-ERR Too many connections, try again later\r\n"

# Stored lengths 20 and 10; the 10-byte one arrives last and so is message 1.
M20 = b"Subject: twenty\r\n\r\nx"
M10 = b"0123456789"
assert len(M20) == 20 and len(M10) == 10


class Pop3Client:
    """A POP3 connection that reads exact byte counts, so that any byte too
    many or too few shows up in the next comparison."""

    def __init__(self, port, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.pending = b""

    def send(self, line):
        if isinstance(line, str):
            line = line.encode("latin-1")
        self.sock.sendall(line + b"\r\n")

    def read(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.pending += chunk
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def read_line(self):
        while b"\r\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                data, self.pending = self.pending, b""
                return data
            self.pending += chunk
        end = self.pending.index(b"\r\n") + 2
        data, self.pending = self.pending[:end], self.pending[end:]
        return data

    def exchange(self, line, expected_length):
        self.send(line)
        return self.read(expected_length)

    def at_end(self):
        """True when the server has closed the connection and sent nothing more."""
        try:
            return self.pending == b"" and self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def deliver(gw, recipients, stored, sender="sender@example.org"):
    """Delivers one message whose mail file will hold exactly `stored` (already
    in transmission form: periods doubled, no final line end)."""
    with smtplib.SMTP("127.0.0.1", gw.smtp_port, timeout=20) as s:
        s.ehlo_or_helo_if_needed()
        s.mail(sender)
        for r in recipients:
            s.rcpt(r)
        code, _ = s.docmd("DATA")
        assert code == 354, code
        s.send(stored + b"\r\n.\r\n")
        code, _ = s.getreply()
        assert code == 250, code


def write_text(value):
    return (bytes([len(value)]) if len(value) < 0xFF else b"\xff" + struct.pack("<H", len(value))) + value


def write_index(path, mail_paths):
    """Writes an index file listing the mail files, all present. The gateway
    numbers them in the reverse of this order at its next start."""
    data = b""
    for mail in mail_paths:
        data += struct.pack("<i", 0) + write_text(b"<writer@example.org>") + write_text(mail.encode()) + \
            struct.pack("<i", 1000000000)
    data += struct.pack("<i", -1)
    with open(path, "wb") as f:
        f.write(data)


class Pop3Test(unittest.TestCase):
    extra_args = ()

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.gw = Gateway(extra_args=self.extra_args)
        self.clients = []
        for name in ("bob", "carol"):
            self.assertEqual(self.gw.admin("add-postbox", name).returncode, 0)
        self.assertEqual(self.gw.admin("set-password", "bob", input=b"secret\n").returncode, 0)

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.gw.cleanup()

    def connect(self, greeting=True):
        c = Pop3Client(self.gw.pop3_port)
        self.clients.append(c)
        if greeting:
            self.assertEqual(c.read_line(), GREETING)
        return c

    def login(self, user="anyone", password="x"):
        """A session in the transaction state, once the postbox is free: the
        session of a client that has just gone may still be ending."""
        c = self.connect()
        deadline = time.monotonic() + 10
        while True:
            self.expect(c, "USER " + user, USER_OK)
            c.send("PASS " + password)
            reply = c.read_line()
            if reply != b"-ERR Failed to lock postbox\r\n" or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual(reply, PASS_OK)
        return c

    def expect(self, client, line, expected):
        self.assertEqual(client.exchange(line, len(expected)), expected, line)

    def quit(self, client):
        self.expect(client, "QUIT", OK)
        self.assertTrue(client.at_end())

    def index(self, name="anyone"):
        path = self.gw.path("10000" if name == "anyone" else name + ".box")
        return listed_entries(path)

    def index_bytes(self, name="anyone"):
        """The index file and its log, as they are on disk."""
        path = self.gw.path("10000" if name == "anyone" else name + ".box")
        return [open(p, "rb").read() if os.path.exists(p) else None for p in (path, path + ".log")]

    def two_messages(self, postbox="anyone"):
        deliver(self.gw, [postbox + "@example.org"], M20)
        deliver(self.gw, [postbox + "@example.org"], M10)


class AuthorizationTest(Pop3Test):
    def setUp(self):
        super().setUp()
        self.gw.start()

    def test_user_and_pass_in_any_case(self):
        for user, password in (("USER bob", "PASS secret"), ("user BOB", "pass secret"), ("uSeR Bob", "PaSs secret")):
            with self.subTest(user=user, password=password):
                c = self.connect()
                self.expect(c, user, USER_OK)
                self.expect(c, password, PASS_OK)
                self.quit(c)

    def test_wrong_password_then_right(self):
        c = self.connect()
        self.expect(c, "USER bob", USER_OK)
        for wrong in ("PASS SECRET", "PASS secret "):  # case and a trailing blank count
            self.expect(c, wrong, PASS_WRONG)
        self.expect(c, "PASS secret", PASS_OK)
        self.quit(c)

    def test_empty_stored_password_accepts_anything(self):
        for password in ("PASS", "PASS ", "PASS anything at all"):
            with self.subTest(password=password):
                c = self.connect()
                self.expect(c, "USER anyone", USER_OK)
                self.expect(c, password, PASS_OK)
                self.quit(c)

    def test_user_names_that_name_no_postbox(self):
        # USER tells nothing: every name is accepted, and PASS refuses one that
        # no postbox has as it refuses a wrong password.
        c = self.connect()
        for line in ("USER bob ", "USER", "USER ", "USER  bob", "USERbob", "USER nobody"):
            self.expect(c, line, USER_OK)
        self.expect(c, "PASS secret", PASS_WRONG)
        self.expect(c, "USER bob ", USER_OK)
        self.expect(c, "PASS secret", PASS_WRONG)
        self.assertEqual(self.gw.count_log("Login failed for nobody from 127.0.0.1"), 1)
        self.assertEqual(self.gw.count_log("Login failed for bob  from 127.0.0.1"), 1)
        self.quit(c)

    def test_pass_before_user_and_unknown_commands(self):
        c = self.connect()
        for line in ("PASS secret", "pass"):
            self.expect(c, line, PASS_BEFORE_USER)
        for line in ("XYZ", "", "US", "STAT", "LIST", "DELE 1", "RETR 1"):
            self.expect(c, line, UNKNOWN)
        self.expect(c, "USER bob", USER_OK)
        self.expect(c, "PASS secret", PASS_OK)
        self.quit(c)

    def test_user_switches_postboxes_and_releases_the_first(self):
        deliver(self.gw, ["carol@example.org"], M10)
        c = self.connect()
        self.expect(c, "USER carol", USER_OK)
        self.expect(c, "USER bob", USER_OK)
        self.expect(c, "USER carol", USER_OK)
        self.expect(c, "PASS whatever", PASS_OK)  # carol, who has no password, is the one selected
        self.expect(c, "STAT", b"+OK 1 12\r\n")
        self.quit(c)

    def test_quit_in_authorization_changes_nothing(self):
        self.two_messages()
        before = self.index_bytes()
        files = self.gw.mail_files()
        c = self.connect()
        self.expect(c, "USER anyone", USER_OK)
        self.quit(c)
        c = self.connect()
        self.expect(c, "QUIT", OK)
        self.assertTrue(c.at_end())
        self.assertEqual(self.index_bytes(), before)
        self.assertEqual(self.gw.mail_files(), files)
        # The postbox was released: a new session takes it.
        c = self.login()
        self.expect(c, "STAT", b"+OK 2 34\r\n")
        self.quit(c)

    def test_connect_and_leave_at_once(self):
        c = self.connect(greeting=False)
        c.close()
        c = self.login()
        self.quit(c)
        self.assertTrue(self.gw.wait_for_log("Connection made by POP3 Mail Client", count=1))



class TransactionTest(Pop3Test):
    def setUp(self):
        super().setUp()
        self.gw.start()
        self.two_messages()

    def test_stat_and_list(self):
        c = self.login()
        self.expect(c, "STAT", b"+OK 2 34\r\n")
        self.expect(c, "LIST", b"+OK 2 message (34 octets)\r\n1 12\r\n2 22\r\n.\r\n")
        self.expect(c, "list 1", b"+OK 1 12\r\n")
        self.expect(c, "LIST 2", b"+OK 2 22\r\n")
        self.expect(c, "LIST +2", b"+OK 2 22\r\n")
        self.expect(c, "LIST\t 1x", b"+OK 1 12\r\n")
        self.expect(c, "NOOP", OK)
        self.expect(c, "NOOP and more", OK)
        self.quit(c)

    def test_numbers_that_name_no_message(self):
        c = self.login()
        for line in ("LIST 0", "LIST 3", "LIST -1", "LIST ", "LIST x", "RETR", "RETR 3", "DELE 0", "DELE",
                     "TOP 3 0", "TOP 0 1", "LIST 99999999999999999999", "RETR -99999999999999999999",
                     "UIDL 0", "UIDL 3", "UIDL "):
            self.expect(c, line, NO_SUCH)
        # TOP takes a message number and a line count of decimal digits, nothing else.
        for line in ("TOP", "TOP1 0", "TOPS 1 0", "TOP 1", "TOP 1 ", "TOP 0", "TOP 1 -1", "TOP 1 +1", "TOP 1 0x1",
                     "TOP 1 1 1", "TOP 1 1x", "TOP 1\t1", "APOP anyone x", "USER anyone", "PASS x"):
            self.expect(c, line, UNKNOWN)
        self.expect(c, "STAT", b"+OK 2 34\r\n")
        self.quit(c)

    def test_dele_rset_and_last(self):
        c = self.login()
        self.expect(c, "LAST", b"+OK 0\r\n")
        self.expect(c, "DELE 1", MARKED)
        self.expect(c, "STAT", b"+OK 1 22\r\n")
        self.expect(c, "LIST", b"+OK 1 message (22 octets)\r\n2 22\r\n.\r\n")
        for line in ("RETR 1", "LIST 1", "DELE 1", "TOP 1 0"):
            self.expect(c, line, DELETED)
        self.expect(c, "LAST", b"+OK 1\r\n")
        self.expect(c, "RSET", OK)
        self.expect(c, "STAT", b"+OK 2 34\r\n")
        self.expect(c, "LIST 1", b"+OK 1 12\r\n")
        self.expect(c, "LAST", b"+OK 0\r\n")
        self.expect(c, "RETR 2", b"+OK 22 octets\r\n" + M20 + b"\r\n.\r\n")
        self.expect(c, "DELE 1", MARKED)
        self.expect(c, "LAST", b"+OK 2\r\n")
        self.quit(c)
        # QUIT applied the mark: the 10-byte message and its file are gone.
        self.assertEqual([e[0] for e in self.index()], [0])
        self.assertEqual(len(self.gw.mail_files()), 1)
        with open(self.gw.path(self.gw.mail_files()[0]), "rb") as f:
            self.assertEqual(f.read(), M20)
        c = self.login()
        self.expect(c, "STAT", b"+OK 1 22\r\n")
        self.quit(c)

    def test_poplib_sees_the_same_mailbox(self):
        p = poplib.POP3("127.0.0.1", self.gw.pop3_port, timeout=10)
        try:
            p.user("anyone")
            p.pass_("x")
            self.assertEqual(p.stat(), (2, 34))
            self.assertEqual(p.list()[1], [b"1 12", b"2 22"])
            self.assertEqual(p.retr(1)[1], [M10])
            self.assertEqual(p.retr(2)[1], M20.split(b"\r\n"))
            self.assertEqual(p.top(2, 0)[1], [b"Subject: twenty", b""])
            p.dele(2)
            self.assertEqual(p.stat(), (1, 12))
        finally:
            p.quit()  # its "+OK" comes once the deletion is applied and saved
        self.assertEqual(len(self.index()), 1)


class MessageBytesTest(Pop3Test):
    """RETR and TOP send the stored bytes unchanged."""

    HEADER = b"From: a@example.org\r\nSubject: top\r\n"

    def setUp(self):
        super().setUp()
        self.gw.start()

    def one(self, stored):
        deliver(self.gw, ["carol@example.org"], stored)
        return self.login("carol")

    def test_retr_sends_stored_bytes_and_the_end_line(self):
        for stored in (b"a\r\nb", b"x\r\n..two periods\r\n...three\r\n..", b"\r\n\r\n", b"a"):
            with self.subTest(stored=stored):
                c = self.one(stored)
                size = len(stored) + 2
                self.expect(c, "RETR 1", b"+OK %d octets\r\n" % size + stored + b"\r\n.\r\n")
                self.expect(c, "LAST", b"+OK 1\r\n")
                self.expect(c, "DELE 1", MARKED)
                self.quit(c)
        self.assertEqual(self.gw.mail_files(), [])

    def test_retr_of_a_large_message(self):
        lines = [b"line %06d " % i + b"." * (i % 90) for i in range(20000)]
        stored = self.HEADER + b"\r\n" + b"\r\n".join(lines)
        c = self.one(stored)
        self.expect(c, "RETR 1", b"+OK %d octets\r\n" % (len(stored) + 2) + stored + b"\r\n.\r\n")
        self.expect(c, "NOOP", OK)
        self.quit(c)

    def test_top_sends_the_header_and_at_most_n_body_lines(self):
        body = b"l1\r\n..l2\r\n\r\nl4"
        stored = self.HEADER + b"\r\n" + body
        head = b"+OK %d octets\r\n" % (len(stored) + 2)
        cases = [
            ("TOP 1 0", self.HEADER + b"\r\n.\r\n"),
            ("TOP 1 1", self.HEADER + b"\r\nl1\r\n.\r\n"),
            ("TOP 1 2", self.HEADER + b"\r\nl1\r\n..l2\r\n.\r\n"),
            ("TOP 1 3", self.HEADER + b"\r\nl1\r\n..l2\r\n\r\n.\r\n"),
            ("TOP 1 4", stored + b"\r\n.\r\n"),   # the last line has no stored line end
            ("TOP 1 10", stored + b"\r\n.\r\n"),
            ("top  1   1", self.HEADER + b"\r\nl1\r\n.\r\n"),
            ("TOP 01 007", stored + b"\r\n.\r\n"),
        ]
        c = self.one(stored)
        for line, reply in cases:
            with self.subTest(line=line):
                self.expect(c, line, head + reply)
        self.expect(c, "LAST", b"+OK 1\r\n")
        self.quit(c)

    def test_top_of_a_message_without_an_empty_line_sends_it_whole(self):
        stored = b"From: a@example.org\r\nSubject: headers only"
        c = self.one(stored)
        for line in ("TOP 1 0", "TOP 1 3"):
            self.expect(c, line, b"+OK %d octets\r\n" % (len(stored) + 2) + stored + b"\r\n.\r\n")
        self.quit(c)

    def test_top_finds_a_header_end_across_a_64_kib_boundary(self):
        for offset in range(65530, 65540):
            # The header's empty line starts near the 64 KiB mark.
            filler = offset - len(b"X-Fill: ") - 2
            header = b"X-Fill: " + b"f" * filler + b"\r\n"
            stored = header + b"\r\nbody1\r\nbody2"
            self.assertEqual(len(header), offset)
            with self.subTest(offset=offset):
                c = self.one(stored)
                head = b"+OK %d octets\r\n" % (len(stored) + 2)
                self.expect(c, "TOP 1 0", head + header + b"\r\n.\r\n")
                self.expect(c, "TOP 1 1", head + header + b"\r\nbody1\r\n.\r\n")
                self.expect(c, "DELE 1", MARKED)
                self.quit(c)

    def test_curl_lists_and_retrieves(self):
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed")
        deliver(self.gw, ["bob@example.org"], M20)
        deliver(self.gw, ["bob@example.org"], M10)
        url = "pop3://127.0.0.1:%d/" % self.gw.pop3_port

        def curl(*args):
            return subprocess.run(["curl", "-s", "-S", "--max-time", "20", "-u", "bob:secret", *args],
                                  capture_output=True, timeout=30)

        listing = curl(url)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertEqual(listing.stdout, b"1 12\r\n2 22\r\n")
        for number, stored in ((1, M10), (2, M20)):
            got = curl(url + str(number))
            self.assertEqual(got.returncode, 0, got.stderr)
            self.assertEqual(got.stdout, stored + b"\r\n")
        top = curl("-X", "TOP 2 0", url)
        self.assertEqual(top.returncode, 0, top.stderr)
        self.assertEqual(top.stdout, b"Subject: twenty\r\n\r\n")
        # A wrong password is refused; curl reports a login failure.
        refused = subprocess.run(["curl", "-s", "--max-time", "20", "-u", "bob:wrong", url], capture_output=True,
                                 timeout=30)
        self.assertEqual(refused.returncode, 67)
        # DELE through curl, then QUIT: message 1 is gone.
        dele = curl("-X", "DELE", "-I", url + "1")
        self.assertEqual(dele.returncode, 0, dele.stderr)
        listing = curl(url)
        self.assertEqual(listing.stdout, b"1 22\r\n")


class SharedAndMissingFilesTest(Pop3Test):
    def setUp(self):
        super().setUp()
        self.gw.start()

    def test_file_shared_by_two_postboxes_goes_with_the_last_entry(self):
        deliver(self.gw, ["carol@example.org", "bob@example.org"], M10)
        files = self.gw.mail_files()
        self.assertEqual(len(files), 1)
        c = self.login("carol")
        self.expect(c, "DELE 1", MARKED)
        self.quit(c)
        self.assertEqual(self.index("carol"), [])
        self.assertEqual(self.gw.mail_files(), files)
        c = self.login("bob", "secret")
        self.expect(c, "RETR 1", b"+OK 12 octets\r\n" + M10 + b"\r\n.\r\n")
        self.expect(c, "DELE 1", MARKED)
        self.quit(c)
        self.assertEqual(self.index("bob"), [])
        self.assertEqual(self.gw.mail_files(), [])

    def test_mail_file_removed_by_hand(self):
        deliver(self.gw, ["carol@example.org"], M20)
        deliver(self.gw, ["carol@example.org"], M10)
        path = self.index("carol")[0][2].decode()  # the index lists the newest first, as message 1
        c = self.login("carol")
        os.remove(path)
        for line in ("RETR 1", "TOP 1 0"):
            self.expect(c, line, INTERNAL)
        self.assertTrue(self.gw.wait_for_log("Error accessing file %s : The file could not be located" % path,
                                             count=2))
        # The session goes on; the other message is still served.
        self.expect(c, "RETR 2", b"+OK 22 octets\r\n" + M20 + b"\r\n.\r\n")
        self.expect(c, "DELE 2", MARKED)
        # Sizes were measured when the session began: no file is looked at again for them.
        self.expect(c, "STAT", b"+OK 1 12\r\n")
        self.expect(c, "LIST", b"+OK 1 message (12 octets)\r\n1 12\r\n.\r\n")
        self.quit(c)
        self.assertEqual([e[2].decode() for e in self.index("carol")], [path])
        # The next session leaves the missing file out of its numbering and says so.
        c = self.login("carol")
        self.assertTrue(self.gw.wait_for_log("Mail file missing: " + path))
        self.expect(c, "STAT", b"+OK 0 0\r\n")
        self.quit(c)


class SessionEndTest(Pop3Test):
    """Only QUIT applies deletions; every other end keeps every message."""

    extra_args = ("--pop3-timeout", "2")

    def setUp(self):
        super().setUp()
        self.gw.start()
        self.two_messages()
        self.files = self.gw.mail_files()

    def assert_nothing_deleted(self):
        c = self.login()
        self.expect(c, "STAT", b"+OK 2 34\r\n")
        self.quit(c)
        self.assertEqual([e[0] for e in self.index()], [0, 0])
        self.assertEqual(self.gw.mail_files(), self.files)

    def test_dropped_connection_after_dele(self):
        c = self.login()
        self.expect(c, "DELE 1", MARKED)
        self.expect(c, "DELE 2", MARKED)
        c.close()
        self.assert_nothing_deleted()

    def test_silent_client_times_out(self):
        for state in ("authorization", "transaction"):
            with self.subTest(state=state):
                if state == "transaction":
                    c = self.login()
                    self.expect(c, "DELE 1", MARKED)
                else:
                    c = self.connect()
                    self.expect(c, "USER anyone", USER_OK)
                started = time.monotonic()
                self.assertTrue(c.at_end())
                self.assertLess(time.monotonic() - started, 8)
        self.assertTrue(self.gw.wait_for_log("POP3 session timed out", count=2))
        self.assert_nothing_deleted()

    def test_line_too_long(self):
        limit = 64 * 1024
        c = self.login()
        # A line of exactly 64 KiB is still a command.
        self.expect(c, b"NOOP" + b" " * (limit - 4), OK)
        self.expect(c, "DELE 1", MARKED)
        c.sock.sendall(b"NOOP" + b"x" * (limit - 2))  # more than a line may hold, and no line end
        self.assertEqual(c.read_line(), TOO_LONG)
        self.assertTrue(c.at_end())
        c = self.connect()
        c.sock.sendall(b"USER" + b"x" * (limit - 2))
        self.assertEqual(c.read_line(), TOO_LONG)
        self.assertTrue(c.at_end())
        self.assert_nothing_deleted()


class BrokenSendTest(Pop3Test):
    """Clients that break off in the middle of a large RETR."""

    extra_args = ("--pop3-timeout", "2")

    def setUp(self):
        super().setUp()
        # A 32 MiB message, written into carol's postbox before the start.
        self.big = self.gw.path("FFF0.pof")
        with open(self.big, "wb") as f:
            f.write((b"y" * 1022 + b"\r\n") * (32 * 1024))
        small = self.gw.path("FFF1.pof")
        with open(small, "wb") as f:
            f.write(M10)
        write_index(self.gw.path("carol.box"), [small, self.big])
        self.gw.start()

    def test_reset_during_retr_deletes_nothing(self):
        c = self.login("carol")
        self.expect(c, "STAT", b"+OK 2 %d\r\n" % (12 + 32 * 1024 * 1024 + 2))
        self.expect(c, "DELE 2", MARKED)
        c.send("RETR 1")
        self.assertEqual(c.read_line(), b"+OK %d octets\r\n" % (32 * 1024 * 1024 + 2))
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
        self.assertTrue(self.gw.wait_for_log("Socket Error :*"))
        self.assert_both_kept()

    def test_client_that_stops_reading_is_given_up(self):
        c = self.login("carol")
        self.expect(c, "DELE 2", MARKED)
        c.send("RETR 1")
        self.assertEqual(c.read_line(), b"+OK %d octets\r\n" % (32 * 1024 * 1024 + 2))
        # Read nothing more: the gateway's send blocks until its time limit.
        self.assertTrue(self.gw.wait_for_log("Socket Error :*", timeout=20))
        c.close()
        self.assert_both_kept()

    def assert_both_kept(self):
        c = self.login("carol")
        self.expect(c, "STAT", b"+OK 2 %d\r\n" % (12 + 32 * 1024 * 1024 + 2))
        self.quit(c)
        self.assertEqual(len(self.index("carol")), 2)
        self.assertTrue(os.path.exists(self.big))


class ConcurrencyTest(Pop3Test):
    def setUp(self):
        super().setUp()
        self.gw.start()
        deliver(self.gw, ["anyone@example.org"], M10)

    def test_delivery_goes_on_while_a_client_is_in_the_transaction_state(self):
        c = self.login()
        self.expect(c, "STAT", b"+OK 1 12\r\n")
        deliver(self.gw, ["anyone@example.org"], M20)
        # The session keeps its numbering; the new message shows in the next one.
        self.expect(c, "STAT", b"+OK 1 12\r\n")
        self.expect(c, "LIST 2", NO_SUCH)
        self.quit(c)
        c = self.login()
        self.expect(c, "STAT", b"+OK 2 34\r\n")
        self.expect(c, "RETR 1", b"+OK 22 octets\r\n" + M20 + b"\r\n.\r\n")
        self.quit(c)

    def test_a_postbox_in_a_session_is_refused_to_a_second_session(self):
        c = self.login()
        other = self.connect()
        # The postbox is reserved at PASS: USER alone takes nothing.
        self.expect(other, "USER anyone", USER_OK)
        self.expect(other, "PASS", b"-ERR Failed to lock postbox\r\n")
        self.expect(other, "USER bob", USER_OK)  # another postbox is free
        self.expect(other, "PASS secret", PASS_OK)
        self.quit(other)
        self.quit(c)
        other = self.login()
        self.quit(other)

    def test_shutdown_ends_an_idle_session_without_deleting(self):
        c = self.login()
        self.expect(c, "DELE 1", MARKED)
        self.gw.signal(signal.SIGTERM)
        self.assertTrue(c.at_end())
        self.assertEqual(self.gw.process.wait(timeout=15), 0)
        self.assertEqual([e[0] for e in self.index()], [0])
        self.assertEqual(len(self.gw.mail_files()), 1)


class OneAtATimeTest(Pop3Test):
    """--max-sessions 1: one session at a time; a client beyond it is told to come back."""

    extra_args = ("--max-sessions", "1")

    def setUp(self):
        super().setUp()
        self.gw.start()

    def greeted(self):
        """A client once a session is free: a session that has ended frees its
        slot when its connection has closed, just after its last reply."""
        deadline = time.monotonic() + 10
        while True:
            c = self.connect(greeting=False)
            line = c.read_line()
            if line == GREETING:
                return c
            self.assertEqual(line, BUSY)
            c.close()
            self.assertLess(time.monotonic(), deadline, "no session became free")
            time.sleep(0.02)

    def test_a_second_client_is_refused_until_the_first_leaves(self):
        first = self.greeted()
        self.expect(first, "USER bob", USER_OK)
        second = self.connect(greeting=False)
        self.assertEqual(second.read_line(), BUSY)
        self.assertTrue(second.at_end())
        self.quit(first)
        third = self.greeted()
        self.expect(third, "USER bob", USER_OK)
        self.quit(third)


if __name__ == "__main__":
    unittest.main()
