"""The administration subcommands against the gateway running with its window
on a real X server: a postbox added through the control socket shows in the
window's tree at once and takes mail, a mail server set through it is the one
the next finger request asks, and the window's Shutdown saves them."""

import os
import smtplib
import signal
import unittest
import warnings

import test_desktop
from desktop import Desktop, DesktopGateway, missing_tools, tree_image, wait_until
from finger_responder import FingerResponder
from gateway import wait_for_port

# The tree's images: the default postbox, another postbox, a message.
DEFAULT_POSTBOX, POSTBOX, ENVELOPE = 0, 1, 2


class DesktopAdminTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        missing = missing_tools()
        if missing:
            self.skipTest("not installed: " + ", ".join(missing))

    def admin(self, gw, *args, code=0):
        result = gw.admin(*args)
        self.assertEqual(result.returncode, code, (args, result.stdout, result.stderr))
        return result

    def shown(self, desktop, window, image):
        return desktop.grab(window).count(tree_image(image))

    def test_a_postbox_added_while_the_window_runs_shows_takes_mail_and_is_saved(self):
        desktop = Desktop(tray=True)
        self.addCleanup(desktop.close)
        gw = DesktopGateway(desktop)
        self.addCleanup(gw.cleanup)
        gw.start()
        for port in (gw.smtp_port, gw.pop3_port):
            self.assertTrue(wait_for_port(port, timeout=60), gw.stderr.decode(errors="replace"))
        socket_path = gw.store + ".control"
        self.assertTrue(wait_until(lambda: os.path.exists(socket_path)), gw.lines)
        # The port probes' log lines have shown the window; the tray icon is of the same class.
        window = wait_until(lambda: desktop.visible_windows("--name", "^Postbox$"))
        self.assertTrue(window, gw.stderr.decode(errors="replace"))
        window = window[0]
        icon = wait_until(lambda: [w for w in desktop.visible_windows("--classname", "^postbox$") if w != window])
        self.assertEqual(len(icon or []), 1, "no tray icon: " + gw.stderr.decode(errors="replace"))
        self.assertTrue(wait_until(lambda: self.shown(desktop, window, DEFAULT_POSTBOX) == 1))
        self.assertEqual(self.shown(desktop, window, POSTBOX), 0)

        self.admin(gw, "add-postbox", "wilma")
        self.assertTrue(wait_until(lambda: self.shown(desktop, window, POSTBOX) == 1),
                        "the tree does not show the added postbox")
        self.assertTrue(gw.wait_for_log("Administration: add-postbox wilma"), gw.lines)

        with smtplib.SMTP("127.0.0.1", gw.smtp_port, timeout=30) as smtp:
            smtp.sendmail("carol@example.org", ["wilma@office"], b"Subject: hi\r\n\r\nfor wilma\r\n")
        self.assertTrue(wait_until(lambda: self.shown(desktop, window, ENVELOPE) == 1),
                        "the tree does not show the delivered message")
        self.assertEqual(self.admin(gw, "postboxes").stdout.decode().splitlines(),
                         ["anyone (default) 0", "wilma 1"])

        with FingerResponder(answer=b"Delivering 1 message\r\n") as finger:
            self.admin(gw, "mail-server", finger.address, "acct")
            gw.process.send_signal(signal.SIGUSR1)
            self.assertTrue(finger.wait_for_requests(1, timeout=60), gw.lines)
            self.assertEqual(finger.queries, [b"acct\r\n"])

        test_desktop.DesktopTest.choose_from_tray_menu(self, desktop, icon[0], test_desktop.SHUTDOWN, at=16)
        self.assertEqual(gw.wait_exit(), 0, gw.stderr.decode(errors="replace"))
        self.assertFalse(os.path.exists(socket_path))
        self.assertEqual(self.admin(gw, "postboxes").stdout.decode().splitlines(),
                         ["anyone (default) 0", "wilma 1"])
        self.assertEqual(self.admin(gw, "mail-server").stdout.decode().splitlines()[:2],
                         ["Mail Server: " + finger.address, "Host Name: acct"])


if __name__ == "__main__":
    unittest.main()
