"""ETRN against a real provider: Postfix holds the office domain's mail for the
gateway (a deferred transport and fast_flush_domains) until the gateway's
request, started by SIGUSR1, asks for it; a refusal, an unreachable server and
STARTTLS with a pinned and a wrong certificate authority."""

import hashlib
import os
import signal
import ssl
import subprocess
import tempfile
import unittest
import warnings

from gateway import Gateway, free_port, wait_until
from provider import OFFICE_DOMAIN, PostfixProvider

ACCEPTED = "ETRN accepted by "
REFUSED = "ETRN refused by "
FAILED = "ETRN failed at "


def message(to, subject):
    return (f"From: someone@example.net\r\nTo: {to}\r\nSubject: {subject}\r\n\r\n"
            f"held for the office: {subject}\r\n")


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 as the provider's; its paths and SHA-256 fingerprint."""
    cert, key = os.path.join(folder, "provider.pem"), os.path.join(folder, "provider.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=provider.test",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:provider.test"],
                   check=True, capture_output=True)
    os.chmod(key, 0o644)  # the provider's daemons read it as their own user
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return cert, key, hashlib.sha256(der).hexdigest()


class EtrnTest(unittest.TestCase):
    """One Postfix for the class; each test has a gateway of its own on the
    port Postfix relays to."""

    @classmethod
    def setUpClass(cls):
        warnings.simplefilter("ignore", ResourceWarning)
        cls.certs = tempfile.mkdtemp(prefix="postbox-etrn-")
        os.chmod(cls.certs, 0o755)  # the provider's daemons read the certificate as their own user
        cls.cert, cls.key, cls.fingerprint = make_certificate(cls.certs)
        cls.gateway_port = free_port()
        tls = (f"smtpd_tls_security_level = may\nsmtpd_tls_cert_file = {cls.cert}\n"
               f"smtpd_tls_key_file = {cls.key}\nsmtpd_tls_loglevel = 1\n")
        cls.provider = PostfixProvider(mode="relay", relay_port=cls.gateway_port, extra_main=tls).start()

    @classmethod
    def tearDownClass(cls):
        cls.provider.cleanup()
        subprocess.run(["rm", "-rf", cls.certs])

    def setUp(self):
        self.gw = None

    def tearDown(self):
        if self.gw:
            self.gw.cleanup()

    def gateway(self, server, account=OFFICE_DOMAIN, access=()):
        self.gw = Gateway(smtp_port=self.gateway_port).make_store()
        for name in ("fred", "maria"):
            self.assertEqual(self.gw.admin("add-postbox", name).returncode, 0)
        result = self.gw.admin("mail-server", server, account, *access)
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.gw.start()

    def hold(self, recipients):
        """Hands mail to the provider and waits until each is held (deferred)."""
        held = self.provider.count_log("status=deferred (deferred transport)")
        for to in recipients:
            self.provider.send("someone@example.net", [to], message(to, "for " + to))
        self.assertTrue(self.provider.wait_for_log("status=deferred (deferred transport)",
                                                   count=held + len(recipients)), self.provider.log())

    def counts(self):
        """Messages in each postbox, once the gateway has stopped (it holds the store while it runs)."""
        self.assertEqual(self.gw.stop(), 0)
        listing = self.gw.admin("postboxes").stdout.decode()
        return {line.split()[0]: int(line.split()[-1]) for line in listing.splitlines()}

    def request(self, prefix, count=1):
        seen = self.gw.count_log(prefix + "*")
        self.gw.signal(signal.SIGUSR1)
        self.assertTrue(self.gw.wait_for_log(prefix + "*", count=seen + count, timeout=30), self.gw.lines)

    def test_held_mail_is_delivered_after_the_request_with_starttls_pinned(self):
        server = f"127.0.0.1:{self.provider.smtp_port}"
        for access in (["--ca", self.cert], ["--fingerprint", self.fingerprint]):
            with self.subTest(access=access[0]):
                self.hold([f"fred@{OFFICE_DOMAIN}", f"maria@{OFFICE_DOMAIN}", f"nobody@{OFFICE_DOMAIN}"])
                tls_before = self.provider.count_log("TLS connection established from")
                gw = self.gateway("etrn://" + server, access=access)
                try:
                    self.request(ACCEPTED)
                    self.assertIn(f"Asking for the held mail (ETRN) at {server}", gw.lines)
                    self.assertIn(f"{ACCEPTED}{server}: 250 Queuing started", gw.lines)
                    self.assertTrue(gw.wait_for_log("Mail received from <someone@example.net>*", count=3,
                                                    timeout=30), gw.lines + [self.provider.log()])
                    self.assertEqual(self.counts(), {"anyone": 1, "fred": 1, "maria": 1})
                    self.assertTrue(wait_until(lambda: self.provider.queued() == 0, timeout=30))
                    # The request went over TLS.
                    self.assertGreater(self.provider.count_log("TLS connection established from"), tls_before)
                finally:
                    gw.cleanup()
                    self.gw = None

    def test_refusals_and_failures_are_one_line_naming_the_server(self):
        server = f"127.0.0.1:{self.provider.smtp_port}"
        closed = f"127.0.0.1:{free_port()}"
        other_ca, _, _ = make_certificate(tempfile.mkdtemp(dir=self.certs))  # never shown to Postfix
        cases = [
            # An unknown domain: Postfix answers 459 and keeps nothing for it.
            ("etrn://" + server, "other.test", ["--ca", self.cert],
             f"{REFUSED}{server}: 459 <other.test>: service unavailable"),
            ("etrn://" + closed, OFFICE_DOMAIN, [], f"{FAILED}{closed}: connection refused"),
            # STARTTLS is offered and the certificate is not the one trusted: no ETRN goes out.
            ("etrn://" + server, OFFICE_DOMAIN, ["--ca", other_ca],
             f"{FAILED}{server}: TLS: certificate verify failed*"),
            ("etrn://" + server, OFFICE_DOMAIN, ["--fingerprint", "00" * 32],
             f"{FAILED}{server}: TLS: certificate fingerprint does not match"),
        ]
        for url, account, access, line in cases:
            with self.subTest(url=url, account=account, access=access):
                etrn_before = self.provider.count_log("etrn=")
                gw = self.gateway(url, account, access)
                try:
                    self.request(line.split(":")[0] if line.endswith("*") else line)
                    self.assertEqual(gw.count_log(line), 1, gw.lines)
                    self.assertEqual(gw.count_log(ACCEPTED + "*"), 0)
                    if "TLS" in line:
                        self.assertEqual(self.provider.count_log("etrn="), etrn_before)
                    self.assertEqual(gw.stop(), 0)
                finally:
                    gw.cleanup()
                    self.gw = None

    def test_a_plain_host_name_still_fingers(self):
        # No finger server listens: the request is finger's, with finger's log lines.
        gw = self.gateway(f"127.0.0.1:{free_port()}")
        self.request("Connection failed")
        self.assertEqual(gw.count_log("Attempting to connect to mail server"), 1)
        self.assertEqual(gw.count_log("Asking for the held mail*"), 0)


if __name__ == "__main__":
    unittest.main()


class ScriptedServer:
    """An SMTP server that answers from a script: each received line gets the
    next canned answer (None: say nothing); records what it received."""

    def __init__(self, greeting, answers):
        import socket
        import threading
        self.received = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, args=(greeting, list(answers)), daemon=True)
        self.thread.start()

    def serve(self, greeting, answers):
        connection, _ = self.listener.accept()
        with connection:
            connection.settimeout(30)
            if greeting is not None:
                connection.sendall(greeting)
            reader = connection.makefile("rb")
            for answer in answers:
                line = reader.readline()
                if not line:
                    return
                self.received.append(line)
                if answer is None:
                    reader.readline()  # silent until the client gives up
                    return
                connection.sendall(answer)
            self.received.extend(reader.readlines())

    def close(self):
        self.listener.close()
        self.thread.join(timeout=30)


class EtrnConversationTest(unittest.TestCase):
    """What the request makes of servers that answer oddly."""

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)

    def run_request(self, greeting, answers, logged, args=("--finger-timeout", "2")):
        """The lines the server received and the request's ETRN log lines, once
        the last of the logged lines (each with "{}" for the server) is out."""
        server = ScriptedServer(greeting, answers)
        gw = Gateway(extra_args=list(args)).make_store()
        where = f"127.0.0.1:{server.port}"
        try:
            self.assertEqual(gw.admin("mail-server", "etrn://" + where, "#office-queue").returncode, 0)
            gw.start()
            gw.signal(signal.SIGUSR1)
            self.assertTrue(gw.wait_for_log(logged[-1].format(where), timeout=30), gw.lines)
            self.assertEqual(gw.stop(), 0)
        finally:
            gw.cleanup()
            server.close()
        self.assertEqual([line for line in gw.lines if line.startswith("ETRN ")], [l.format(where) for l in logged])
        return server.received

    def test_odd_servers(self):
        ehlo = b"250-relay.example\r\n250-ETRN\r\n250 8BITMIME\r\n"
        cases = [
            # A multi-line ETRN reply is logged line by line; a 252 is accepted.
            (b"220 relay ESMTP\r\n", [ehlo, b"252-Queue flushed\r\n252 for #office-queue\r\n", b"221 bye\r\n"],
             ["ETRN accepted by {}: 252-Queue flushed", "ETRN accepted by {}: 252 for #office-queue"],
             [b"ETRN #office-queue\r\n", b"QUIT\r\n"]),
            (b"421 too busy\r\n", [], ["ETRN failed at {}: greeting refused: 421 too busy"], []),
            (b"220 relay\r\n", [b"502 no ESMTP here\r\n"],
             ["ETRN failed at {}: EHLO refused: 502 no ESMTP here"], []),
            (b"220 relay\r\n", [ehlo, b"458 Unable to queue messages for #office-queue\r\n", b"221 bye\r\n"],
             ["ETRN refused by {}: 458 Unable to queue messages for #office-queue"],
             [b"ETRN #office-queue\r\n"]),
            (b"SSH-2.0-OpenSSH\r\n", [], ["ETRN failed at {}: not an SMTP reply: SSH-2.0-OpenSSH"],
             []),
            (b"220 relay\r\n", [ehlo, None], ["ETRN failed at {}: Timed out"],
             [b"ETRN #office-queue\r\n"]),
            (None, [], ["ETRN failed at {}: Timed out"], []),
        ]
        for greeting, answers, logged, sent in cases:
            with self.subTest(greeting=greeting, answers=answers):
                received = self.run_request(greeting, answers, logged)
                for line in sent:
                    self.assertIn(line, received)
                if answers:
                    self.assertTrue(received[0].startswith(b"EHLO "), received)
                # No STARTTLS was offered: none was asked for.
                self.assertNotIn(b"STARTTLS\r\n", received)
