"""Standard output that nobody reads holds up neither the servers nor a shutdown."""

import fcntl
import os
import signal
import subprocess
import termios
import unittest

from gateway import POSTBOX, Gateway, wait_for_port, wait_until
from robust_util import Conn

F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


def queued_bytes(fd):
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), "little")


class StalledOutputTest(unittest.TestCase):
    def test_a_gateway_whose_output_is_not_read_serves_and_shuts_down(self):
        g = Gateway()  # only for its folder and ports: started here with a pipe nobody reads
        self.addCleanup(g.cleanup)
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
        process = subprocess.Popen([POSTBOX, "--headless", "--store", g.store, "--listen", "127.0.0.1",
                                    "--smtp-port", str(g.smtp_port), "--pop3-port", str(g.pop3_port), "--imap-port", "0",
                                    "--min-free-space", "0"],
                                   cwd=g.folder, stdout=write_end, stderr=subprocess.DEVNULL, env=g.env)
        os.close(write_end)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.assertTrue(wait_for_port(g.smtp_port))
        capacity = fcntl.fcntl(read_end, fcntl.F_GETPIPE_SZ) if hasattr(fcntl, "F_GETPIPE_SZ") else 4096

        # Connections until the pipe is full and the log waits behind it; each
        # one is still greeted and served.
        def stalled():
            with Conn(g.smtp_port, timeout=10) as conn:
                self.assertTrue(conn.line().startswith(b"220"))
                self.assertEqual(conn.command("QUIT\r\n"), b"221 OK\r\n")
            return queued_bytes(read_end) > capacity - 100
        self.assertTrue(wait_until(stalled, timeout=60, step=0), "the output pipe never filled")
        for _ in range(200):  # well past the pipe: served while the log waits
            with Conn(g.smtp_port, timeout=10) as conn:
                self.assertTrue(conn.line().startswith(b"220"))

        process.send_signal(signal.SIGTERM)
        try:
            code = process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("SIGTERM was not acted on while standard output was stalled")
        self.assertEqual(code, 0)
        first = os.read(read_end, 4096)
        self.assertIn(b"Connection made by SMTP Server\n", first)


if __name__ == "__main__":
    unittest.main()
