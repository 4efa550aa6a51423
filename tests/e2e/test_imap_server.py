"""The IMAP server against imaplib: logins as POP3 allows them, the folders
every postbox has, flags, keywords and UIDs kept across restarts, and
sessions of one postbox seeing each other's changes."""

import base64
import fcntl
import imaplib
import os
import socket
import struct
import termios
import time
import unittest
import warnings

from gateway import Gateway, wait_until
from imap_util import TIMEOUT, deliver, flags_of, imap, status, uids
from test_pop3_login import non_loopback_address

DELAY = 2.0  # seconds a refused login waits for its answer


def setUpModule():
    warnings.simplefilter("ignore", ResourceWarning)


class LoginTest(unittest.TestCase):
    def setUp(self):
        self.g = Gateway()
        self.addCleanup(self.g.cleanup)
        self.g.make_store()
        self.assertEqual(self.g.admin("add-postbox", "bob").returncode, 0)
        self.assertEqual(self.g.admin("set-password", "bob", input=b"secret\n").returncode, 0)
        self.g.start()

    def refused_after_delay(self, attempt):
        client = imap(self.g, user=None)
        self.addCleanup(client.shutdown)
        started = time.monotonic()
        with self.assertRaises(imaplib.IMAP4.error) as refused:
            attempt(client)
        return str(refused.exception), time.monotonic() - started

    def test_a_wrong_password_and_an_unknown_name_fail_alike_after_the_delay(self):
        cases = {
            "wrong password": lambda c: c.login("bob", "guess"),
            "unknown name": lambda c: c.login("nobody", "guess"),
            "plain, wrong password": lambda c: c._simple_command(
                "AUTHENTICATE", "PLAIN", base64.b64encode(b"\0bob\0guess").decode()),
            "plain, another's identity": lambda c: c._simple_command(
                "AUTHENTICATE", "PLAIN", base64.b64encode(b"anyone\0bob\0secret").decode()),
        }
        answers = set()
        for name, attempt in cases.items():
            with self.subTest(name):
                if name.startswith("plain"):
                    client = imap(self.g, user=None)
                    self.addCleanup(client.shutdown)
                    started = time.monotonic()
                    typ, data = attempt(client)
                    elapsed = time.monotonic() - started
                    self.assertEqual(typ, "NO")
                    text = data[0].decode()
                else:
                    text, elapsed = self.refused_after_delay(attempt)
                self.assertGreaterEqual(elapsed, DELAY - 0.1)
                answers.add(text.replace("b'", "").replace("'", ""))
        self.assertEqual(len(answers), 1, answers)
        self.assertTrue(self.g.wait_for_log("IMAP login failed for nobody from 127.0.0.1"))

    def test_login_and_sasl_plain_with_an_initial_response(self):
        client = imap(self.g, "bob", "secret")
        self.assertIn(b"UIDPLUS", client.capability()[1][0].split())
        client.logout()
        client = imap(self.g, user=None)
        typ, _ = client._simple_command("AUTHENTICATE", "PLAIN", base64.b64encode(b"\0bob\0secret").decode())
        self.assertEqual(typ, "OK")
        client.state = "AUTH"
        self.assertEqual(client.select("INBOX")[0], "OK")
        client.logout()
        # Without an initial response the client is asked for it.
        client = imap(self.g, user=None)
        typ, _ = client.authenticate("PLAIN", lambda _: b"\0bob\0secret")
        self.assertEqual(typ, "OK")
        client.logout()
        # A postbox without a password opens to this machine.
        imap(self.g, "anyone", "whatever").logout()


class RemoteLoginTest(unittest.TestCase):
    def setUp(self):
        self.address = non_loopback_address()
        if self.address is None:
            self.skipTest("this machine has no address outside 127.0.0.0/8")

    def connect(self, g):
        client = imaplib.IMAP4(self.address, g.imap_port, timeout=TIMEOUT)
        self.addCleanup(client.shutdown)
        return client

    def test_no_password_opens_only_here_and_require_tls_disables_clear_text_logins(self):
        g = Gateway(listen="0.0.0.0")
        self.addCleanup(g.cleanup)
        g.start()
        client = self.connect(g)
        with self.assertRaises(imaplib.IMAP4.error):
            client.login("anyone", "")
        self.assertTrue(g.wait_for_log("IMAP login refused: postbox anyone has no password"))
        g.stop()

        g.extra_args = ["--require-tls"]
        g.start()
        self.assertEqual(g.admin("set-password", "anyone", input=b"secret\n").returncode, 0)
        client = self.connect(g)
        self.assertIn("LOGINDISABLED", client.capabilities)
        self.assertIn("STARTTLS", client.capabilities)
        with self.assertRaises(imaplib.IMAP4.error) as refused:
            client.login("anyone", "secret")
        self.assertIn("PRIVACYREQUIRED", str(refused.exception))
        import ssl
        context = ssl.create_default_context(cafile=g.path("tls-certificate.pem"))
        context.check_hostname = False
        client = self.connect(g)
        client.starttls(ssl_context=context)
        self.assertNotIn("LOGINDISABLED", client.capabilities)
        self.assertEqual(client.login("anyone", "secret")[0], "OK")


class FolderTest(unittest.TestCase):
    def setUp(self):
        self.g = Gateway()
        self.addCleanup(self.g.cleanup)
        self.g.start()

    def folders(self, client, command="LIST", options=""):
        typ, data = getattr(client, command.lower())() if not options else client._simple_command(
            "LIST", *options.split())
        if options:
            typ, data = client._untagged_response(typ, data, "LIST")
        self.assertEqual(typ, "OK")
        return sorted(line.decode() for line in data if line)

    def test_every_postbox_has_the_special_folders_subscribed_and_made_ones_last(self):
        client = imap(self.g)
        expected = ['(\\HasNoChildren \\Archive) "/" "Archive"', '(\\HasNoChildren \\Drafts) "/" "Drafts"',
                    '(\\HasNoChildren \\Junk) "/" "Junk"', '(\\HasNoChildren \\Sent) "/" "Sent"',
                    '(\\HasNoChildren \\Trash) "/" "Trash"', '(\\HasNoChildren) "/" "INBOX"']
        self.assertEqual(self.folders(client), sorted(expected))
        self.assertEqual(len(self.folders(client, "LSUB")), 6)
        special = self.folders(client, options='(SPECIAL-USE) "" *')
        self.assertEqual(len(special), 5)
        for typ, _ in (client.create("Work/2024"), client.create("Old"), client.rename("Old", "Work/Old"),
                       client.subscribe("Work/Old")):
            self.assertEqual(typ, "OK")
        self.assertEqual(client.create("Work/2024")[0], "NO")
        self.assertEqual(client.delete("INBOX")[0], "NO")
        self.assertEqual(client.select("Nothing")[0], "NO")
        typ, data = client.list('""', "Work/%")
        self.assertEqual(sorted(data), [b'(\\HasNoChildren) "/" "Work/2024"', b'(\\HasNoChildren) "/" "Work/Old"'])
        client.logout()
        self.g.stop()
        self.g.start()
        client = imap(self.g)
        names = [line.rsplit(" ", 1)[1] for line in self.folders(client)]
        self.assertIn('"Work/Old"', names)
        self.assertIn('"Work"', names)
        self.assertEqual(client.delete("Work/2024")[0], "OK")
        self.assertNotIn('"Work/2024"', [line.rsplit(" ", 1)[1] for line in self.folders(client)])
        self.assertIn('"Work/Old"', [line.rsplit(" ", 1)[1] for line in self.folders(client, "LSUB")])
        # A level whose folder is deleted stays as a name that holds others.
        self.assertEqual(client.delete("Work")[0], "OK")
        self.assertIn('(\\Noselect \\HasChildren) "/" "Work"', self.folders(client))
        self.assertEqual(client.select("Work")[0], "NO")
        client.logout()

    def test_a_postbox_that_goes_takes_its_folders_along(self):
        self.assertEqual(self.g.admin("add-postbox", "carol").returncode, 0)
        client = imap(self.g, "carol")
        client.append("Drafts", None, None, b"Subject: draft\r\n\r\ntext\r\n")
        client.logout()
        [state] = [name for name in os.listdir(self.g.folder) if name.endswith(".imap")
                   and name.upper().startswith("CAROL")]
        self.assertEqual(self.g.admin("remove-postbox", "carol").returncode, 0)
        self.assertTrue(wait_until(lambda: not os.path.exists(self.g.path(state)), timeout=10))


class FlagsAndUidsTest(unittest.TestCase):
    def setUp(self):
        self.g = Gateway()
        self.addCleanup(self.g.cleanup)
        self.g.start()

    def test_flags_keywords_and_uids_outlive_a_restart_and_no_uid_comes_back(self):
        for n in range(3):
            deliver(self.g, subject=f"m{n}")
        client = imap(self.g)
        client.select("INBOX")
        self.assertEqual(uids(client), [1, 2, 3])
        validity = status(client, "INBOX")["UIDVALIDITY"]
        client.uid("STORE", "1", "+FLAGS", "(\\Flagged $Forwarded $Junk)")
        client.uid("STORE", "2", "+FLAGS", "(\\Seen \\Deleted)")
        client.uid("STORE", "3", "+FLAGS", "(\\Deleted)")
        self.assertEqual(client.uid("EXPUNGE", "3")[0], "OK")
        client.append("Archive", "(\\Seen $MDNSent)", None, b"Subject: kept\r\n\r\ntext\r\n")
        client.logout()
        self.g.stop()
        self.g.start()
        deliver(self.g, subject="after")
        client = imap(self.g)
        client.select("INBOX")
        self.assertEqual(status(client, "INBOX")["UIDVALIDITY"], validity)
        self.assertEqual(uids(client), [1, 2, 4])
        self.assertEqual(flags_of(client, 1), ["$Forwarded", "$Junk", "\\Flagged"])
        self.assertEqual(flags_of(client, 2), ["\\Deleted", "\\Seen"])
        self.assertEqual(flags_of(client, 4), ["\\Recent"])
        client.select("Archive")
        self.assertEqual(flags_of(client, 1), ["$MDNSent", "\\Recent", "\\Seen"])
        # A folder made again is another folder.
        old = status(client, "Archive")["UIDVALIDITY"]
        client.select("INBOX")
        client.delete("Archive")
        client.create("Archive")
        self.assertNotEqual(status(client, "Archive")["UIDVALIDITY"], old)
        client.logout()

    def test_a_phone_resynchronises_with_condstore_and_qresync(self):
        for n in range(4):
            deliver(self.g, subject=f"m{n}")
        client = imap(self.g)
        self.assertEqual(client._simple_command("ENABLE", "QRESYNC")[0], "OK")
        client.select("INBOX")
        validity = int(client.response("UIDVALIDITY")[1][0])
        modseq = int(client.response("HIGHESTMODSEQ")[1][0])
        # Meanwhile another device reads one message and deletes another.
        other = imap(self.g)
        other.select("INBOX")
        other.uid("STORE", "2", "+FLAGS", "(\\Seen)")
        other.uid("STORE", "3", "+FLAGS", "(\\Deleted)")
        other.expunge()
        other.logout()
        client.unselect()
        typ, _ = client._simple_command("SELECT", "INBOX", f"(QRESYNC ({validity} {modseq}))")
        self.assertEqual(typ, "OK")
        client.state = "SELECTED"
        self.assertEqual(client.response("VANISHED")[1], [b"(EARLIER) 3"])
        fetched = client.response("FETCH")[1]
        self.assertEqual(len(fetched), 1)
        self.assertRegex(fetched[0], rb"^2 \(UID 2 FLAGS \(\\Seen\) MODSEQ \(\d+\)\)$")
        now = int(client.response("HIGHESTMODSEQ")[1][0])
        self.assertGreater(now, modseq)
        # A store made conditional on an older state is refused for what changed since.
        typ, data = client._simple_command("UID", "STORE", "1,2", f"(UNCHANGEDSINCE {modseq})", "+FLAGS",
                                           "(\\Flagged)")
        self.assertEqual(typ, "OK")
        self.assertIn(b"[MODIFIED 2]", data[-1])
        self.assertEqual(client.response("FETCH")[1], [b"1 (FLAGS (\\Flagged) UID 1 MODSEQ (%d))" % (now + 1)])
        typ, data = client.uid("FETCH", "1:*", f"(FLAGS) (CHANGEDSINCE {modseq} VANISHED)")
        self.assertEqual(client.response("VANISHED")[1], [b"(EARLIER) 3"])
        self.assertEqual(sorted(int(d.split(b"UID ")[1].split()[0]) for d in data if d), [1, 2])
        client.logout()

    def test_two_sessions_see_each_others_flags_expunges_and_mail(self):
        deliver(self.g, subject="one")
        deliver(self.g, subject="two")
        desk, phone = imap(self.g), imap(self.g)
        desk.select("INBOX")
        phone.select("INBOX")
        desk.uid("STORE", "1", "+FLAGS", "(\\Seen)")
        phone.noop()
        self.assertEqual(phone.response("FETCH")[1], [b"1 (UID 1 FLAGS (\\Seen))"])
        phone.uid("STORE", "2", "+FLAGS", "(\\Deleted)")
        phone.expunge()
        deliver(self.g, subject="three")
        # The expunge is told at the next command that may tell it, the new message too.
        typ, data = desk.noop()
        self.assertEqual(desk.response("EXPUNGE")[1], [b"2"])
        self.assertEqual(uids(desk), [1, 3])
        # Not during a FETCH: sequence numbers stay as the client knows them.
        phone.noop()
        phone.uid("STORE", "3", "+FLAGS", "(\\Deleted)")
        phone.expunge()
        typ, data = desk.fetch("1:2", "(UID)")
        self.assertEqual(desk.response("EXPUNGE")[1], [None])
        self.assertEqual(len([d for d in data if d]), 2)
        desk.noop()
        self.assertEqual(desk.response("EXPUNGE")[1], [b"2"])
        # A message's text asked for after another session expunged it, before
        # this one was told: NO saying so, and the expunge at the next NOOP.
        deliver(self.g, subject="four")
        desk.noop()
        phone.noop()
        phone.uid("STORE", "4", "+FLAGS", "(\\Deleted)")
        phone.expunge()
        typ, data = desk.fetch("2", "(BODY.PEEK[])")
        self.assertEqual((typ, data[0].split(b"]")[0]), ("NO", b"[EXPUNGEISSUED"), data)
        desk.noop()
        self.assertEqual(desk.response("EXPUNGE")[1], [b"2"])
        desk.logout()
        phone.logout()


if __name__ == "__main__":
    unittest.main()


class SlowReaderTest(unittest.TestCase):
    def test_a_reader_slower_than_the_pop3_timeout_gets_its_whole_message(self):
        # The POP3 timeout is no limit for IMAP: a reader that takes none of a
        # large FETCH for longer than it still gets every byte.
        g = Gateway(extra_args=["--pop3-timeout", "1"])
        self.addCleanup(g.cleanup)
        g.start()
        body = b"".join(b"line %07d of a long message\r\n" % n for n in range(300000))  # about 9 MB
        deliver(g, subject="large", body=body.decode())
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(TIMEOUT)
        sock.connect(("127.0.0.1", g.imap_port))
        self.addCleanup(sock.close)
        reader = sock.makefile("rb")
        reader.readline()
        sock.sendall(b'a0 LOGIN anyone ""\r\na1 SELECT INBOX\r\na2 UID FETCH 1 (BODY.PEEK[TEXT])\r\n')
        # The reply has begun; then the reader takes nothing for three times the
        # POP3 timeout (the stall is what is tested: no condition can end it sooner).
        self.assertTrue(wait_until(lambda: unread(sock) > 0, timeout=TIMEOUT))
        time.sleep(3)
        while not reader.readline().startswith(b"a1 OK"):
            pass
        line = reader.readline()
        self.assertTrue(line.endswith(b"{%d}\r\n" % len(body)), line)
        self.assertEqual(reader.read(len(body)), body)
        self.assertEqual(reader.readline(), b")\r\n")
        self.assertTrue(reader.readline().startswith(b"a2 OK"))


def unread(sock):
    """The bytes waiting in the socket's receive queue."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
