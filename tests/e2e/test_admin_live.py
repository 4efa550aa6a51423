"""The administration subcommands against a running gateway: each is carried
out by the gateway itself through its control socket beside the store, while
SMTP and POP3 sessions are in progress; the change holds for the next session
and survives a crash. Also the socket's own rules: mode 0600, only the
gateway's user and root, a stale socket after a crash, a path too long."""

import os
import poplib
import signal
import smtplib
import socket
import stat
import subprocess
import unittest
import warnings

from finger_responder import FingerResponder
from gateway import POSTBOX, Gateway


def pop3_login(gw, user, password):
    p = poplib.POP3("127.0.0.1", gw.pop3_port, timeout=10)
    p.user(user)
    p.pass_(password)
    return p


class LiveAdminTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.gw = Gateway()
        self.addCleanup(self.gw.cleanup)

    def admin(self, *args, input=None, code=0):
        result = self.gw.admin(*args, input=input)
        self.assertEqual(result.returncode, code, (args, result.stdout, result.stderr))
        return result

    def listing(self):
        return self.admin("postboxes").stdout.decode().splitlines()

    def socket_path(self):
        return self.gw.store + ".control"

    def test_each_subcommand_while_sessions_are_in_progress(self):
        self.admin("add-postbox", "fred")
        responder = FingerResponder(answer=b"ok\r\n")
        self.addCleanup(responder.close)
        self.gw.start()
        # A mail reader logged in to fred, and a delivery between its commands.
        reader = pop3_login(self.gw, "fred", "any")
        self.addCleanup(reader.close)
        delivery = smtplib.SMTP("127.0.0.1", self.gw.smtp_port, timeout=10)
        self.addCleanup(delivery.close)
        delivery.ehlo()
        self.assertEqual(delivery.mail("a@example.org")[0], 250)
        self.assertEqual(delivery.rcpt("wilma@office")[0], 250)

        self.assertEqual(self.listing(), ["anyone (default) 0", "fred 0"])
        self.admin("add-postbox", "wilma")
        self.assertEqual(self.admin("add-postbox", "WILMA", code=1).stderr, b"postbox: Post Box Already Exists\n")
        self.admin("set-password", "wilma", input=b"pw of wilma\n")
        self.admin("set-names", "wilma", "--full-name", "Wilma F", "--email", "wilma@office.example")
        self.admin("set-default", "wilma")
        self.assertEqual(self.admin("remove-postbox", "wilma", code=1).stderr,
                         b"postbox: Cannot delete default postbox. Change default and retry.\n")
        self.admin("remove-postbox", "anyone")
        self.assertEqual(self.admin("remove-postbox", "nobody", code=1).stderr, b"postbox: no postbox named nobody\n")
        self.admin("mail-server", responder.address, "the-account")
        self.assertEqual(self.admin("mail-server").stdout,
                         f"Mail Server: {responder.address}\nHost Name: the-account\n".encode())
        self.assertEqual(self.listing(), ["fred 0", "wilma (default) 0"])
        for line in ("add-postbox wilma", "set-password wilma", "set-names wilma", "set-default wilma",
                     "remove-postbox anyone", f"mail-server {responder.address} the-account"):
            self.assertTrue(self.gw.wait_for_log("Administration: " + line), line)

        # The sessions went on all the while; the delivery meets the new postbox.
        self.assertEqual(reader.stat(), (0, 0))
        self.assertEqual(delivery.data(b"Subject: live\r\n\r\nfor wilma")[0], 250)
        reader.quit()
        self.assertEqual(self.listing(), ["fred 0", "wilma (default) 1"])
        # The next session: the new password, and the finger request the new server.
        with self.assertRaises(poplib.error_proto):
            pop3_login(self.gw, "wilma", "wrong").quit()
        fresh = pop3_login(self.gw, "wilma", "pw of wilma")
        self.assertIn(b"for wilma", b"\r\n".join(fresh.retr(1)[1]))
        fresh.quit()
        self.gw.signal(signal.SIGUSR1)
        self.assertTrue(responder.wait_for_requests(1))
        self.assertEqual(responder.queries, [b"the-account\r\n"])

        # Every change was saved when it was made: a crash keeps them all.
        self.gw.kill()
        self.assertEqual(self.listing(), ["fred 0", "wilma (default) 1"])
        self.assertEqual(self.admin("mail-server").stdout,
                         f"Mail Server: {responder.address}\nHost Name: the-account\n".encode())
        self.gw.start()
        again = pop3_login(self.gw, "wilma", "pw of wilma")
        self.assertEqual(again.stat()[0], 1)
        again.quit()

    def test_the_provider_account_is_set_on_the_running_gateway(self):
        self.gw.start()
        # --password is read by the client; --ca, given relative to where the
        # client runs, reaches the gateway as a whole path.
        ca_folder = os.path.join(self.gw.folder, "certs")
        os.mkdir(ca_folder)
        os.link(self.gw.path("tls-certificate.pem"), os.path.join(ca_folder, "provider.pem"))
        result = subprocess.run([POSTBOX, "mail-server", "imaps://127.0.0.1:1", "office", "--password",
                                 "--ca", "provider.pem", "--store", self.gw.store], cwd=ca_folder,
                                input=b"s3cret-word\n", capture_output=True, env=self.gw.env, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(self.gw.wait_for_log("Administration: mail-server imaps://127.0.0.1:1 office"), self.gw.lines)
        shown = (b"Mail Server: imaps://127.0.0.1:1\nHost Name: office\n"
                 b"CA File: " + os.path.join(ca_folder, "provider.pem").encode() + b"\nPassword: stored\n")
        self.assertEqual(self.admin("mail-server").stdout, shown)
        # Saved at once, sealed: a crash keeps it, and the store never holds the clear text.
        self.gw.kill()
        self.assertEqual(self.admin("mail-server").stdout, shown)
        with open(self.gw.store, "rb") as store:
            self.assertNotIn(b"s3cret-word", store.read())
        self.assertNotIn("s3cret-word", "\n".join(self.gw.lines))

    def test_the_socket_is_private_and_a_stale_one_is_no_gateway(self):
        self.gw.make_store()
        self.gw.start()
        mode = os.lstat(self.socket_path()).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        # A crash leaves the socket behind: nothing answers on it, so the
        # subcommands work on the store itself, and the next start replaces it.
        self.gw.kill()
        self.assertTrue(os.path.exists(self.socket_path()))
        self.admin("add-postbox", "fred")
        self.gw.start()
        self.admin("add-postbox", "wilma")
        self.assertEqual(self.listing(), ["anyone (default) 0", "fred 0", "wilma 0"])
        self.assertEqual(self.gw.stop(), 0)
        self.assertFalse(os.path.exists(self.socket_path()))

    def test_a_bad_request_is_refused_and_the_gateway_goes_on(self):
        self.gw.make_store()
        self.gw.start()
        cases = [
            (b"garbage", b"the gateway did not understand the request"),
            (b"10:subcommand,9:postboxes,8:argument,3:one,", b"the gateway does not take this request"),
            (b"10:subcommand,15:tls-fingerprint,", b"the gateway does not take this request"),
            (b"10:subcommand,11:add-postbox,", b"the gateway does not take this request"),
            (b"10:subcommand,9:postboxes,99:short,", b"the gateway did not understand the request"),
        ]
        for request, refusal in cases:
            with self.subTest(request=request):
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(10)
                    s.connect(self.socket_path())
                    s.sendall(request)
                    s.shutdown(socket.SHUT_WR)
                    reply = b""
                    while chunk := s.recv(4096):
                        reply += chunk
                self.assertTrue(reply.startswith(b"6:status,1:"), reply)
                self.assertIn(refusal, reply)
        self.assertEqual(self.listing(), ["anyone (default) 0"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run a client as another user")
    def test_only_the_gateways_user_and_root_are_served(self):
        self.gw.make_store()
        os.chmod(self.gw.folder, 0o755)
        self.gw.start()
        # Opened up on purpose, so that the peer check itself is what refuses.
        os.chmod(self.socket_path(), 0o666)
        other = subprocess.run([POSTBOX, "add-postbox", "intruder", "--store", self.gw.store], user=65534,
                               group=65534, capture_output=True, timeout=30, cwd="/")
        self.assertEqual((other.returncode, other.stderr),
                         (1, b"postbox: the gateway takes administration only from its own user and root\n"))
        self.assertEqual(self.listing(), ["anyone (default) 0"])

    def test_a_control_socket_path_too_long_is_reported(self):
        # A store whose socket path passes what a Unix socket address holds.
        deep = os.path.join(self.gw.folder, "d" * 60, "e" * 60)
        os.makedirs(deep)
        long_gw = Gateway(folder=deep)
        self.addCleanup(long_gw.cleanup)
        long_gw.make_store()
        long_gw.start()
        socket_path = long_gw.store + ".control"
        self.assertTrue(long_gw.wait_for_log("Administration while running is off: the control socket path "
                                             f"{socket_path} is too long*"))
        result = long_gw.admin("postboxes")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode().splitlines(), [
            f"postbox: the gateway is running on {long_gw.store}; stop it first",
            f"postbox: the running gateway cannot be reached: the control socket path {socket_path} is too long "
            f"({len(socket_path)} bytes, a socket path holds at most 107); use a store with a shorter path"])
        self.assertEqual(long_gw.stop(), 0)
        self.assertEqual(long_gw.admin("postboxes").stdout, b"anyone (default) 0\n")


if __name__ == "__main__":
    unittest.main()
