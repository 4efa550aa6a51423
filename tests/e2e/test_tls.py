"""TLS on both servers: the certificate made at the first start (or given),
its fingerprint in the log and from `postbox tls-fingerprint`, the TLS ports,
large retrievals over TLS, a failed handshake ending only its own session,
and --require-tls for logins from other machines."""

import os
import poplib
import random
import smtplib
import socket
import ssl
import stat
import subprocess
import unittest
import warnings

from gateway import POSTBOX, Gateway, free_port
from robust_util import Conn
from test_pop3_login import non_loopback_address

TIMEOUT = 60


def openssl_fingerprint(path, digest="-sha256"):
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", digest, "-in", path],
                         capture_output=True, check=True).stdout.decode()
    return out.strip().split("=", 1)[1]


def logged_fingerprint(gw):
    return gw.logged_value("TLS certificate SHA-256 fingerprint: ")


class TlsGateway(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)

    def gateway(self, *args, **kwargs):
        self.smtps_port = free_port()
        self.pop3s_port = free_port()
        gw = Gateway(extra_args=["--smtps-port", str(self.smtps_port), "--pop3s-port", str(self.pop3s_port),
                                 *args], **kwargs)
        self.addCleanup(gw.cleanup)
        return gw

    def client_context(self, cafile):
        return ssl.create_default_context(cafile=cafile)


class CertificateTest(TlsGateway):
    def test_the_first_start_makes_a_pair_that_later_starts_keep(self):
        gw = self.gateway().start()
        cert, key = gw.path("tls-certificate.pem"), gw.path("tls-key.pem")
        self.assertTrue(gw.wait_for_log("TLS certificate made: " + cert), gw.lines)
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        fingerprint = logged_fingerprint(gw)
        self.assertEqual(fingerprint, openssl_fingerprint(cert))
        text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", cert], capture_output=True,
                              check=True).stdout.decode()
        self.assertIn("prime256v1", text)
        self.assertIn("IP Address:127.0.0.1", text)
        enddate = subprocess.run(["openssl", "x509", "-noout", "-checkend", str(9 * 365 * 86400), "-in", cert],
                                 capture_output=True)
        self.assertEqual(enddate.returncode, 0, "valid for less than nine years")

        # The subcommand works beside the running gateway, in both digests.
        printed = subprocess.run([POSTBOX, "tls-fingerprint", "--store", gw.store], capture_output=True,
                                 timeout=TIMEOUT)
        self.assertEqual(printed.returncode, 0, printed.stderr)
        self.assertEqual(printed.stdout.decode().strip(), fingerprint)
        md5 = subprocess.run([POSTBOX, "tls-fingerprint", "--md5", "--store", gw.store], capture_output=True,
                             timeout=TIMEOUT)
        self.assertEqual(md5.stdout.decode().strip(), openssl_fingerprint(cert, "-md5"))

        self.assertEqual(gw.stop(), 0)
        gw.lines.clear()
        gw.start()
        self.assertEqual(logged_fingerprint(gw), fingerprint)
        self.assertEqual(gw.count_log("TLS certificate made: *"), 0)

    def test_a_given_certificate_and_key(self):
        gw = self.gateway()
        cert, key = os.path.join(gw.folder, "given.pem"), os.path.join(gw.folder, "given.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"],
                       capture_output=True, check=True)
        printed = subprocess.run([POSTBOX, "tls-fingerprint", "--tls-cert", cert], capture_output=True,
                                 timeout=TIMEOUT)
        self.assertEqual(printed.stdout.decode().strip(), openssl_fingerprint(cert), printed.stderr)
        alone = subprocess.run([POSTBOX, "--headless", "--store", gw.store, "--tls-cert", cert], capture_output=True,
                               timeout=TIMEOUT)
        self.assertEqual(alone.returncode, 2, "a certificate without its key is refused")
        self.assertIn(b"--tls-cert and --tls-key go together", alone.stderr)
        gw.extra_args += ["--tls-cert", cert, "--tls-key", key]
        gw.start()
        self.assertEqual(logged_fingerprint(gw), openssl_fingerprint(cert))
        self.assertFalse(os.path.exists(gw.path("tls-certificate.pem")), "a pair was made beside a given one")
        pop = poplib.POP3_SSL("127.0.0.1", self.pop3s_port, context=self.client_context(cert), timeout=TIMEOUT)
        self.assertTrue(pop.getwelcome().startswith(b"+OK"))
        pop.quit()

    def test_a_certificate_that_cannot_be_read_leaves_tls_off(self):
        gw = self.gateway("--tls-cert", "/nonexistent/cert.pem", "--tls-key", "/nonexistent/key.pem").start()
        self.assertTrue(gw.wait_for_log("TLS is off: *"), gw.lines)
        with smtplib.SMTP("127.0.0.1", gw.smtp_port, timeout=TIMEOUT) as client:
            client.ehlo()
            self.assertNotIn("starttls", client.esmtp_features)
        with Conn(gw.pop3_port) as conn:
            conn.line()
            self.assertEqual(conn.command("CAPA\r\n"), b"+OK Capability list follows\r\n")
            self.assertNotIn(b"STLS", conn.read_until(b".\r\n"))
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.pop3s_port), timeout=5).recv(1)


class SessionsTest(TlsGateway):
    def setUp(self):
        super().setUp()
        self.gw = self.gateway().start()
        self.cert = self.gw.path("tls-certificate.pem")
        logged_fingerprint(self.gw)

    def test_a_failed_handshake_ends_only_its_session(self):
        for port in (self.pop3s_port, self.smtps_port):
            with self.subTest(port=port):
                seen = self.gw.count_log("TLS handshake failed: *")
                with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as plain:
                    plain.sendall(b"USER anyone\r\n")
                    self.assertEqual(plain.recv(100), b"")  # no greeting, only the end
                self.assertTrue(self.gw.wait_for_log("TLS handshake failed: *", count=seen + 1), self.gw.lines)
        pop = poplib.POP3_SSL("127.0.0.1", self.pop3s_port, context=self.client_context(self.cert), timeout=TIMEOUT)
        pop.user("anyone")
        pop.pass_("x")
        self.assertEqual(pop.stat(), (0, 0))
        pop.quit()

    def test_a_large_retrieval_over_tls_is_the_stored_bytes(self):
        rng = random.Random(7)
        body = b"".join(b"%06d %s\r\n" % (n, bytes(rng.choice(b"abcdefgh.") for _ in range(70)))
                        for n in range(120000))  # about 9 MiB, lines starting with periods among them
        with smtplib.SMTP("127.0.0.1", self.gw.smtp_port, timeout=TIMEOUT) as client:
            client.sendmail("s@far.example", ["anyone@here"], b"Subject: large\r\n\r\n" + body)
        [name] = self.gw.mail_files()
        with open(self.gw.path(name), "rb") as f:
            stored = f.read()
        with socket.create_connection(("127.0.0.1", self.pop3s_port), timeout=TIMEOUT) as raw:
            tls = self.client_context(self.cert).wrap_socket(raw, server_hostname="127.0.0.1")
            conn = Conn(0, sock=tls)
            conn.line()
            conn.command("USER anyone\r\n")
            conn.command("PASS x\r\n")
            self.assertEqual(conn.command("RETR 1\r\n"), b"+OK %d octets\r\n" % (len(stored) + 2))
            self.assertEqual(conn.read_exact(len(stored) + 5), stored + b"\r\n.\r\n")
            self.assertEqual(conn.command("QUIT\r\n"), b"+OK\r\n")


class RequireTlsTest(TlsGateway):
    def test_logins_from_another_machine_need_stls_first(self):
        address = non_loopback_address()
        if address is None:
            self.skipTest("this machine has no address outside 127.0.0.0/8")
        gw = self.gateway("--require-tls", listen=address)
        gw.make_store()
        self.assertEqual(gw.admin("set-password", "anyone", input=b"secret\n").returncode, 0)
        gw.start()
        cert = gw.path("tls-certificate.pem")
        with Conn(0, sock=socket.create_connection((address, gw.pop3_port), timeout=TIMEOUT)) as conn:
            conn.line()
            self.assertEqual(conn.command("USER anyone\r\n"), b"-ERR Use STLS first\r\n")
            self.assertEqual(conn.command("PASS secret\r\n"), b"-ERR Password not accepted\r\n")
        context = ssl.create_default_context(cafile=cert)
        context.check_hostname = False  # the certificate names this machine's loopback addresses only
        pop = poplib.POP3(address, gw.pop3_port, timeout=TIMEOUT)
        pop.stls(context=context)
        self.assertEqual(pop.user("anyone"), b"+OK User name accepted")
        self.assertEqual(pop.pass_("secret"), b"+OK Password accespted")
        pop.quit()
        pops = poplib.POP3_SSL(address, self.pop3s_port, context=context, timeout=TIMEOUT)
        self.assertEqual(pops.user("anyone"), b"+OK User name accepted")
        pops.quit()


if __name__ == "__main__":
    unittest.main()
