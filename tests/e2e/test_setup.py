"""setup from a real installation medium: unattended installs into a home
folder of their own, then the installed gateway started the way its launcher
starts it, a message delivered by SMTP to the new postbox and collected with
its password by POP3."""

import imaplib
import os
import poplib
import shutil
import signal
import smtplib
import socket
import sqlite3
import subprocess
import tempfile
import unittest
import warnings

from gateway import POSTBOX, free_port, wait_for_port

BIN = os.path.dirname(os.path.abspath(POSTBOX))
SETUP = os.environ.get("SETUP_BIN", os.path.join(BIN, "setup"))
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
GROUP = "Wendmoor Postbox"

CREATE_FAILURE = ("Error Creating File\nSetup could not create a file on your computer.\n"
                  "The file may be in use by anothe program.\n Close down all programs and try again")
NO_REGISTRY = "Could not create required registry entries\n Close down all programs and try again"
COMPLETE = "Setup is now complete\n"


def make_medium(folder):
    """Writes an installation medium with tools/make-medium.sh from the built programs."""
    subprocess.run(["bash", os.path.join(ROOT, "tools", "make-medium.sh"), folder, BIN], check=True,
                   capture_output=True, timeout=600)
    return folder


def desktop_entry(path):
    """The [Desktop Entry] keys of a launcher, their string escapes undone."""
    entry = {}
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines()[1:]:
            key, _, value = line.partition("=")
            entry[key] = unescape_string(value)
    return entry


def unescape_string(value):
    escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    out, i = [], 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            out.append(escapes.get(value[i + 1], value[i + 1]))
            i += 2
        else:
            out.append(value[i])
            i += 1
    return "".join(out)


def exec_arguments(value):
    """An Exec value's arguments: quoted ones may escape '"', '`', '$' and '\\' with a backslash."""
    args, current, quoted, i, started = [], [], False, 0, False
    while i < len(value):
        c = value[i]
        if quoted and c == "\\" and i + 1 < len(value):
            current.append(value[i + 1])
            i += 1
        elif c == '"':
            quoted, started = not quoted, True
        elif c == " " and not quoted:
            if started or current:
                args.append("".join(current))
            current, started = [], False
        else:
            current.append(c)
        i += 1
    if started or current:
        args.append("".join(current))
    return args


class Home:
    """A home folder with its XDG folders, private to one installation."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="postbox-setup-home-")
        self.config = os.path.join(self.folder, ".config")
        self.data = os.path.join(self.folder, ".local", "share")
        self.runtime = os.path.join(self.folder, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        self.env = {k: v for k, v in os.environ.items() if k != "POSTBOX_STORE"}
        self.env.update(HOME=self.folder, XDG_CONFIG_HOME=self.config, XDG_DATA_HOME=self.data,
                        XDG_RUNTIME_DIR=self.runtime)
        self.group = os.path.join(self.data, "applications", GROUP)
        self.store = os.path.join(self.config, "wendmoor-postbox", "store.sqlite")

    def launcher(self, name):
        return os.path.join(self.group, name)

    def setup(self, medium, answers):
        """Runs setup --unattended from the medium; returns (exit status, standard error)."""
        path = os.path.join(self.folder, "answers")
        with open(path, "w", encoding="utf-8") as f:
            f.writelines(f"{name}={value}\n" for name, value in answers.items())
        done = subprocess.run([SETUP, "--unattended", path], cwd=medium, env=self.env, capture_output=True,
                              timeout=300)
        return done.returncode, done.stderr.decode("utf-8", "replace")

    def cleanup(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class LaunchedGateway:
    """The installed postbox started as its launcher says (its Exec in its Path),
    headless on free ports of 127.0.0.1."""

    def __init__(self, home, extra=("--imap-port", "0"), also_listening=()):
        entry = desktop_entry(home.launcher("Wendmoor Postbox.desktop"))
        self.folder = entry["Path"]
        self.smtp_port, self.pop3_port = free_port(), free_port()
        args = exec_arguments(entry["Exec"]) + ["--headless", "--listen", "127.0.0.1",
                                                "--smtp-port", str(self.smtp_port),
                                                "--pop3-port", str(self.pop3_port), *extra]
        self.process = subprocess.Popen(args, cwd=self.folder, env=home.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        ports = (self.smtp_port, self.pop3_port, *also_listening)
        if not all(wait_for_port(port, timeout=30) for port in ports):
            self.stop()
            raise AssertionError("the installed gateway did not start: " + self.process.stderr.read().decode())

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=60)
        self.process.stderr.close()
        return code


def deliver_and_collect(test, gateway, user, password, body, count=1):
    """Sends one message to user@office.example and retrieves it as user: the
    postbox then holds count messages, the newest first."""
    with smtplib.SMTP("127.0.0.1", gateway.smtp_port, timeout=30) as s:
        s.sendmail("provider@example.net", [user.lower() + "@office.example"],
                   b"Subject: first\r\n\r\n" + body + b"\r\n")
    pop = poplib.POP3("127.0.0.1", gateway.pop3_port, timeout=30)
    try:
        pop.user(user)
        pop.pass_(password)
        test.assertEqual(pop.stat()[0], count)
        test.assertIn(body, b"\r\n".join(pop.retr(1)[1]))
    finally:
        pop.quit()


def check_launchers(test, home):
    launchers = [home.launcher("Wendmoor Postbox.desktop"), home.launcher("Readme.desktop")]
    done = subprocess.run(["desktop-file-validate", *launchers], capture_output=True, timeout=60)
    test.assertEqual(done.returncode, 0, done.stdout + done.stderr)


class MediumCase(unittest.TestCase):
    """One medium for the class, a fresh home folder for each test."""

    @classmethod
    def setUpClass(cls):
        cls.media = tempfile.mkdtemp(prefix="postbox-medium-")
        cls.medium = make_medium(os.path.join(cls.media, "medium"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.home = Home()
        self.addCleanup(self.home.cleanup)


class SetupTest(MediumCase):
    def setUp(self):
        super().setUp()
        self.install_folder = os.path.join(self.home.folder, "Wendmoor", "Post box")
        self.answers = {"mailServer": "mail.provider.example", "accountName": "bloggs", "postboxName": "Fred",
                        "password": "pass word", "installFolder": self.install_folder}

    def test_medium_holds_compressed_files_and_a_crlf_list(self):
        with open(os.path.join(self.medium, "image.lst"), "rb") as f:
            listing = f.read()
        self.assertTrue(listing.endswith(b"\r\n"))
        self.assertNotIn(b"\n", listing.replace(b"\r\n", b""))
        self.assertIn(b"1 postbox_ postbox \\\r\n", listing)
        for stored in ("postbox_", "Readme.html_"):
            with open(os.path.join(self.medium, stored), "rb") as f:
                self.assertEqual(f.read(4), b"SZDD", stored)
        self.assertTrue(os.access(os.path.join(self.medium, "setup"), os.X_OK))

    def test_unattended_install_gives_a_working_gateway(self):
        code, errors = self.home.setup(self.medium, self.answers)
        self.assertEqual(code, 0, errors)
        self.assertTrue(errors.startswith(COMPLETE), errors)
        with open(POSTBOX, "rb") as built, open(os.path.join(self.install_folder, "postbox"), "rb") as installed:
            self.assertEqual(built.read(), installed.read())
        self.assertTrue(os.access(os.path.join(self.install_folder, "postbox"), os.X_OK))
        with open(os.path.join(ROOT, "setup", "medium", "Readme.html"), "rb") as original, \
                open(os.path.join(self.install_folder, "Readme.html"), "rb") as installed:
            readme = installed.read()
            self.assertEqual(original.read(), readme)
        # It tells how to use STLS and set a password, and promises neither
        # plain POP3 only nor any password for a postbox without one.
        for told in (b"STARTTLS", b"tls-fingerprint", b"set-password", b"this computer only"):
            self.assertIn(told, readme)
        for wrong in (b"without SSL/TLS", b"password is accepted for a postbox without one"):
            self.assertNotIn(wrong, readme)
        check_launchers(self, self.home)
        self.assertEqual(desktop_entry(self.home.launcher("Readme.desktop"))["Exec"],
                         'xdg-open "' + os.path.join(self.install_folder, "Readme.html") + '"')
        self.assertTrue(os.path.isfile(desktop_entry(self.home.launcher("Wendmoor Postbox.desktop"))["Icon"]))

        gateway = LaunchedGateway(self.home)
        try:
            self.assertEqual(gateway.folder, self.install_folder)
            deliver_and_collect(self, gateway, "Fred", "pass word", b"hello from the provider")
            # The mail is kept in the install folder, the launcher's working folder.
            self.assertTrue(any(n.endswith(".pof") for n in os.listdir(self.install_folder)))
            with self.assertRaises(poplib.error_proto):
                pop = poplib.POP3("127.0.0.1", gateway.pop3_port, timeout=30)
                try:
                    pop.user("fred")
                    pop.pass_("wrong")
                finally:
                    pop.quit()
            # A second installation while the gateway runs on the store stops
            # before it copies anything: the program and launcher stay.
            with open(self.home.launcher("Wendmoor Postbox.desktop"), "rb") as f:
                launcher = f.read()
            code, errors = self.home.setup(self.medium, dict(self.answers, installFolder=self.install_folder + "2"))
            self.assertEqual(code, 1)
            # The second line names the store and the cure.
            self.assertEqual(errors, NO_REGISTRY + "\nA running Wendmoor Postbox uses the configuration store "
                             + self.home.store + ". Shut it down (Shutdown in its menu) and try again.\n")
            self.assertFalse(os.path.exists(self.install_folder + "2"))
            with open(self.home.launcher("Wendmoor Postbox.desktop"), "rb") as f:
                self.assertEqual(f.read(), launcher)
            deliver_and_collect(self, gateway, "Fred", "pass word", b"still running", count=2)
        finally:
            self.assertEqual(gateway.stop(), 0)
        self.assertTrue(os.path.exists(os.path.join(self.install_folder, "Fred.box")))

        shown = subprocess.run([POSTBOX, "mail-server"], env=self.home.env, capture_output=True, timeout=60)
        self.assertIn(b"mail.provider.example", shown.stdout)
        self.assertIn(b"bloggs", shown.stdout)

    def test_refused_answers_install_nothing(self):
        empty_medium = os.path.join(self.home.folder, "not a medium")
        os.makedirs(empty_medium)
        rows = [
            ({"mailServer": ""}, self.medium, "Please enter a mail server address\n"),
            ({"mailServer": "", "accountName": ""}, self.medium, "Please enter a mail server address\n"),
            ({"accountName": ""}, self.medium, "Please enter an account name at the mail server\n"),
            ({"postboxName": ""}, self.medium, "Please enter a name for the default postbox\n"),
            ({"postboxName": "fred/smith"}, self.medium,
             "Post Box Name Not Allowed\nA postbox name has 1 to 127 characters, none of them '/', '\\' or a "
             "control character, and is not '.' or '..'\n"),
            ({"installFolder": "relative/folder"}, self.medium, "Please enter a valid folder address\n"),
            ({"installFolder": "/proc/wendmoor-postbox"}, self.medium,
             "Please enter a valid folder address\nSetup cannot install into /proc/wendmoor-postbox (/proc: "),
            ({"groupName": "missing/group"}, self.medium, "Invalid Program Group.\n"),
            ({"groupName": ".."}, self.medium, "Invalid Program Group.\n"),
            ({"mailserver": "x"}, self.medium, "setup: "),
            ({}, empty_medium, "Cannot Find License Agreement - Quitting Setup\n"),
        ]
        for change, medium, message in rows:
            with self.subTest(change=change, medium=medium):
                code, errors = self.home.setup(medium, dict(self.answers, **change))
                self.assertEqual(code, 1)
                self.assertTrue(errors.startswith(message), errors)
                self.assertFalse(os.path.exists(self.install_folder))
                self.assertFalse(os.path.exists(self.home.store))
                self.assertFalse(os.path.exists(self.home.group))

    def test_installing_into_the_medium_leaves_it_whole(self):
        medium = os.path.join(self.home.folder, "medium copy")
        shutil.copytree(self.medium, medium, symlinks=True)

        def contents():
            found = {}
            for name in sorted(os.listdir(medium)):
                with open(os.path.join(medium, name), "rb") as f:
                    found[name] = f.read()
            return found

        before = contents()
        code, errors = self.home.setup(medium, dict(self.answers, installFolder=medium))
        self.assertEqual((code, errors), (1, CREATE_FAILURE + "\nThe install folder holds the installation disks' "
                                             "own files. Choose another install folder.\n"))
        self.assertEqual(contents(), before)
        self.assertFalse(os.path.exists(self.home.store))
        self.assertFalse(os.path.exists(self.home.group))

    def test_empty_password_and_a_sub_folder_of_programs(self):
        os.makedirs(os.path.join(self.home.data, "applications", "Office", "Mail"))
        answers = dict(self.answers, password="", groupName="", programsSubFolder="Office/Mail")
        code, errors = self.home.setup(self.medium, answers)
        self.assertEqual(code, 0, errors)
        # With no group name the launchers go straight into the chosen folder.
        self.home.group = os.path.join(self.home.data, "applications", "Office", "Mail")
        check_launchers(self, self.home)
        gateway = LaunchedGateway(self.home)
        try:
            deliver_and_collect(self, gateway, "FRED", "any password at all", b"no password set")
        finally:
            self.assertEqual(gateway.stop(), 0)

    def test_unattended_imap_ports_and_provider_mailboxes_reach_the_gateway(self):
        imap_port, option_port = free_port(), free_port()
        answers = dict(self.answers, imapPort=imap_port, imapsPort=0,
                       provider="imaps://imap.provider.example fred Fred")
        code, errors = self.home.setup(self.medium, answers)
        self.assertEqual(code, 0, errors)
        listed = subprocess.run([POSTBOX, "providers"], env=self.home.env, capture_output=True, timeout=60)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(listed.stdout, b"imaps://imap.provider.example fred -> Fred; no password; never collected\n")

        # The stored port serves IMAP when no option names one ...
        gateway = LaunchedGateway(self.home, extra=(), also_listening=(imap_port,))
        try:
            deliver_and_collect(self, gateway, "Fred", "pass word", b"read over IMAP")
            imap = imaplib.IMAP4("127.0.0.1", imap_port, timeout=30)
            try:
                imap.login("Fred", "pass word")
                self.assertEqual(imap.select("INBOX"), ("OK", [b"1"]))
            finally:
                imap.logout()
        finally:
            self.assertEqual(gateway.stop(), 0)
        # ... and an option given wins over it.
        gateway = LaunchedGateway(self.home, extra=("--imap-port", str(option_port)), also_listening=(option_port,))
        try:
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", imap_port), timeout=30).close()
        finally:
            self.assertEqual(gateway.stop(), 0)

    def mailbox_path(self):
        with sqlite3.connect(self.home.store) as db:
            rows = db.execute("SELECT data FROM vals WHERE name = 'Mailbox Path'").fetchall()
        return [bytes(data).rstrip(b"\0").decode() for (data,) in rows]

    def test_subcommands_leave_the_mailbox_folder_to_the_gateways_start(self):
        code, errors = self.home.setup(self.medium, self.answers)
        self.assertEqual(code, 0, errors)
        elsewhere = os.path.join(self.home.folder, "elsewhere")
        os.makedirs(elsewhere)

        def admin(*args, input=None):
            return subprocess.run([POSTBOX, *args], cwd=elsewhere, env=self.home.env, input=input,
                                  capture_output=True, timeout=60)

        for args in (("postboxes",), ("mail-server",), ("set-names", "Fred", "--full-name", "F", "--email", "f@x"),
                     ("mail-server", "mail.provider.example", "bloggs")):
            with self.subTest(args=args):
                done = admin(*args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.mailbox_path(), [])
        self.assertEqual(admin("postboxes").stdout, b"Fred (default) 0\n")
        refused = admin("add-postbox", "wilma")
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stderr.decode(),
                         'postbox: the mailbox folder ("Mailbox Path") is not set yet: start the gateway once '
                         "from the folder that is to keep the mail, or run add-postbox with --create from "
                         "that folder\n")
        self.assertEqual(self.mailbox_path(), [])

        gateway = LaunchedGateway(self.home)
        try:
            deliver_and_collect(self, gateway, "Fred", "pass word", b"kept where the launcher runs")
        finally:
            self.assertEqual(gateway.stop(), 0)
        self.assertEqual(self.mailbox_path(), [self.install_folder])
        self.assertFalse(os.listdir(elsewhere))
        done = admin("add-postbox", "wilma")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.install_folder, "wilma.box")))
        self.assertEqual(self.mailbox_path(), [self.install_folder])


if __name__ == "__main__":
    unittest.main()
