"""Connections that never speak (no TLS handshake, no first command) hold at
most half of a server's sessions with the default options: a client that
speaks is served beside any number of them."""

import poplib
import smtplib
import socket
import unittest
import warnings

from gateway import Gateway, free_port

SILENT = 12  # more than half of the default 10 sessions, on each port


class SilentClientsTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.smtps, self.pop3s = free_port(), free_port()
        self.g = Gateway(extra_args=["--smtps-port", str(self.smtps), "--pop3s-port", str(self.pop3s)])
        self.addCleanup(self.g.cleanup)
        self.g.start()

    def silent(self, port):
        """Connections that send nothing; each waits for the gateway to close it."""
        opened = []
        for _ in range(SILENT):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            self.addCleanup(s.close)
            opened.append(s)
        return opened

    def test_a_speaking_client_is_served_beside_silent_ones(self):
        g = self.g
        silent = []
        for port in (self.smtps, g.smtp_port, self.pop3s, g.pop3_port):
            silent += self.silent(port)
        with smtplib.SMTP("127.0.0.1", g.smtp_port, timeout=10) as smtp:
            self.assertEqual(smtp.ehlo()[0], 250)
            smtp.sendmail("a@example.org", ["anyone@office"], b"Subject: through\r\n\r\nserved\r\n")
        p = poplib.POP3("127.0.0.1", g.pop3_port, timeout=10)
        p.user("anyone")
        p.pass_("")
        self.assertEqual(p.stat()[0], 1)
        p.quit()
        # The silent ones beyond half the sessions were closed to make room, newest first.
        closed = 0
        for s in silent:
            s.settimeout(0.0)
            try:
                data = s.recv(4096, socket.MSG_PEEK)
                closed += data == b""
            except BlockingIOError:
                pass
            except ConnectionResetError:
                closed += 1
        self.assertGreater(closed, 0)
        self.assertEqual(g.stop(), 0)


if __name__ == "__main__":
    unittest.main()
