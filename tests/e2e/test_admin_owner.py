"""The administration subcommands and whose they are: root working on a store
another user owns works as that user; the client gives a request (and its
password) only to a listener it trusts; a subcommand never holds the store
while it waits for its typist."""

import os
import platform
import poplib
import smtplib
import socket
import subprocess
import sys
import tempfile
import unittest
import warnings

from gateway import POSTBOX, Gateway, wait_for_port, wait_until

NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
ROOT = os.geteuid() == 0

# A listener planted at a control socket path: it prints whatever each
# connection sent it.
PLANTED_LISTENER = """
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(8)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(10)
    got = b""
    try:
        while True:
            chunk = c.recv(4096)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    print(repr(got), flush=True)
    c.close()
"""

# Holds the store's lock until its standard input closes.
LOCK_HOLDER = """
import fcntl, sys
f = open(sys.argv[1], "r+b")
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


def owners(folder):
    """(path, uid, gid) of every file below folder."""
    found = []
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            found.append((os.path.relpath(path, folder), st.st_uid, st.st_gid))
    return found


class OwnerTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.gw = Gateway()
        self.addCleanup(self.gw.cleanup)

    def nobody_gateway(self):
        """The gateway of a store that belongs to nobody, run as nobody."""
        self.gw.make_store()
        os.chown(self.gw.folder, NOBODY, NOBODY)
        for path, _, _ in owners(self.gw.folder):
            os.lchown(os.path.join(self.gw.folder, path), NOBODY, NOBODY)
        return Gateway(folder=self.gw.folder, runner=AS_NOBODY)

    @unittest.skipUnless(ROOT, "needs root")
    def test_root_works_on_another_users_store_as_that_user(self):
        nobody_gw = self.nobody_gateway()
        self.addCleanup(nobody_gw.kill)
        result = self.gw.admin("add-postbox", "erin")
        self.assertEqual(result.returncode, 0, result.stderr)
        result = self.gw.admin("set-password", "erin", input=b"erin's\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        # Every file it made or changed is nobody's, and erin's index private to nobody.
        self.assertEqual([f for f in owners(self.gw.folder) if f[1:] != (NOBODY, NOBODY)], [])
        erin_box = os.path.join(self.gw.folder, "erin.box")
        self.assertEqual(os.stat(erin_box).st_mode & 0o777, 0o600)

        # The owner's gateway lists and delivers to erin.
        nobody_gw.start()
        with smtplib.SMTP("127.0.0.1", nobody_gw.smtp_port, timeout=10) as smtp:
            smtp.sendmail("a@example.org", ["erin@office"], b"Subject: for erin\r\n\r\nhi\r\n")
        p = poplib.POP3("127.0.0.1", nobody_gw.pop3_port, timeout=10)
        p.user("erin")
        p.pass_("erin's")
        self.assertEqual(p.stat()[0], 1)
        p.quit()
        self.assertEqual([line for line in nobody_gw.lines if "damaged or locked" in line], [])

        # While it runs, root's subcommand goes through its control socket, as nobody.
        result = self.gw.admin("postboxes")
        self.assertEqual((result.returncode, result.stdout), (0, b"anyone (default) 0\nerin 1\n"), result.stderr)
        self.assertEqual(nobody_gw.stop(), 0)

    @unittest.skipUnless(ROOT, "needs root")
    def test_an_index_the_gateway_may_not_open_is_reported_with_owner_and_mode(self):
        nobody_gw = self.nobody_gateway()
        self.addCleanup(nobody_gw.kill)
        self.assertEqual(self.gw.admin("add-postbox", "erin").returncode, 0)
        erin_box = os.path.join(self.gw.folder, "erin.box")
        os.chown(erin_box, 0, 0)
        nobody_gw.start()
        self.assertEqual(nobody_gw.stop(), 0)
        self.assertIn(f"postbox: the index file {erin_box} of postbox erin cannot be opened for lack of permission: "
                      "it belongs to root:root with mode 0600, and the gateway runs as nobody; the postbox takes no "
                      "new mail\n", nobody_gw.stderr)


class TrustedListenerTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.gw = Gateway()
        self.addCleanup(self.gw.cleanup)
        self.gw.make_store()
        self.control = self.gw.store + ".control"

    def planted(self, as_nobody):
        listener = subprocess.Popen((AS_NOBODY if as_nobody else []) + [sys.executable, "-c", PLANTED_LISTENER,
                                                                          self.control],
                                    stdout=subprocess.PIPE, text=True)
        self.addCleanup(listener.kill)
        self.assertEqual(listener.stdout.readline(), "listening\n")
        return listener

    @unittest.skipUnless(ROOT, "needs root to plant a listener as another user")
    def test_a_listener_of_another_user_gets_nothing(self):
        os.chmod(self.gw.folder, 0o1777)  # a folder others can write, as the attack had it
        listener = self.planted(as_nobody=True)
        for args, given in ((("set-password", "anyone"), b"the secret\n"),
                            (("mail-server", "h.example.net", "acct", "--password"), b"provider secret\n")):
            with self.subTest(args=args):
                result = self.gw.admin(*args, input=given)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"the listener on {self.control} runs as user {NOBODY}".encode(), result.stderr)
                self.assertIn(b"nothing was sent to it", result.stderr)
        listener.kill()
        out, _ = listener.communicate(timeout=10)
        self.assertNotIn("secret", out)

    def test_a_link_at_the_socket_path_is_refused(self):
        other = Gateway()
        self.addCleanup(other.cleanup)
        other.make_store()
        other.start()
        os.symlink(other.store + ".control", self.control)
        result = self.gw.admin("set-password", "anyone", input=b"the secret\n")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), f"postbox: the control socket {self.control} is a link, not the "
                                                 "gateway's socket; nothing was sent to it\n")
        self.assertEqual(other.stop(), 0)
        self.assertEqual([line for line in other.lines if line.startswith("Administration")], [])

    def test_create_refuses_a_folder_others_can_write(self):
        folder = tempfile.mkdtemp(prefix="postbox-e2e-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", folder]))
        os.chmod(folder, 0o777)
        store = os.path.join(folder, "store.sqlite")
        result = subprocess.run([POSTBOX, "add-postbox", "fred", "--create", "--store", store], cwd=folder,
                                capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"the mailbox folder {folder} can be written by other users".encode(), result.stderr)
        self.assertEqual(os.listdir(folder), [])


class TypistTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.gw = Gateway()
        self.addCleanup(self.gw.cleanup)
        self.gw.make_store()

    def test_a_subcommand_waiting_for_its_password_does_not_hold_the_store(self):
        typist = subprocess.Popen([POSTBOX, "set-password", "anyone", "--store", self.gw.store], cwd=self.gw.folder,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(typist.kill)
        # Whether or not it has asked yet, the gateway starts beside it.
        self.gw.start()
        out, err = typist.communicate(b"typed late\n", timeout=30)
        self.assertEqual(typist.returncode, 0, err)
        self.assertTrue(self.gw.wait_for_log("Administration: set-password anyone"))
        p = poplib.POP3("127.0.0.1", self.gw.pop3_port, timeout=10)
        p.user("anyone")
        p.pass_("typed late")
        p.quit()
        self.assertEqual(self.gw.stop(), 0)

    def holder(self):
        holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, self.gw.store], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "held\n")
        return holder

    def test_a_start_waits_for_a_short_holder(self):
        holder = self.holder()
        self.gw.start(wait=False)
        # Once the start sleeps between its tries (or has given up), the holder is done.
        sleeping = str({"x86_64": 230, "aarch64": 115}.get(platform.machine(), -1))

        def waiting_or_ended():
            if self.gw.process.poll() is not None:
                return True
            try:
                with open(f"/proc/{self.gw.process.pid}/syscall") as f:
                    return f.read().split(" ")[0] == sleeping
            except OSError:
                return False
        self.assertTrue(wait_until(waiting_or_ended, timeout=30))
        holder.stdin.close()
        holder.wait(timeout=10)
        self.assertTrue(wait_for_port(self.gw.smtp_port, host="127.0.0.1"), self.gw.stderr)
        self.assertIsNone(self.gw.process.poll())
        self.assertEqual(self.gw.stop(), 0)

    def test_a_start_names_a_holder_that_is_no_gateway(self):
        holder = self.holder()
        self.gw.start(wait=False)
        self.assertEqual(self.gw.process.wait(timeout=30), 1)
        self.gw.join_readers()
        self.assertEqual(self.gw.stderr, f"postbox: the store {self.gw.store} is in use by process {holder.pid} "
                                         f"({sys.executable} -c {LOCK_HOLDER} {self.gw.store}); try again when it "
                                         "has finished\n")


if __name__ == "__main__":
    unittest.main()
