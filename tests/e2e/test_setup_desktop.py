"""The real setup wizard from an installation medium on an X server (Xvfb,
no window manager), driven through its six pages to Finish with xdotool; the
gateway it installs then takes a message by SMTP and gives it back by POP3."""

import os
import subprocess
import unittest

from desktop import Desktop, missing_tools
from gateway import POSTBOX
from test_setup import BIN, LaunchedGateway, MediumCase, check_launchers, deliver_and_collect, desktop_entry

SETUP_WINDOW = "^Wendmoor Postbox Setup$"
MESSAGE_WINDOW = "^setup$"


def mul_div(a, b, c):
    return (a * b + c // 2) // c


class WizardWindow:
    """Clicks and types at the wizard's controls, placed in dialog units: the
    font's base units are those that give the wizard its 371 x 244 units."""

    def __init__(self, x, window):
        self.x, self.id = x, window
        width, height = self._size()
        self.base_x = next(b for b in range(1, 64) if mul_div(371, b, 4) == width)
        self.base_y = next(b for b in range(1, 64) if mul_div(244, b, 8) == height)

    def _size(self):
        values = dict(line.split("=") for line in self.x.xdotool("getwindowgeometry", "--shell", self.id))
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def click(self, x, y):
        """Clicks at wizard units x, y."""
        self.x.xdotool("mousemove", "--window", self.id, mul_div(x, self.base_x, 4), mul_div(y, self.base_y, 8),
                       "click", "1")

    def button(self, x, width=61):
        self.click(x + width // 2, 228)

    def next(self):
        self.button(95)

    def field(self, x, y, text):
        """Replaces the text of the edit field at page units x, y."""
        self.click(106 + x + 30, 12 + y + 6)
        self.x.xdotool("key", "ctrl+a", "BackSpace")
        self.x.xdotool("type", "--delay", "5", text)


@unittest.skipIf(missing_tools(), "needs Xvfb and xdotool")
class DesktopSetupTest(MediumCase):
    def setUp(self):
        super().setUp()
        self.x = Desktop(tray=False)
        self.addCleanup(self.x.close)

    def start_setup(self):
        env = dict(self.home.env, **self.x.display_env)
        # Its messages go to a file: a pipe nobody reads while the wizard is
        # driven would stop setup once full.
        self.setup_log = os.path.join(self.home.folder, "setup.log")
        with open(self.setup_log, "wb") as log:
            process = subprocess.Popen([os.path.join(self.medium, "setup")], cwd=self.medium, env=env,
                                       stdout=subprocess.DEVNULL, stderr=log)

        def stop():
            if process.poll() is None:
                process.kill()
            process.wait()
        self.addCleanup(stop)
        self.setup = process
        return process

    def setup_output(self):
        with open(self.setup_log, "rb") as log:
            return "setup exit %s:\n%s" % (self.setup.poll(), log.read().decode(errors="replace")[-3000:])

    def window(self, name):
        """The window once shown, or a failure that says what setup said."""
        try:
            return self.x.window(name)
        except AssertionError as failure:
            raise AssertionError("%s\n%s" % (failure, self.setup_output())) from None

    def test_wizard_through_six_pages_installs_a_working_gateway(self):
        install_folder = os.path.join(self.home.folder, "Wendmoor Postbox")
        setup = self.start_setup()
        wizard = WizardWindow(self.x, self.window(SETUP_WINDOW))
        wizard.next()                                    # welcome
        wizard.click(106 + 43 + 30, 12 + 160 + 8)        # licence: Accept
        wizard.next()
        wizard.field(4, 24, "mail.provider.example")     # mail server
        wizard.field(4, 84, "bloggs")                    # account name
        wizard.next()
        wizard.field(4, 72, "fred")                      # postbox name
        wizard.field(4, 112, "s3cret word")              # password
        wizard.next()
        wizard.field(5, 36, install_folder)              # install folder
        wizard.next()
        wizard.next()                                    # program group: Finish
        box = self.window(MESSAGE_WINDOW)
        self.x.xdotool("mousemove", "--window", box, 5, 5, "click", "1")
        self.x.xdotool("key", "Return")
        self.assertEqual(setup.wait(timeout=120), 0, self.setup_output())

        with open(POSTBOX, "rb") as built, open(os.path.join(install_folder, "postbox"), "rb") as installed:
            self.assertEqual(built.read(), installed.read())
        check_launchers(self, self.home)
        self.assertEqual(desktop_entry(self.home.launcher("Wendmoor Postbox.desktop"))["Path"], install_folder)
        gateway = LaunchedGateway(self.home)
        try:
            deliver_and_collect(self, gateway, "fred", "s3cret word", b"through the wizard")
        finally:
            self.assertEqual(gateway.stop(), 0)
        shown = subprocess.run([os.path.join(BIN, "postbox"), "mail-server"], env=self.home.env,
                               capture_output=True, timeout=60)
        self.assertIn(b"mail.provider.example", shown.stdout)
        self.assertIn(b"bloggs", shown.stdout)

    def test_cancel_ends_setup_with_nothing_installed(self):
        setup = self.start_setup()
        wizard = WizardWindow(self.x, self.window(SETUP_WINDOW))
        wizard.next()
        wizard.button(286)                               # Cancel
        self.assertEqual(setup.wait(timeout=60), 1)
        self.assertFalse(os.path.exists(self.home.store))
        self.assertFalse(os.path.exists(self.home.group))


if __name__ == "__main__":
    unittest.main()
