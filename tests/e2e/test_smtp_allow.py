"""--smtp-allow: SMTP connections from addresses outside the list get
"554 Access denied" and are closed and logged; those inside deliver as before,
over IPv4 and IPv6 (an IPv4 client on a dual-stack socket matches the IPv4
entries); POP3 is not concerned. Loopback has the whole of 127.0.0.0/8, so the
test's clients pick their source address there."""

import poplib
import smtplib
import socket
import unittest
import warnings

from gateway import Gateway, free_port

DENIED = b"554 Access denied\r\n"


def first_bytes(host, port, source):
    """Everything the server sends a client connecting from source before it closes (or 5 s pass)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.bind((source, 0))
        s.connect((host, port))
        data = b""
        try:
            while True:
                chunk = s.recv(512)
                if not chunk:
                    return data, True
                data += chunk
                if data.startswith(b"220"):
                    return data, False  # served: the greeting came
        except socket.timeout:
            return data, False


class SmtpAllowTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.gw = None

    def tearDown(self):
        if self.gw:
            self.gw.cleanup()

    def start(self, allow, listen="127.0.0.1"):
        self.gw = Gateway(listen=listen, extra_args=["--smtp-allow", allow]).make_store().start()
        return self.gw

    def test_who_is_served_and_who_is_turned_away(self):
        cases = [
            # (list, listening address, client host, source, served)
            ("127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2", False),
            ("127.0.0.0/30, ::1", "127.0.0.1", "127.0.0.1", "127.0.0.3", True),
            ("127.0.0.0/30, ::1", "127.0.0.1", "127.0.0.1", "127.0.0.4", False),
            ("::1,127.0.0.1", "::", "::1", "::1", True),
            ("::1,127.0.0.1", "::", "127.0.0.1", "127.0.0.2", False),
            ("::1,127.0.0.1", "::", "127.0.0.1", "127.0.0.1", True),
            ("::1", "::", "127.0.0.1", "127.0.0.1", False),
        ]
        for allow, listen, host, source, served in cases:
            with self.subTest(allow=allow, listen=listen, source=source):
                gw = self.start(allow, listen)
                refused_before = gw.count_log("SMTP connection from*")
                data, closed = first_bytes(host, gw.smtp_port, source)
                if served:
                    self.assertTrue(data.startswith(b"220 "), data)
                    self.assertFalse(closed)
                else:
                    self.assertEqual(data, DENIED)
                    self.assertTrue(closed)
                    self.assertTrue(gw.wait_for_log(
                        f"SMTP connection from {source} refused: not an allowed address"), gw.lines)
                self.assertEqual(gw.count_log("SMTP connection from*"), refused_before + (0 if served else 1))
                self.assertEqual(gw.stop(), 0)
                gw.cleanup()
                self.gw = None

    def test_allowed_client_delivers_and_pop3_is_not_concerned(self):
        gw = self.start("127.0.0.1/32")
        with smtplib.SMTP("127.0.0.1", gw.smtp_port, timeout=10) as client:
            client.sendmail("relay@example.net", ["anyone@office.test"], b"Subject: in\r\n\r\nallowed\r\n")
        self.assertTrue(gw.wait_for_log("Mail received from*"))
        with self.assertRaises(smtplib.SMTPConnectError) as refused:
            smtplib.SMTP("127.0.0.1", gw.smtp_port, timeout=10, source_address=("127.0.0.9", 0))
        self.assertEqual(refused.exception.smtp_code, 554)
        pop = poplib.POP3("127.0.0.1", gw.pop3_port, timeout=10)
        self.assertTrue(pop.getwelcome().startswith(b"+OK"))
        pop.quit()
        self.assertEqual(gw.count_log("Mail received from*"), 1)

    def test_a_malformed_list_stops_the_start(self):
        for allow in ("127.0.0.1,", "mail.example.net", "10.0.0.0/33"):
            with self.subTest(allow=allow):
                gw = Gateway(extra_args=["--smtp-allow", allow], smtp_port=free_port())
                gw.start(wait=False)
                code = gw.process.wait(timeout=30)
                gw.join_readers()
                self.assertNotEqual(code, 0)
                self.assertIn("--smtp-allow", gw.stderr)
                gw.cleanup()


if __name__ == "__main__":
    unittest.main()
