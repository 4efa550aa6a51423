"""The mail readers and senders people use, with their default settings but for
the server's address, port and credentials: mutt, getmail6 (plain and over
TLS), fetchmail (STLS with the logged fingerprint pinned; keep and uidl),
smtplib (STARTTLS and an 8-bit body), swaks (STARTTLS; pipelining) and curl
(pop3s://, smtps://) with the certificate the gateway made."""

import os
import pty
import re
import select
import shutil
import signal
import smtplib
import ssl
import subprocess
import tempfile
import time
import unittest
import warnings

from gateway import Gateway, free_port, listed_entries

TIMEOUT = 60


def deliver(gw, subject, body=b"body\r\n", to="anyone@here.example"):
    with smtplib.SMTP("127.0.0.1", gw.smtp_port, timeout=TIMEOUT) as client:
        client.sendmail("sender@far.example", [to], b"Subject: " + subject + b"\r\n\r\n" + body)


class ReaderTest(unittest.TestCase):
    """A gateway with both TLS ports, and a private home folder for the clients."""

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.home = tempfile.mkdtemp(prefix="postbox-readers-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.smtps_port = free_port()
        self.pop3s_port = free_port()
        self.gw = Gateway(extra_args=["--smtps-port", str(self.smtps_port), "--pop3s-port", str(self.pop3s_port)])
        self.addCleanup(self.gw.cleanup)
        self.gw.start()
        self.cert = self.gw.path("tls-certificate.pem")
        self.assertTrue(self.gw.wait_for_log("TLS certificate made: " + self.cert), self.gw.lines)

    def fingerprint(self, kind):
        prefix = {"SHA-256": "TLS certificate SHA-256 fingerprint: ",
                  "MD5": "TLS certificate MD5 fingerprint (for fetchmail's sslfingerprint): "}[kind]
        return self.gw.logged_value(prefix)

    def run_client(self, args, **kwargs):
        return subprocess.run(args, env=dict(os.environ, HOME=self.home, FETCHMAILHOME=self.home),
                              capture_output=True, timeout=TIMEOUT,
                              **kwargs)

    def stored(self):
        """The bytes of every mail file, by name."""
        out = {}
        for name in self.gw.mail_files():
            with open(self.gw.path(name), "rb") as f:
                out[name] = f.read()
        return out


@unittest.skipUnless(shutil.which("mutt"), "mutt is not installed")
class MuttTest(ReaderTest):
    def mutt(self, folder, commands):
        """Runs mutt on a terminal of its own with keys pushed to it; returns its screen output."""
        pid, fd = pty.fork()
        if pid == 0:
            os.environ.update(HOME=self.home, TERM="vt100", LANG="C.UTF-8")
            # wait_key only spares the "press any key" after a pipe: there is nobody at the keyboard.
            os.execvp("mutt", ["mutt", "-f", folder, "-e", "set wait_key=no", "-e", "push \"%s\"" % commands])
        screen = b""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], deadline - time.monotonic())
            if not ready:
                break
            try:
                data = os.read(fd, 65536)
            except OSError:  # the terminal is gone with mutt
                break
            if not data:
                break
            screen += data
        if time.monotonic() >= deadline:
            os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        self.assertEqual(status, 0, screen[-2000:])
        return screen

    def test_mutt_lists_and_reads_a_pop_folder_over_stls(self):
        for n in range(3):
            deliver(self.gw, b"mutt %d" % n, b"text %d\r\n" % n)
        with open(os.path.join(self.home, ".muttrc"), "w") as f:
            f.write('set pop_pass="anything"\n')
        # A first start would ask whether to make the folder of local mailboxes.
        os.mkdir(os.path.join(self.home, "Mail"), 0o700)
        # mutt takes STLS by default and checks the certificate against the ones it trusts.
        shutil.copy(self.cert, os.path.join(self.home, ".mutt_certificates"))
        out = os.path.join(self.home, "piped")
        screen = self.mutt("pop://anyone@127.0.0.1:%d/" % self.gw.pop3_port,
                           "<tag-pattern>~A<enter><tag-prefix><pipe-message>cat >> %s<enter><quit>" % out)
        self.assertIn(b"SSL/TLS connection using TLS1.3", screen)
        for n in range(3):
            self.assertIn(b"mutt %d" % n, screen)  # listed in the index
        with open(out, "rb") as f:
            piped = f.read()
        for n in range(3):
            self.assertIn(b"Subject: mutt %d\n\ntext %d\n" % (n, n), piped)
        self.assertEqual(len(listed_entries(self.gw.path("10000"))), 3, "mutt deleted nothing")


@unittest.skipUnless(shutil.which("getmail"), "getmail6 is not installed")
class GetmailTest(ReaderTest):
    def getmail(self, retriever, port, maildir, extra=""):
        rc = os.path.join(self.home, "getmailrc")
        destination = "[destination]\ntype = Maildir\npath = %s/\n" % maildir
        if os.geteuid() == 0:
            # getmail delivers nothing as root: it delivers as another user, who must be able to write there.
            destination += "user = nobody\n"
            os.chmod(self.home, 0o755)
            for part in ("", "cur", "new", "tmp"):
                os.chmod(os.path.join(maildir, part), 0o777)
        with open(rc, "w") as f:
            f.write("[retriever]\ntype = %s\nserver = 127.0.0.1\nport = %d\nusername = anyone\npassword = x\n%s\n%s"
                    % (retriever, port, extra, destination))
        return self.run_client(["getmail", "--getmaildir", self.home, "--rcfile", rc])

    def maildir(self, name):
        path = os.path.join(self.home, name)
        for part in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(path, part))
        return path

    def delivered(self, maildir):
        messages = []
        for name in os.listdir(os.path.join(maildir, "new")):
            with open(os.path.join(maildir, "new", name), "rb") as f:
                messages.append(f.read())
        return messages

    def test_default_retriever_and_the_ssl_one(self):
        for n in range(2):
            deliver(self.gw, b"getmail %d" % n)
        for retriever, port in (("SimplePOP3Retriever", self.gw.pop3_port),
                                ("SimplePOP3SSLRetriever", self.pop3s_port)):
            with self.subTest(retriever=retriever):
                maildir = self.maildir(retriever)
                result = self.getmail(retriever, port, maildir)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn(b"2 messages", result.stdout)
                messages = self.delivered(maildir)
                self.assertEqual(len(messages), 2)
                for n in range(2):
                    self.assertEqual(sum(b"Subject: getmail %d\n" % n in m for m in messages), 1)
                # getmail remembered what it saw by the unique ids.
                self.assertTrue(any(name.startswith("oldmail-127.0.0.1-%d-anyone" % port)
                                    for name in os.listdir(self.home)))

    def test_the_ssl_retriever_pins_the_logged_fingerprint(self):
        deliver(self.gw, b"pinned")
        pinned = 'ssl_fingerprints = ("%s",)\n' % self.fingerprint("SHA-256")
        result = self.getmail("SimplePOP3SSLRetriever", self.pop3s_port, self.maildir("pinned"), pinned)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(b"1 message", result.stdout)
        wrong = 'ssl_fingerprints = ("%s",)\n' % ("00:" * 31 + "00")
        refused = self.getmail("SimplePOP3SSLRetriever", self.pop3s_port, self.maildir("wrong"), wrong)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn(b"ssl_fingerprints mismatch", refused.stdout + refused.stderr)


@unittest.skipUnless(shutil.which("fetchmail"), "fetchmail is not installed")
class FetchmailTlsTest(ReaderTest):
    def fetchmail(self, options):
        rc = os.path.join(self.home, "fetchmailrc")
        with open(rc, "w") as f:
            f.write('poll 127.0.0.1 service %d protocol pop3 %s\n' % (self.gw.pop3_port, options))
        os.chmod(rc, 0o600)
        # A pid file of its own: as root fetchmail keeps one in /var/run, which
        # another test's fetchmail would hold.
        result = self.run_client(["fetchmail", "--nodetach", "--nosyslog", "-v", "-f", rc,
                                  "--pidfile", os.path.join(self.home, "fetchmail.pid")])
        result.stderr += result.stdout  # -v reports on standard output
        return result

    def pinned(self, server_options=""):
        mailbox = os.path.join(self.home, "mailbox")
        # fetchmail 6.4 pins a certificate by its MD5 fingerprint; the pin stands in for a CA's signature.
        return ('%s user "anyone" password "x" sslfingerprint "%s" no sslcertck %s mda "cat >> %s"'
                % (server_options, self.fingerprint("MD5"), "keep" if server_options else "", mailbox)), mailbox

    def test_stls_with_the_pinned_fingerprint(self):
        deliver(self.gw, b"over stls")
        options, mailbox = self.pinned()
        result = self.fetchmail(options)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"POP3> STLS", result.stderr)
        self.assertIn(b"fingerprints match", result.stderr)
        with open(mailbox, "rb") as f:
            self.assertIn(b"Subject: over stls\n", f.read())
        self.assertEqual(listed_entries(self.gw.path("10000")), [], "fetched mail is deleted without keep")

        # Another fingerprint: fetchmail refuses the server.
        wrong = options.replace(self.fingerprint("MD5"), "00:" * 15 + "00")
        deliver(self.gw, b"not fetched")
        refused = self.fetchmail(wrong)
        self.assertNotEqual(refused.returncode, 0)
        self.assertEqual(len(listed_entries(self.gw.path("10000"))), 1)

    def test_keep_and_uidl_fetch_only_new_mail(self):
        for n in range(2):
            deliver(self.gw, b"old %d" % n)
        options, mailbox = self.pinned("uidl")
        first = self.fetchmail(options)
        self.assertEqual(first.returncode, 0, first.stderr)
        deliver(self.gw, b"new one")
        second = self.fetchmail(options)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn(b"1 of 3", second.stderr)  # message 1 is the one that came last
        self.assertNotIn(b"2 of 3", second.stderr)
        with open(mailbox, "rb") as f:
            collected = f.read()
        for subject in (b"old 0", b"old 1", b"new one"):
            self.assertEqual(collected.count(b"Subject: " + subject + b"\n"), 1, collected)
        self.assertEqual(self.fetchmail(options).returncode, 1, "a third poll finds nothing new")
        self.assertEqual(len(listed_entries(self.gw.path("10000"))), 3, "keep leaves the mail on the server")


class SendersTest(ReaderTest):
    def test_smtplib_starttls_and_an_8bit_body(self):
        body = "Grüße aus Zürich — 8 bits\r\n".encode("utf-8")
        message = b"Subject: 8bit\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body
        context = ssl.create_default_context(cafile=self.cert)
        with smtplib.SMTP("127.0.0.1", self.gw.smtp_port, timeout=TIMEOUT) as client:
            client.starttls(context=context)
            client.ehlo()
            self.assertNotIn("starttls", client.esmtp_features)  # asked again after the handshake
            self.assertIn("8bitmime", client.esmtp_features)
            self.assertEqual(client.sendmail("sender@far.example", ["anyone@here.example"], message,
                                             mail_options=["BODY=8BITMIME"]), {})
        [(_, sender, _, _)] = listed_entries(self.gw.path("10000"))
        self.assertEqual(sender, b"<sender@far.example>", "the parameters are no part of the sender")
        [stored] = self.stored().values()
        self.assertEqual(stored, message[:-2])  # the last line end belongs to the end of the data

    @unittest.skipUnless(shutil.which("swaks"), "swaks is not installed")
    def test_swaks_with_tls_and_with_pipelining(self):
        for option, marker in (("--tls", b"TLS started"), ("--pipeline", b" -> MAIL FROM")):
            with self.subTest(option=option):
                result = self.run_client(["swaks", "--server", "127.0.0.1", "--port", str(self.gw.smtp_port),
                                          "--from", "s@far.example", "--to", "anyone@here.example",
                                          "--header", "Subject: swaks " + option, option])
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn(marker, result.stdout)
                self.assertIn(b"<~  250 OK" if option == "--tls" else b"<-  250 OK", result.stdout)
        # Pipelined: MAIL, RCPT and DATA went out before the first of their replies came back.
        sent = result.stdout.index(b" -> DATA")
        self.assertLess(sent, result.stdout.index(b"<-  250 Mail from"))
        subjects = sorted(re.search(rb"Subject: swaks --\w+", m).group(0) for m in self.stored().values())
        self.assertEqual(subjects, [b"Subject: swaks --pipeline", b"Subject: swaks --tls"])

    def test_curl_over_pop3s_and_smtps_with_the_generated_certificate(self):
        upload = os.path.join(self.home, "upload")
        with open(upload, "wb") as f:
            f.write(b"Subject: curl over tls\r\n\r\nsent by smtps\r\n")
        sent = self.run_client(["curl", "-sS", "--cacert", self.cert, "--url", "smtps://127.0.0.1:%d" % self.smtps_port,
                                "--mail-from", "c@far.example", "--mail-rcpt", "anyone@here.example",
                                "--upload-file", upload])
        self.assertEqual(sent.returncode, 0, sent.stderr)
        got = self.run_client(["curl", "-sS", "--cacert", self.cert, "-u", "anyone:x",
                               "pop3s://127.0.0.1:%d/1" % self.pop3s_port])
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(got.stdout, b"Subject: curl over tls\r\n\r\nsent by smtps\r\n")
        # Without the certificate curl cannot trust the gateway.
        untrusted = self.run_client(["curl", "-sS", "-u", "anyone:x", "pop3s://127.0.0.1:%d/1" % self.pop3s_port])
        self.assertNotEqual(untrusted.returncode, 0)


if __name__ == "__main__":
    unittest.main()
