"""The built postbox with its window on a real X server: the tray icon in a
real XEmbed tray host, its menu opened with the right button and chosen with
the keys, the window mapped, mail delivered, a postbox added in "Maintain
Postboxes" with the keyboard, the icon live while a dialog runs, a message
shown once when it is delivered while "Maintain Postboxes" is open or when a
POP3 session ends during its delivery's flush, the shutdown from the menu and
from signals, the store saved."""

import os
import shutil
import signal
import smtplib
import socket
import threading
import unittest
import warnings

from desktop import Desktop, DesktopGateway, missing_tools, tree_image, wait_until
from finger_responder import FingerResponder
from gateway import POSTBOX, wait_for_port
from test_setup import desktop_entry, exec_arguments

ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "wendmoor-postbox.desktop")
from robust_util import Conn, make_message, pop3_when_free, smtp_send

OPEN = ["Down", "Return"]                            # the first item
MAINTAIN = ["Down", "Down", "Return"]                 # the second
SHUTDOWN = ["Down", "Down", "Down", "Down", "Down", "Return"]  # the fifth, after Provider Mailboxes
# Long beside a POP3 login and STAT, so that a session can end while a delivery's flush runs.
SLOW_FLUSH_US = 2_000_000
ENVELOPE = 2  # the tree's image of a message


class DesktopTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        missing = missing_tools()
        if missing:
            self.skipTest("not installed: " + ", ".join(missing))
        self.cleanups = []

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            cleanup()

    def desktop(self, tray):
        desktop = Desktop(tray=tray)
        self.cleanups.append(desktop.close)
        return desktop

    def gateway(self, desktop, mail_server=None, extra_args=()):
        gw = DesktopGateway(desktop)
        self.cleanups.append(gw.cleanup)
        gw.extra_args = list(extra_args)
        # Not the first start, which shows the window with where the servers listen.
        gw.make_store()
        if mail_server:
            result = gw.admin("mail-server", mail_server, "acct")
            self.assertEqual(result.returncode, 0, result.stderr)
        return gw.start()

    def main_window(self, desktop):
        return desktop.visible_windows("--name", "^Postbox$")

    def choose_from_tray_menu(self, desktop, icon, keys, at):
        # Each click at its own spot, so that two quick clicks make no double-click;
        # a click that still counted as the second of a double-click opens no
        # menu, so the click is made again until the menu shows.
        for attempt in range(10):
            desktop.xdotool("mousemove", "--window", icon, str(at), str(at), "click", "3")
            if wait_until(lambda: desktop.visible_windows("--name", "^Popup menu$"), timeout=5):
                break
        else:
            self.fail("the tray menu did not open")
        # The open menu holds the keyboard.
        desktop.xdotool("key", "--delay", "50", *keys)
        self.assertTrue(wait_until(lambda: not desktop.visible_windows("--name", "^Popup menu$")),
                        "the tray menu did not close")

    def type_into(self, desktop, title, *steps):
        """Waits for the window titled title, points into it (without a window
        manager the keyboard follows the pointer) and plays the steps: lists of
        key names, or text to type."""
        windows = wait_until(lambda: desktop.visible_windows("--name", "^%s$" % title))
        self.assertTrue(windows, "%s did not open" % title)
        desktop.xdotool("mousemove", "--window", windows[0], "2", "2")
        for step in steps:
            if isinstance(step, str):
                desktop.xdotool("type", "--delay", "50", step)
            else:
                desktop.xdotool("key", "--delay", "50", *step)

    def add_postbox_from_the_tray(self, desktop, icon, name):
        self.choose_from_tray_menu(desktop, icon, MAINTAIN, at=10)
        # The focus starts on OK: Tab to Add, Enter opens "Add Postbox".
        self.type_into(desktop, "Maintain Postboxes", ["Tab", "Return"])
        self.type_into(desktop, "Add Postbox", name, ["Return"])
        self.assertTrue(wait_until(lambda: not desktop.visible_windows("--name", "^Add Postbox$")),
                        "Add Postbox did not close")
        # The focus is back on Add: Tab to the combo box, where Enter is OK.
        self.type_into(desktop, "Maintain Postboxes", ["Tab", "Return"])
        self.assertTrue(wait_until(lambda: not desktop.visible_windows("--name", "^Maintain Postboxes$")),
                        "Maintain Postboxes did not close")

    def test_the_tray_menu_opens_the_window_and_shuts_the_gateway_down(self):
        desktop = self.desktop(tray=True)
        gw = self.gateway(desktop)
        icons = wait_until(lambda: desktop.visible_windows("--classname", "^postbox$"))
        self.assertTrue(icons, "no tray icon: " + gw.stderr.decode(errors="replace"))
        self.assertEqual(len(icons), 1)
        icon = icons[0]
        self.assertEqual(self.main_window(desktop), [], "the window starts hidden")

        self.choose_from_tray_menu(desktop, icon, OPEN, at=5)
        self.assertTrue(wait_until(lambda: self.main_window(desktop)), "Open did not show the window")

        with smtplib.SMTP("127.0.0.1", gw.smtp_port, timeout=30) as smtp:
            smtp.sendmail("carol@example.org", ["anyone@office"], b"Subject: hi\r\n\r\nhello\r\n")
        self.assertTrue(gw.wait_for_log("Mail received from"), gw.lines)

        self.add_postbox_from_the_tray(desktop, icon, "bob")

        self.choose_from_tray_menu(desktop, icon, SHUTDOWN, at=16)
        self.assertEqual(gw.wait_exit(), 0, gw.stderr.decode(errors="replace"))
        listing = gw.admin("postboxes")
        self.assertEqual(listing.stdout.decode().splitlines(), ["anyone (default) 1", "bob 0"], listing.stderr)

    def test_the_tray_stays_live_while_a_dialog_runs(self):
        # "Maintain Postboxes" alone, and with "Add Postbox" open over it: the
        # icon's double-click shows the window, its menu opens, and its
        # Shutdown closes the dialogs first and ends the gateway.
        for nested in (False, True):
            with self.subTest(nested=nested):
                desktop = self.desktop(tray=True)
                gw = self.gateway(desktop)
                icons = wait_until(lambda: desktop.visible_windows("--classname", "^postbox$"))
                self.assertTrue(icons, "no tray icon: " + gw.stderr.decode(errors="replace"))
                icon = icons[0]
                self.choose_from_tray_menu(desktop, icon, MAINTAIN, at=10)
                dialogs = ["Maintain Postboxes"]
                if nested:
                    self.type_into(desktop, "Maintain Postboxes", ["Tab", "Return"])
                    dialogs.append("Add Postbox")
                for title in dialogs:
                    self.assertTrue(wait_until(lambda: desktop.visible_windows("--name", "^%s$" % title)),
                                    "%s did not open" % title)

                self.assertEqual(self.main_window(desktop), [])
                desktop.xdotool("mousemove", "--window", icon, "8", "8", "click", "--repeat", "2", "--delay", "80", "1")
                self.assertTrue(wait_until(lambda: self.main_window(desktop)),
                                "a double-click on the icon did not show the window")

                self.choose_from_tray_menu(desktop, icon, SHUTDOWN, at=16)
                self.assertEqual(gw.wait_exit(), 0, gw.stderr.decode(errors="replace"))
                for title in dialogs:
                    self.assertEqual(desktop.visible_windows("--name", "^%s$" % title), [])
                listing = gw.admin("postboxes")
                self.assertEqual(listing.stdout.decode().splitlines(), ["anyone (default) 0"], listing.stderr)

    def slowed_gateway(self, desktop):
        """A gateway whose data flushes strace slows down; killed at the end, as
        its shutdown would sync the store at that pace."""
        gw = DesktopGateway(desktop)
        self.cleanups.append(gw.cleanup)
        gw.make_store()  # the store's own syncs at its first start are not slowed
        gw.runner = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync",
                     "-e", f"inject=fdatasync:delay_enter={SLOW_FLUSH_US}"]
        if os.environ.get("POSTBOX_SANITIZED") == "1":  # no leak check under a tracer
            gw.env = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))}
        gw.start()
        self.cleanups.append(lambda: os.kill(traced_child(gw), signal.SIGKILL) if gw.process.poll() is None else None)
        for port in (gw.smtp_port, gw.pop3_port):
            self.assertTrue(wait_for_port(port, timeout=60), gw.stderr.decode(errors="replace"))
        return gw

    def envelopes_after_later_log_line(self, desktop, gw, window):
        """The messages the tree shows once everything posted so far is handled:
        a connection made now logs after it (an SMTP one, as a POP3 session's
        end would build a branch again)."""
        before = gw.count_lines("Connection made by SMTP")
        with smtplib.SMTP("127.0.0.1", gw.smtp_port, timeout=30):
            pass
        self.assertTrue(wait_until(lambda: gw.count_lines("Connection made by SMTP") > before))
        return wait_until(lambda: desktop.grab(window).count(tree_image(ENVELOPE)))

    @unittest.skipIf(shutil.which("strace") is None, "strace is not installed (tools/install-deps.sh)")
    def test_a_message_delivered_while_maintain_postboxes_is_open_shows_once(self):
        # The message's data arrive while the dialog holds the store: its links
        # wait, and are made as the dialog closes, about when the tree is built
        # again; the report that it was added comes after the slowed flush.
        for close in ("Escape", "Return"):
            with self.subTest(close=close):
                desktop = self.desktop(tray=True)
                gw = self.slowed_gateway(desktop)
                # The port probes' log lines have shown the window, of the same class.
                icon = wait_until(lambda: [w for w in desktop.visible_windows("--classname", "^postbox$")
                                           if w not in self.main_window(desktop)])
                self.assertEqual(len(icon or []), 1, "no tray icon: " + gw.stderr.decode(errors="replace"))
                smtp = Conn(gw.smtp_port)
                self.cleanups.append(smtp.sock.close)
                self.assertTrue(smtp.line().startswith(b"220"))
                for command in ("HELO tester", "MAIL FROM:<late@example.test>", "RCPT TO:<anyone@office>"):
                    self.assertTrue(smtp.command(command + "\r\n").startswith(b"250"), command)
                self.assertTrue(smtp.command("DATA\r\n").startswith(b"354"))
                self.choose_from_tray_menu(desktop, icon[0], MAINTAIN, at=10)
                self.assertTrue(wait_until(lambda: desktop.visible_windows("--name", "^Maintain Postboxes$")))
                smtp.send(b"Subject: late\r\n\r\nhello\r\n.\r\n")
                self.assertTrue(gw.wait_for_log("Mail received from <late@example.test>"), gw.lines)
                self.type_into(desktop, "Maintain Postboxes", [close])
                self.assertTrue(wait_until(lambda: not desktop.visible_windows("--name", "^Maintain Postboxes$")))
                self.assertTrue(smtp.line().startswith(b"250"))
                windows = self.main_window(desktop)  # shown by the log lines
                self.assertTrue(windows)
                shown = self.envelopes_after_later_log_line(desktop, gw, windows[0])
                self.assertEqual(shown, 1, "the message shows %s times" % shown)

    @unittest.skipIf(shutil.which("strace") is None, "strace is not installed (tools/install-deps.sh)")
    def test_a_message_shows_once_when_a_pop3_session_ends_during_its_flush(self):
        # A delivery links its message, then flushes (slowed down by strace),
        # then reports it added. A POP3 session that ends in between has the
        # branch built again, with the message: the report must not add it twice.
        desktop = self.desktop(tray=False)
        gw = self.slowed_gateway(desktop)
        windows = wait_until(lambda: self.main_window(desktop))
        self.assertTrue(windows, "the window did not show: " + gw.stderr.decode(errors="replace"))
        envelope = tree_image(ENVELOPE)
        self.assertEqual(desktop.grab(windows[0]).count(envelope), 0)

        acknowledged = threading.Event()
        message = make_message("slow@desktop.test", 2000)
        sender = threading.Thread(target=lambda: smtp_send(gw.smtp_port, ["<anyone@x>"], message)
                                  and acknowledged.set())
        sender.start()
        self.cleanups.append(sender.join)
        while True:  # until a session numbers the message, and ends
            client = pop3_when_free(gw.pop3_port, "anyone")
            listed = not client.command("STAT").startswith(b"+OK 0 ")
            self.assertEqual(client.quit(), b"+OK\r\n")
            if listed:
                break
            self.assertFalse(acknowledged.is_set(), "the flush ended before a session listed the message")
        self.assertFalse(acknowledged.is_set(), "the session did not end while the flush ran")
        sender.join()
        self.assertTrue(acknowledged.is_set())

        shown = self.envelopes_after_later_log_line(desktop, gw, windows[0])
        self.assertEqual(shown, 1, "the message shows %s times" % shown)

    def test_without_a_tray_the_window_shows_and_the_signals_work(self):
        desktop = self.desktop(tray=False)
        for stop in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=stop.name), FingerResponder(answer=b"Delivering 1 message\r\n") as finger:
                gw = self.gateway(desktop, mail_server=finger.address)
                self.assertTrue(wait_until(lambda: self.main_window(desktop)),
                                "the window did not show: exit %s %s\n%s" % (gw.process.poll(), gw.stderr,
                                                                             desktop.diagnostics()))
                gw.process.send_signal(signal.SIGUSR1)
                self.assertTrue(finger.wait_for_requests(1, timeout=60))
                self.assertEqual(finger.queries, [b"acct\r\n"])
                self.assertTrue(gw.wait_for_log("Delivering 1 message"), gw.lines)
                gw.process.send_signal(stop)
                self.assertEqual(gw.wait_exit(), 0, gw.stderr.decode(errors="replace"))
                self.assertTrue(wait_until(lambda: not self.main_window(desktop)))


    def test_the_first_start_says_in_the_log_where_the_servers_listen(self):
        desktop = self.desktop(tray=True)
        gw = DesktopGateway(desktop)
        self.cleanups.append(gw.cleanup)
        lines = ["SMTP server listening on 127.0.0.1:%d" % gw.smtp_port,
                 "POP3 server listening on 127.0.0.1:%d" % gw.pop3_port]
        gw.start()
        for line in lines:
            self.assertTrue(gw.wait_for_log(line), gw.lines)
        # Log lines: the window shows them.
        self.assertTrue(wait_until(lambda: self.main_window(desktop)), "the first start did not show the window")
        gw.process.send_signal(signal.SIGTERM)
        self.assertEqual(gw.wait_exit(), 0, gw.stderr.decode(errors="replace"))

        # Later starts say it on standard output only, and the window stays hidden.
        gw.start()
        self.assertTrue(wait_until(lambda: gw.count_lines(lines[1]) == 2), gw.lines)
        self.assertTrue(wait_until(lambda: desktop.visible_windows("--classname", "^postbox$")), "no tray icon")
        self.assertEqual(self.main_window(desktop), [], "a later start showed the window")
        gw.process.send_signal(signal.SIGTERM)
        self.assertEqual(gw.wait_exit(), 0, gw.stderr.decode(errors="replace"))

    def test_a_port_taken_by_another_program_is_said_in_the_log_with_the_reason(self):
        desktop = self.desktop(tray=True)
        with socket.socket() as other:
            other.bind(("127.0.0.1", 0))
            other.listen()
            gw = DesktopGateway(desktop)
            self.cleanups.append(gw.cleanup)
            gw.smtp_port = other.getsockname()[1]
            gw.make_store()
            gw.start()
            failed = "Failed to create sockets.  SMTP thread closing down."
            why = "SMTP server cannot listen on 127.0.0.1:%d: Address already in use" % gw.smtp_port
            self.assertTrue(gw.wait_for_log(why), gw.lines)
            # The servers' own line first, the cause after it; the window shows both.
            self.assertLess(gw.lines.index(failed), gw.lines.index(why))
            self.assertTrue(wait_until(lambda: self.main_window(desktop)), "the window did not show")
            self.assertEqual(gw.count_lines("POP3 server cannot listen"), 0)
            self.assertTrue(wait_for_port(gw.pop3_port, timeout=60))
            gw.process.send_signal(signal.SIGTERM)
            self.assertEqual(gw.wait_exit(), 0, gw.stderr.decode(errors="replace"))


    def test_the_desktop_entry_serves_a_store_of_the_users_own_on_ports_a_user_may_open(self):
        args = exec_arguments(desktop_entry(ENTRY)["Exec"])
        self.assertEqual(args, ["postbox", "--smtp-port", "2525", "--pop3-port", "1110", "--imap-port", "1143"])
        desktop = self.desktop(tray=True)
        gw = DesktopGateway(desktop)
        self.cleanups.append(gw.cleanup)
        # As from the menu: in the home folder, no store named; on loopback only, as every test listens.
        gw.command = [POSTBOX] + args[1:] + ["--listen", "127.0.0.1"]
        gw.env = {"HOME": gw.folder, "XDG_CONFIG_HOME": None, "POSTBOX_STORE": None}
        gw.store = os.path.join(gw.folder, ".config", "wendmoor-postbox", "store.sqlite")
        gw.start()
        said = {}
        for name, port in (("SMTP", 2525), ("POP3", 1110), ("IMAP", 1143)):
            listening = "%s server listening on 127.0.0.1:%d" % (name, port)
            taken = "%s server cannot listen on 127.0.0.1:%d: " % (name, port)  # another program may hold it
            self.assertTrue(wait_until(lambda: gw.count_lines(listening) or gw.count_lines(taken)), gw.lines)
            said[name] = gw.count_lines(listening) == 1
        self.assertTrue(os.path.exists(gw.store))
        if said["SMTP"] and said["POP3"]:
            with smtplib.SMTP("127.0.0.1", 2525, timeout=30) as smtp:
                smtp.sendmail("carol@example.org", ["anyone@office"], b"Subject: hi\r\n\r\nhello\r\n")
            self.assertTrue(gw.wait_for_log("Mail received from"), gw.lines)
            # Its mail in the folder it started in.
            self.assertEqual(len([f for f in os.listdir(gw.folder) if f.endswith(".pof")]), 1)
        gw.process.send_signal(signal.SIGTERM)
        self.assertEqual(gw.wait_exit(), 0, gw.stderr.decode(errors="replace"))
        self.assertEqual(gw.admin("postboxes").stdout.decode().splitlines(),
                         ["anyone (default) %d" % (1 if said["SMTP"] and said["POP3"] else 0)])


def traced_child(gw):
    """The pid of postbox under its tracer."""
    with open(f"/proc/{gw.process.pid}/task/{gw.process.pid}/children") as f:
        return int(f.read().split()[0])


if __name__ == "__main__":
    unittest.main()
