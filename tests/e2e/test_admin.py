"""The administration subcommands of postbox on a real store, the postboxes
they make as seen by a POP3 client, and the one-gateway-per-store rule."""

import os
import poplib
import smtplib
import sqlite3
import subprocess
import unittest
import warnings

import struct

from gateway import POSTBOX, Gateway, free_port, read_index


def pop3_login(gw, user, password):
    p = poplib.POP3("127.0.0.1", gw.pop3_port, timeout=10)
    try:
        p.user(user)
        p.pass_(password)
        return p.stat()
    finally:
        p.quit()


class AdminTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.gw = Gateway()

    def tearDown(self):
        self.gw.cleanup()

    def admin(self, *args, input=None, code=0):
        result = self.gw.admin(*args, input=input)
        self.assertEqual(result.returncode, code, (args, result.stderr))
        return result

    def listing(self):
        return self.admin("postboxes").stdout.decode().splitlines()

    def test_add_postbox_set_password_and_log_in(self):
        self.gw.make_store()
        self.assertEqual(self.listing(), ["anyone (default) 0"])
        self.admin("add-postbox", "Fred")
        self.admin("set-password", "fred", input=b"pw-of-fred\n")
        # No line at all on standard input is refused and keeps the password.
        result = self.admin("set-password", "fred", input=b"", code=1)
        self.assertEqual(len(result.stderr.splitlines()), 1)
        self.assertEqual(self.listing(), ["anyone (default) 0", "Fred 0"])

        self.gw.start()
        self.assertEqual(pop3_login(self.gw, "FRED", "pw-of-fred"), (0, 0))
        with self.assertRaises(poplib.error_proto) as refused:
            pop3_login(self.gw, "fred", "PW-OF-FRED")
        self.assertEqual(str(refused.exception), str(b"-ERR Invalid Password"))
        with smtplib.SMTP("127.0.0.1", self.gw.smtp_port, timeout=10) as s:
            s.sendmail("a@example.org", ["fred@example.org"], b"Subject: hi\r\n\r\nhello")
            s.sendmail("a@example.org", ["nobody@example.org"], b"Subject: hi\r\n\r\nto the default")
        self.assertEqual(self.gw.stop(), 0)
        self.assertEqual(self.listing(), ["anyone (default) 1", "Fred 1"])

        # An empty password line clears the password.
        self.admin("set-password", "fred", input=b"\n")
        self.gw.start()
        self.assertEqual(pop3_login(self.gw, "fred", "anything"), (1, len(b"Subject: hi\r\n\r\nhello") + 2))

    def test_add_postbox_refusals(self):
        self.admin("add-postbox", "fred")
        for name, message in (("FRED", "postbox: Post Box Already Exists"),
                              ("Anyone", "postbox: Post Box Already Exists"),
                              ("a/b", None), ("..", None), ("x" * 128, None)):
            with self.subTest(name=name):
                result = self.admin("add-postbox", name, code=1)
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1)
                if message:
                    self.assertEqual(lines[0], message)
        self.assertEqual(self.listing(), ["anyone (default) 0", "fred 0"])

    def test_remove_postbox(self):
        for name in ("fred", "wilma"):
            self.admin("add-postbox", name)
        result = self.admin("remove-postbox", "anyone", code=1)
        self.assertEqual(result.stderr, b"postbox: Cannot delete default postbox. Change default and retry.\n")

        self.gw.start()
        with smtplib.SMTP("127.0.0.1", self.gw.smtp_port, timeout=10) as s:
            s.sendmail("a@example.org", ["fred@example.org"], b"for fred")
        self.assertEqual(self.gw.stop(), 0)
        result = self.admin("remove-postbox", "fred", code=1)
        self.assertEqual(result.stderr, b"postbox: Postbox contains mail. Pickup mail and retry.\n")
        result = self.admin("remove-postbox", "barney", code=1)
        self.assertEqual(len(result.stderr.splitlines()), 1)

        self.admin("remove-postbox", "WILMA")
        self.assertEqual(self.listing(), ["anyone (default) 0", "fred 1"])

        # After a change of default the former default can go.
        self.admin("set-default", "fred")
        self.assertEqual(self.listing(), ["anyone 0", "fred (default) 1"])
        self.admin("remove-postbox", "anyone")
        self.assertEqual(self.listing(), ["fred (default) 1"])

    def test_mail_server_and_names(self):
        self.gw.make_store()
        self.admin("mail-server", "finger.example.net:7979", "office-account")
        self.assertEqual(self.admin("mail-server").stdout,
                         b"Mail Server: finger.example.net:7979\nHost Name: office-account\n")
        self.admin("mail-server", "other.example.net")
        self.assertEqual(self.admin("mail-server").stdout,
                         b"Mail Server: other.example.net\nHost Name: office-account\n")
        self.admin("add-postbox", "fred")
        self.admin("set-names", "fred", "--full-name", "Fred Stone", "--email", "fred@example.org")
        with sqlite3.connect(self.gw.store) as db:
            values = {name: bytes(data).rstrip(b"\0") for name, data in
                      db.execute("SELECT name, data FROM vals WHERE name IN ('Full Name', 'Email Address')"
                                 " AND key = (SELECT id FROM keys WHERE name = 'FRED')")}
        self.assertEqual(values, {"Full Name": b"Fred Stone", "Email Address": b"fred@example.org"})

    def test_values_too_long_to_read_back_are_refused(self):
        self.gw.make_store()
        before = self.admin("mail-server").stdout
        long_text = "x" * 4096  # one byte more than a value can hold
        for args, value in ((("set-names", "anyone", "--full-name", long_text, "--email", "a@x"), "Full Name"),
                            (("set-names", "anyone", "--full-name", "A", "--email", long_text), "Email Address"),
                            (("mail-server", long_text), "Mail Server"),
                            (("mail-server", "h.example.net", long_text), "Host Name")):
            with self.subTest(value=value):
                result = self.admin(*args, code=1)
                self.assertEqual(result.stderr.decode(), f'postbox: the "{value}" value is longer than 4095 bytes\n')
        self.assertEqual(self.admin("mail-server").stdout, before)
        self.admin("set-names", "anyone", "--full-name", "x" * 4095, "--email", "a@x")

    def test_nothing_touches_the_store_while_the_gateway_runs(self):
        self.admin("add-postbox", "fred")
        settings = self.admin("mail-server").stdout
        self.gw.start()
        # Without its control socket the running gateway cannot be reached
        # (test_admin_live has the subcommands through it): then every
        # subcommand is refused rather than work on the store itself.
        os.unlink(self.gw.store + ".control")
        busy = ("postbox: the gateway is running on %s; stop it first\n" % self.gw.store).encode()
        commands = [("postboxes",), ("add-postbox", "wilma"), ("remove-postbox", "fred"), ("set-default", "fred"),
                    ("set-password", "fred"), ("set-names", "fred", "--full-name", "F", "--email", "f@x"),
                    ("mail-server",), ("mail-server", "h.example.net", "acct")]
        for args in commands:
            with self.subTest(args=args):
                result = self.gw.admin(*args, input=b"new-password\n")
                self.assertEqual((result.returncode, result.stderr, result.stdout), (1, busy, b""))

        second = subprocess.run([POSTBOX, "--headless", "--store", self.gw.store, "--listen", "127.0.0.1",
                                 "--smtp-port", str(free_port()), "--pop3-port", str(free_port()), "--imap-port", "0"],
                                cwd=self.gw.folder, capture_output=True, timeout=30)
        self.assertEqual((second.returncode, second.stderr), (1, busy))

        self.assertEqual(self.gw.stop(), 0)
        self.assertEqual(self.listing(), ["anyone (default) 0", "fred 0"])
        self.assertEqual(self.admin("mail-server").stdout, settings)
        self.admin("add-postbox", "wilma")
        self.gw.start()
        self.assertEqual(pop3_login(self.gw, "wilma", ""), (0, 0))

    def test_a_store_that_does_not_exist_is_refused(self):
        # A mistyped --store must not pass for a new, empty store.
        missing = ("postbox: no store at %s; start the gateway once or run setup\n" % self.gw.store).encode()
        for args in [("postboxes",), ("add-postbox", "fred"), ("set-password", "anyone"), ("set-default", "anyone"),
                     ("mail-server",), ("mail-server", "h.example.net")]:
            with self.subTest(args=args):
                result = subprocess.run([POSTBOX, *args, "--store", self.gw.store], cwd=self.gw.folder,
                                        input=b"pw\n", capture_output=True, timeout=30)
                self.assertEqual((result.returncode, result.stderr, result.stdout), (1, missing, b""))
                self.assertFalse(os.path.exists(self.gw.store))
        result = subprocess.run([POSTBOX, "add-postbox", "fred", "--create", "--store", self.gw.store],
                                cwd=self.gw.folder, capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.listing(), ["anyone (default) 0", "fred 0"])

    def test_other_names_of_a_running_gateways_store_are_refused(self):
        self.gw.make_store()
        self.gw.start()
        symlink = os.path.join(self.gw.folder, "via-symlink.sqlite")
        hardlink = os.path.join(self.gw.folder, "via-hardlink.sqlite")
        os.symlink(self.gw.store, symlink)
        os.link(self.gw.store, hardlink)
        respelled = os.path.join(self.gw.folder, ".", "store.sqlite")
        for name in (symlink, hardlink, respelled):
            with self.subTest(name=name):
                busy = ("postbox: the gateway is running on %s; stop it first\n" % name).encode()
                result = subprocess.run([POSTBOX, "postboxes", "--store", name], cwd=self.gw.folder,
                                        capture_output=True, timeout=30)
                if name == hardlink:
                    # Under a hard link the control socket beside the store is not found.
                    self.assertEqual((result.returncode, result.stderr), (1, busy))
                else:
                    # A symbolic link and another spelling reach the running gateway itself.
                    self.assertEqual((result.returncode, result.stdout), (0, b"anyone (default) 0\n"))
                second = subprocess.run([POSTBOX, "--headless", "--store", name, "--listen", "127.0.0.1",
                                         "--smtp-port", str(free_port()), "--pop3-port", str(free_port()), "--imap-port", "0"],
                                        cwd=self.gw.folder, capture_output=True, timeout=30)
                self.assertEqual((second.returncode, second.stderr), (1, busy))
        self.assertEqual(self.gw.stop(), 0)
        self.assertEqual(self.listing(), ["anyone (default) 0"])

    def index_of(self, *entries):
        """An index file's bytes: records of (sender, mail file), then the end marker."""
        data = b""
        for sender, mail in entries:
            data += struct.pack("<i", 0) + bytes([len(sender)]) + sender + bytes([len(mail)]) + mail
            data += struct.pack("<i", 1700000000)
        return data + struct.pack("<i", -1)

    def test_an_existing_index_is_taken_over_and_an_unreadable_one_set_aside(self):
        # After a reinstall the postboxes are gone and their index files stay.
        self.gw.make_store()
        folder = self.gw.folder
        mails = []
        for n, body in ((1, b"first kept message"), (2, b"second kept message")):
            mails.append(os.path.join(folder, f"{n:08X}.pof").encode())
            with open(mails[-1], "wb") as f:
                f.write(b"Subject: kept\r\n\r\n" + body + b"\r\n")
        index = self.index_of((b"a@example.org", mails[0]), (b"b@example.org", mails[1]))
        fred_box = os.path.join(folder, "fred.box")
        with open(fred_box, "wb") as f:
            f.write(index)
        result = self.admin("add-postbox", "fred")
        self.assertEqual(result.stdout.decode(),
                         f"The postbox took over the existing index file {fred_box} with its 2 messages.\n")
        self.assertEqual(sorted(e[2] for e in read_index(fred_box)), sorted(mails))
        self.assertEqual(self.listing(), ["anyone (default) 0", "fred 2"])

        wilma_box = os.path.join(folder, "wilma.box")
        with open(wilma_box, "wb") as f:
            f.write(index[:-3])  # cut before its end marker
        result = self.admin("add-postbox", "wilma")
        self.assertEqual(result.stdout.decode(),
                         f"The existing index file {wilma_box} could not be read; it was renamed to "
                         f"{wilma_box}.unreadable-1 and the postbox starts empty.\n")
        with open(wilma_box + ".unreadable-1", "rb") as f:
            self.assertEqual(f.read(), index[:-3])
        self.assertEqual(self.listing(), ["anyone (default) 0", "fred 2", "wilma 0"])

        self.gw.start()
        p = poplib.POP3("127.0.0.1", self.gw.pop3_port, timeout=10)
        try:
            p.user("fred")
            p.pass_("")
            self.assertEqual(p.stat()[0], 2)
            bodies = sorted(b"\r\n".join(p.retr(n)[1]) for n in (1, 2))
            self.assertIn(b"first kept message", bodies[0])
        finally:
            p.quit()

    def test_adding_a_postbox_never_writes_through_a_link(self):
        # evil.box links to a file the gateway's user may write: the probe
        # follows no link, so the target keeps its bytes and the link is set aside.
        self.gw.make_store()
        target = os.path.join(self.gw.folder, "precious")
        with open(target, "wb") as f:
            f.write(b"must stay")
        link = os.path.join(self.gw.folder, "evil.box")
        os.symlink(target, link)
        result = self.admin("add-postbox", "evil")
        self.assertIn(b"renamed to " + link.encode() + b".unreadable-1", result.stdout)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"must stay")
        self.assertEqual(os.readlink(link + ".unreadable-1"), target)
        self.assertFalse(os.path.islink(link))  # the new postbox's own, empty index
        self.assertEqual(read_index(link), [])
        self.assertEqual(self.listing(), ["anyone (default) 0", "evil 0"])

    def test_bad_command_lines(self):
        for args in (["--bogus"], ["add-postbox"], ["add-postbox", "a", "b"], ["frobnicate"],
                     ["--pop3-port", "70000"], ["--smtp-port", "x"], ["--pop3-port"], ["--pop3-timeout", "0"],
                     ["--finger-timeout", "soon"], ["set-names", "fred"], ["postboxes", "--email", "x"],
                     ["mail-server", "a", "b", "c"], ["postboxes", "--create"], ["--create"],
                     ["--max-sessions", "0"], ["--max-message-size", "-1"], ["--smtp-min-data-rate", "fast"]):
            with self.subTest(args=args):
                result = subprocess.run([POSTBOX, *args, "--store", self.gw.store], cwd=self.gw.folder,
                                        capture_output=True, timeout=30)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("postbox: "), lines)


if __name__ == "__main__":
    unittest.main()
