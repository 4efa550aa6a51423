"""A terminal mail reader run as a user runs it: in a terminal (a tmux
session of the test's own, on a socket in a temporary folder), read from
the screen and typed at with tmux's send-keys."""

import os
import shutil
import subprocess
import tempfile

from gateway import wait_until


class Terminal:
    def __init__(self, command, env=None, width=160, height=40):
        self.folder = tempfile.mkdtemp(prefix="postbox-tty-")
        self.socket = os.path.join(self.folder, "tmux.sock")
        self.env = dict(os.environ, TERM="xterm-256color", **(env or {}))
        self._tmux("new-session", "-d", "-s", "reader", "-x", str(width), "-y", str(height), command)

    def _tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], env=self.env, capture_output=True,
                              text=True, timeout=30)

    def screen(self):
        return self._tmux("capture-pane", "-p", "-t", "reader").stdout

    def wait_for(self, text, timeout=60.0):
        """Waits until text shows on the screen; the screen is in the failure message."""
        found = wait_until(lambda: text in self.screen(), timeout=timeout, step=0.2)
        assert found, f"{text!r} did not show on the screen:\n{self.screen()}"

    def keys(self, *keys):
        self._tmux("send-keys", "-t", "reader", *keys)

    def type(self, text):
        self._tmux("send-keys", "-t", "reader", "-l", text)

    def alive(self):
        return self._tmux("has-session", "-t", "reader").returncode == 0

    def close(self):
        self._tmux("kill-server")
        shutil.rmtree(self.folder, ignore_errors=True)


def have_tmux():
    return shutil.which("tmux") is not None
