"""The SMTP receiver of the built postbox, driven by real clients over 127.0.0.1:
Python's smtplib, curl, and a raw socket where the exact reply bytes matter."""

import os
import poplib
import shutil
import signal
import smtplib
import socket
import sqlite3
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import warnings

from gateway import Gateway, content_hash, listed_entries, read_index, wait_for_port

TIMEOUT = 10  # seconds any single read may wait
GREETING = b"220 WENDMOOR Simple Mail Transfer Service Ready\r\n"
OK = b"250 OK\r\n"
LOCAL_ERROR = b"451 Error on local file system\r\n"
CLOSING = b"421 Service closing\r\n"
DEFAULT_INDEX = "10000"
SALES_INDEX = "sales.box"


def setUpModule():
    # The shared gateway helper leaves its pipes and index files to the garbage collector.
    warnings.simplefilter("ignore", ResourceWarning)


class Smtp:
    """A raw SMTP connection that returns each reply line as received."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buffer = b""
        self.greeting = self.reply()

    def send(self, data):
        self.sock.sendall(data)

    def reply(self):
        while b"\r\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("closed by the server; unread: %r" % self.buffer)
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line + b"\r\n"

    def cmd(self, line):
        self.send(line.encode("latin-1") + b"\r\n")
        return self.reply()

    def rest(self):
        """Everything the server still sends until it closes the connection."""
        data = self.buffer
        self.buffer = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return data
            if not chunk:
                return data
            data += chunk

    def deliver(self, recipients, body, sender="<sender@far.example>"):
        """One message; returns the final reply. body is sent as given, then the end line.
        With sender None no MAIL is sent."""
        if sender is not None:
            assert self.cmd("MAIL FROM:" + sender).startswith(b"250 ")
        for recipient in recipients:
            assert self.cmd("RCPT TO:" + recipient).startswith(b"250 ")
        assert self.cmd("DATA") == b"354 Ready to receive data\r\n"
        self.send(body + b".\r\n")
        return self.reply()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class GatewayTest(unittest.TestCase):
    """Each test runs its own gateway with the postbox sales beside the default postbox anyone."""

    extra_args = ()

    def setUp(self):
        self.gw = Gateway(extra_args=self.extra_args)
        self.addCleanup(self.gw.cleanup)
        self.assertEqual(self.gw.admin("add-postbox", "sales").returncode, 0)
        self.prepare()
        self.gw.start()

    def prepare(self):
        """Store changes made before the gateway starts."""

    def entries(self, index):
        path = self.gw.path(index)
        return listed_entries(path)

    def counts(self):
        return len(self.entries(SALES_INDEX)), len(self.entries(DEFAULT_INDEX))

    def mail_path(self, name):
        return os.path.join(os.path.realpath(self.gw.folder), name).encode()

    def connect(self):
        client = Smtp(self.gw.smtp_port)
        self.addCleanup(client.close)
        self.assertEqual(client.greeting, GREETING)
        return client

    def assert_log(self, text, count=1, timeout=TIMEOUT):
        self.assertTrue(self.gw.wait_for_log(text, timeout=timeout, count=count),
                        "log line %r not seen; log: %r" % (text, self.gw.lines))

    def next_mail_file_in_store(self):
        with sqlite3.connect(self.gw.store) as db:
            row = db.execute("SELECT data FROM vals WHERE name = 'Next Mail File'").fetchone()
        return struct.unpack("<I", row[0])[0]


class Clients(GatewayTest):
    def test_smtplib_greets_with_ehlo_and_helo_and_delivers(self):
        message = b"Subject: hello\r\n\r\nline one\r\n.leading period\r\nlast\r\n"
        started = int(time.time())
        with smtplib.SMTP("127.0.0.1", self.gw.smtp_port, timeout=TIMEOUT) as client:
            self.assertEqual(client.ehlo()[0], 250)
            self.assertEqual(set(client.esmtp_features), {"pipelining", "8bitmime", "size", "starttls"})
            self.assertEqual(client.helo(), (250, b"WENDMOOR Simple Mail Transfer Service"))
            refused = client.sendmail("bob@far.example", ["sales@here.example", "someone@here.example"], message)
            self.assertEqual(refused, {})
        ended = int(time.time())

        # One file, linked into sales and the default postbox; smtplib's doubled period stays doubled.
        self.assertEqual(self.gw.mail_files(), ["1.pof"])
        with open(self.gw.path("1.pof"), "rb") as f:
            self.assertEqual(f.read(), b"Subject: hello\r\n\r\nline one\r\n..leading period\r\nlast")
        for index in (SALES_INDEX, DEFAULT_INDEX):
            [(state, sender, mail, received)] = self.entries(index)
            self.assertEqual((state, sender, mail), (0, b"<bob@far.example>", self.mail_path("1.pof")))
            # time() reads the kernel's coarse clock, which may lag Python's by a tick.
            self.assertTrue(started - 1 <= received <= ended, (started, received, ended))
        self.assert_log("Mail received from <bob@far.example>")

    def test_bare_line_ends_reach_poplib_whole(self):
        """A crafted message with a bare LF "." line: stored CR LF clean, so that
        poplib reads every line of it and the end-of-data line only at its end."""
        client = self.connect()
        body = b"Subject: crafted\r\n\r\nfirst\n.\nsecond\r.\rthird\n..fourth\r\n"
        self.assertEqual(client.deliver(["<sales@here.example>"], body), OK)
        with open(self.gw.path("1.pof"), "rb") as f:
            stored = f.read()
        self.assertNotIn(b"\r\n.\r\n", stored)
        self.assertEqual(stored.replace(b"\r\n", b""), stored.replace(b"\r", b"").replace(b"\n", b""))
        reader = poplib.POP3("127.0.0.1", self.gw.pop3_port, timeout=TIMEOUT)
        try:
            reader.user("sales")
            reader.pass_("x")
            _, lines, _ = reader.retr(1)
        finally:
            reader.quit()
        self.assertEqual(lines, [b"Subject: crafted", b"", b"first", b".", b"second", b".", b"third", b"..fourth"])

    def test_curl_delivers(self):
        upload = os.path.join(self.gw.folder, "upload.txt")
        with open(upload, "wb") as f:
            f.write(b"Subject: curl\r\n\r\nbody\r\n.dot\r\n")
        result = subprocess.run(
            ["curl", "-sS", "--max-time", "20", "--url", "smtp://127.0.0.1:%d" % self.gw.smtp_port,
             "--mail-from", "carol@far.example", "--mail-rcpt", "sales@here.example", "--upload-file", upload],
            capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        [(_, sender, mail, _)] = self.entries(SALES_INDEX)
        self.assertEqual((sender, mail), (b"<carol@far.example>", self.mail_path("1.pof")))
        self.assertEqual(self.entries(DEFAULT_INDEX), [])
        with open(self.gw.path("1.pof"), "rb") as f:
            self.assertEqual(f.read(), b"Subject: curl\r\n\r\nbody\r\n..dot")


class Dialogue(GatewayTest):
    def test_transcript(self):
        client = self.connect()
        transcript = [
            ("helo client.example", b"250 WENDMOOR Simple Mail Transfer Service\r\n"),
            ("EHLO client.example", b"250-WENDMOOR Simple Mail Transfer Service\r\n250-PIPELINING\r\n"
                                    b"250-8BITMIME\r\n250-SIZE 67108864\r\n250 STARTTLS\r\n"),
            ("HELP", b"500 No Help Available\r\n"),
            ("TURN", b"502 Sender Role not accepted\r\n"),
            ("NOOP", OK),
            ("noop", OK),
            ("ABC", b"500 Command not understood\r\n"),
            ("", b"500 Command not understood\r\n"),
            ("VRFY bob", b"250 bob @host\r\n"),
            ("vrfy Some One", b"250 Some One @host\r\n"),
            ("EXPN staff", b"250 staff @host\r\n"),
            ("VRFY", b"500 Invalid Syntax\r\n"),
            ("MAIL FROM: <a@far.example>", b"250 Mail from  <a@far.example> OK\r\n"),
            ("mail from:<b@far.example>", b"250 Mail from <b@far.example> OK\r\n"),
            ("MAILXFROM:<c@far.example>", b"250 Mail from <c@far.example> OK\r\n"),
            ("SEND FROM:<d@far.example>", b"250 Mail from <d@far.example> OK\r\n"),
            ("MAIL FROM:", b"500 Invalid Syntax\r\n"),
            ("rcpt to:<r@here.example>", b"250 User <r@here.example> known here\r\n"),
            ("RCPT TO:", b"500 Invalid Syntax\r\n"),
            ("RSET", OK),
        ]
        for line, reply in transcript:
            got = client.cmd(line)
            for _ in range(reply.count(b"\r\n") - 1):  # the lines of a multi-line reply
                got += client.reply()
            self.assertEqual(got, reply, line)
        self.assertEqual(client.cmd("quit"), b"221 OK\r\n")
        self.assertEqual(client.rest(), b"")  # the server closes after QUIT
        self.assert_log("Connection made by SMTP Server")

    def test_recipients_are_cut_to_postbox_names(self):
        client = self.connect()
        # (recipients, new entries in sales, new entries in the default postbox)
        cases = [
            (["<sales@here.example>"], 1, 0),
            (["<SALES@here.example>"], 1, 0),
            (["   <sales@here.example>"], 1, 0),
            # The local part of the path names the postbox, in every form a path takes.
            (["<sales>"], 1, 0),
            (["<sales >"], 1, 0),
            (['<"sales"@here.example>'], 1, 0),
            (["<@relay.example:sales@here.example>"], 1, 0),
            (["<sales@here.example> NOTIFY=NEVER"], 1, 0),
            (["Sales Dept <sales@here.example>"], 1, 0),
            (["<sales@here.example>", "<support@here.example>"], 1, 1),
            (["<sales@here.example>", "<anyone@here.example>"], 1, 1),
            # A postbox named twice lists the message once.
            (["<sales@here.example>", "<sales@here.example>"], 1, 0),
            (["<sales@here.example>", "<SALES@other.example>"], 1, 0),
            (["<nobody@x>", "<anyone@x>", "<other@x>"], 0, 1),
            ([], 0, 1),
        ]
        for number, (recipients, to_sales, to_default) in enumerate(cases, 1):
            before = self.counts()
            body = b"message %d\r\n" % number
            self.assertEqual(client.deliver(recipients, body), OK, recipients)
            # Read at once: every linked index is saved before the reply.
            sales, default = self.entries(SALES_INDEX), self.entries(DEFAULT_INDEX)
            self.assertEqual((len(sales) - before[0], len(default) - before[1]), (to_sales, to_default),
                             recipients)
            fresh = sales[:to_sales] + default[:to_default]  # the newest entry comes first
            name = "%X.pof" % number
            self.assertEqual({e[2] for e in fresh}, {self.mail_path(name)}, recipients)
            with open(self.gw.path(name), "rb") as f:
                self.assertEqual(f.read(), body[:-2])

    def test_sender_and_recipients_through_rset_and_repeated_data(self):
        client = self.connect()
        # RCPT before MAIL is remembered; MAIL then drops it.
        self.assertEqual(client.cmd("RCPT TO:<sales@here.example>"), b"250 User <sales@here.example> known here\r\n")
        self.assertEqual(client.deliver([], b"one\r\n", sender="<first@far.example>"), OK)
        self.assertEqual(self.counts(), (0, 1))
        # RSET empties sender and recipients: the message goes to the default postbox, sender empty.
        client.cmd("MAIL FROM:<second@far.example>")
        client.cmd("RCPT TO:<sales@here.example>")
        self.assertEqual(client.cmd("RSET"), OK)
        self.assertEqual(client.cmd("DATA"), b"354 Ready to receive data\r\n")
        client.send(b"two\r\n.\r\n")
        self.assertEqual(client.reply(), OK)
        # A second DATA at once: no sender, no recipients.
        self.assertEqual(client.cmd("DATA"), b"354 Ready to receive data\r\n")
        client.send(b".\r\n")
        self.assertEqual(client.reply(), OK)
        self.assertEqual(client.cmd("QUIT"), b"221 OK\r\n")

        self.assertEqual(self.entries(SALES_INDEX), [])
        self.assertEqual([e[1] for e in self.entries(DEFAULT_INDEX)], [b"", b"", b"<first@far.example>"])
        self.assertEqual(os.path.getsize(self.gw.path("3.pof")), 0)

    def test_exact_mail_and_index_bytes(self):
        client = self.connect()
        started = int(time.time())
        self.assertEqual(client.deliver([], b"Subject: exact\r\n\r\n..two\r\n.\r\r\n\r\n",
                                        sender="<abc@far.example>"), OK)
        self.assertEqual(client.deliver(["<sales@here.example>"], b"", sender=None), OK)
        ended = int(time.time())

        with open(self.gw.path("1.pof"), "rb") as f:
            # The lone "." that a bare CR ends is stuffed, and the CR made CR LF.
            self.assertEqual(f.read(), b"Subject: exact\r\n\r\n..two\r\n..\r\n\r\n")
        self.assertEqual(os.path.getsize(self.gw.path("2.pof")), 0)

        def record(sender, name, received):
            path = self.mail_path(name)
            return struct.pack("<iB", 0, len(sender)) + sender + struct.pack("B", len(path)) + path + \
                struct.pack("<i", received)

        expected = {}
        for index, sender, name in ((DEFAULT_INDEX, b"<abc@far.example>", "1.pof"), (SALES_INDEX, b"", "2.pof")):
            # While the gateway runs, a delivery's record is in the index log, in the index's format,
            # framed by a marker and its length, and checked.
            with open(self.gw.path(index) + ".log", "rb") as f:
                log = f.read()
            [(_, _, _, received)] = self.entries(index)
            # time() reads the kernel's coarse clock, which may lag Python's by a tick.
            self.assertTrue(started - 1 <= received <= ended, (started, received, ended))
            expected[index] = record(sender, name, received)
            frame = b"\xfeLR\x01" + struct.pack("<I", len(expected[index])) + expected[index]
            self.assertEqual(log[28:], frame + struct.pack("<I", content_hash(frame) & 0xFFFFFFFF))
        # Stopped, every index file holds its entries in its own format and no log is left.
        self.assertEqual(self.gw.stop(), 0)
        for index, data in expected.items():
            with open(self.gw.path(index), "rb") as f:
                self.assertEqual(f.read(), data + b"\xff\xff\xff\xff")
            self.assertFalse(os.path.exists(self.gw.path(index) + ".log"))

    def test_too_many_recipients(self):
        client = self.connect()
        lines = ["MAIL FROM:<bulk@far.example>"] + ["RCPT TO:<n%d@here.example>" % n for n in range(1001)]
        client.send("".join(line + "\r\n" for line in lines).encode())
        replies = [client.reply() for _ in lines]
        self.assertEqual(replies[0], b"250 Mail from <bulk@far.example> OK\r\n")
        self.assertEqual(replies[1000], b"250 User <n999@here.example> known here\r\n")
        self.assertEqual(replies[1001], b"452 Too many recipients\r\n")
        self.assertTrue(all(r.startswith(b"250 User <n") for r in replies[1:1001]))
        self.assertEqual(client.cmd("NOOP"), OK)  # the session goes on
        self.assertEqual(client.deliver([], b"bulk\r\n", sender="<bulk@far.example>"), OK)
        self.assertEqual(self.counts(), (0, 1))
        # A new MAIL starts a new list.
        self.assertEqual(client.deliver(["<sales@here.example>"], b"again\r\n"), OK)
        self.assertEqual(self.counts(), (1, 1))

    def test_command_line_bound(self):
        client = self.connect()
        self.assertEqual(client.cmd("NOOP" + "x" * (2048 - 4)), OK)  # the longest line accepted
        client.send(b"NOOP " + b"x" * 69995 + b"\r\n")
        self.assertEqual(client.rest(), b"500 Line too long\r\n")
        self.assert_log("Command line too long.  Connection closed")
        with Smtp(self.gw.smtp_port) as later:
            self.assertEqual(later.cmd("NOOP"), OK)


class Failures(GatewayTest):
    def prepare(self):
        done = self.gw.admin("set-password", "anyone", input=b"secret\n")
        self.assertEqual(done.returncode, 0, done.stderr)

    def pop3_login_works(self):
        client = poplib.POP3("127.0.0.1", self.gw.pop3_port, timeout=TIMEOUT)
        try:
            client.user("anyone")
            client.pass_("secret")
            return client.stat()
        finally:
            client.quit()

    def test_client_drops_in_the_middle_of_the_message(self):
        client = self.connect()
        client.cmd("MAIL FROM:<cut@far.example>")
        client.cmd("RCPT TO:<sales@here.example>")
        self.assertEqual(client.cmd("DATA"), b"354 Ready to receive data\r\n")
        client.send(b"Subject: cut\r\n\r\n" + b"x" * 20000 + b"\r\nmore")
        client.close()
        self.assert_log("Mail refused: Connection closed")

        # No file is left of a message that was not acknowledged; nothing stays locked.
        self.assertEqual(self.gw.mail_files(), [])
        self.assertEqual(self.counts(), (0, 0))
        self.assertEqual(self.pop3_login_works(), (0, 0))
        with Smtp(self.gw.smtp_port) as later:
            self.assertEqual(later.deliver(["<sales@here.example>"], b"whole\r\n"), OK)
        self.assertEqual([e[2] for e in self.entries(SALES_INDEX)], [self.mail_path("2.pof")])

    def test_port_taken(self):
        self.gw.cleanup()
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        self.gw = Gateway(smtp_port=holder.getsockname()[1])
        self.addCleanup(self.gw.cleanup)
        self.gw.start(wait=False)
        self.assert_log("Failed to create sockets.  SMTP thread closing down.")
        self.assertTrue(wait_for_port(self.gw.pop3_port))
        self.assertEqual(self.pop3_login_works(), (0, 0))
        self.assertEqual(self.gw.stop(), 0)

    def test_shutdown_lets_a_message_being_received_finish(self):
        client = self.connect()
        idle = self.connect()
        self.assertEqual(idle.cmd("NOOP"), OK)
        client.cmd("MAIL FROM:<big@far.example>")
        client.cmd("RCPT TO:<sales@here.example>")
        self.assertEqual(client.cmd("DATA"), b"354 Ready to receive data\r\n")
        client.send(b"first half\r\n" * 1000)
        self.gw.signal(signal.SIGTERM)
        # The idle session ends at once; new connections are no longer taken.
        self.assertEqual(idle.rest(), CLOSING)
        self.assertTrue(wait_until_refused(self.gw.smtp_port), "the server still takes connections")
        client.send(b"second half\r\n.\r\n")
        self.assertEqual(client.reply(), OK)
        # Whether QUIT arrives before the session looks for its next command decides the answer.
        self.assertIn(client.cmd("QUIT"), (b"221 OK\r\n", CLOSING))
        self.assertEqual(self.gw.process.wait(timeout=20), 0)
        self.assertEqual(os.path.getsize(self.gw.path("1.pof")), 12 * 1000 + len(b"second half"))
        self.assertEqual(len(self.entries(SALES_INDEX)), 1)
        self.assertEqual(self.next_mail_file_in_store(), 2)


def wait_until_refused(port, timeout=TIMEOUT):
    """Waits until nothing listens on the port any more."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
        except ConnectionRefusedError:
            return True
        except OSError:
            pass
        time.sleep(0.02)
    return False


class Timeouts(GatewayTest):
    extra_args = ("--smtp-timeout", "2")

    def test_silent_client_is_dropped(self):
        client = self.connect()
        started = time.monotonic()
        self.assertEqual(client.rest(), b"")
        self.assertGreaterEqual(time.monotonic() - started, 1.9)
        self.assert_log("SMTP session timed out")

    def test_a_talking_client_is_not_dropped(self):
        client = self.connect()
        for _ in range(5):
            time.sleep(0.5)
            self.assertEqual(client.cmd("NOOP"), OK)

    def test_a_command_line_must_be_whole_within_the_timeout(self):
        # A byte every 0.2 s keeps the line coming, but never ends it in time.
        client = self.connect()
        started = time.monotonic()
        try:
            for byte in b"VRFY " + b"t" * 50:
                client.send(bytes([byte]))
                time.sleep(0.2)
                if self.gw.count_log("SMTP session timed out"):
                    break
        except OSError:
            pass  # the server may have closed already
        self.assert_log("SMTP session timed out")
        self.assertLess(time.monotonic() - started, 55 * 0.2, "the trickle was never cut off")
        self.assertEqual(client.rest(), b"")

    def test_silent_client_during_data(self):
        client = self.connect()
        client.cmd("MAIL FROM:<slow@far.example>")
        client.cmd("RCPT TO:<sales@here.example>")
        self.assertEqual(client.cmd("DATA"), b"354 Ready to receive data\r\n")
        client.send(b"Subject: slow\r\n\r\n" + b"y" * 10000)
        self.assertEqual(client.rest(), LOCAL_ERROR)
        self.assert_log("SMTP session timed out")
        self.assertEqual(self.gw.mail_files(), [])
        self.assertEqual(self.counts(), (0, 0))


class DiskFull(unittest.TestCase):
    """The mailbox folder on a 64 KiB tmpfs: a larger message cannot be stored."""

    def setUp(self):
        self.mailbox = tempfile.mkdtemp(prefix="postbox-full-")
        self.addCleanup(shutil.rmtree, self.mailbox, True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", self.mailbox],
                                 capture_output=True, timeout=30)
        if mounted.returncode != 0:
            raise unittest.SkipTest("cannot mount a tmpfs: %s" % mounted.stderr.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", "-l", self.mailbox], timeout=30)
        storage = tempfile.mkdtemp(prefix="postbox-store-")
        self.addCleanup(shutil.rmtree, storage, True)
        # The working folder is the mailbox folder; the store lives elsewhere.
        self.gw = Gateway(folder=self.mailbox)
        self.gw.store = os.path.join(storage, "store.sqlite")
        self.addCleanup(self.gw.cleanup)
        self.gw.start()

    def test_disk_full_while_receiving(self):
        client = Smtp(self.gw.smtp_port)
        self.addCleanup(client.close)
        client.cmd("MAIL FROM:<huge@far.example>")
        self.assertEqual(client.cmd("DATA"), b"354 Ready to receive data\r\n")
        body = (b"z" * 1022 + b"\r\n") * 256 + b".\r\n"

        def push():
            try:
                client.send(body)
            except OSError:
                pass  # the server may stop reading once the disk is full

        sender = threading.Thread(target=push, daemon=True)
        sender.start()
        # The data are read to their end, then refused; the session goes on.
        self.assertEqual(client.reply(), LOCAL_ERROR)
        sender.join(TIMEOUT)
        self.assertEqual(client.cmd("NOOP"), OK)
        # One log line: the line break inside the error text is written out.
        self.assertTrue(self.gw.wait_for_log(
            "Mail refused: A error occured while writing to the mail file\\x0AThe disk is full", timeout=TIMEOUT),
            self.gw.lines)
        self.assertEqual(listed_entries(self.gw.path(DEFAULT_INDEX)), [])
        self.assertEqual(self.gw.mail_files(), [])

    def test_index_that_cannot_be_saved_refuses_the_message(self):
        filler = os.path.join(self.mailbox, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"f" * 4096) > 0:
                pass
        except OSError:
            pass  # full
        finally:
            os.close(fd)
        client = Smtp(self.gw.smtp_port)
        self.addCleanup(client.close)
        # An empty message needs no space; its index entry does.
        self.assertEqual(client.deliver([], b"", sender="<tight@far.example>"), LOCAL_ERROR)
        self.assertTrue(self.gw.wait_for_log("Mail refused: the index file could not be saved for postbox anyone"),
                        self.gw.lines)
        self.assertEqual(self.gw.mail_files(), [])
        self.assertEqual(client.cmd("NOOP"), OK)
        self.assertEqual(client.cmd("QUIT"), b"221 OK\r\n")
        os.remove(filler)
        # With room again, the save at shutdown must not bring the refused message back.
        self.assertEqual(self.gw.stop(), 0)
        self.assertEqual(read_index(self.gw.path(DEFAULT_INDEX)), [])
        self.assertEqual(self.gw.mail_files(), [])


if __name__ == "__main__":
    unittest.main()
