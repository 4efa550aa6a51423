"""A real desktop for the window tests: Xvfb on a free display, a private
XDG_RUNTIME_DIR, optionally the trayer tray host, xdotool for the mouse and
the keys, and the built postbox started with its window (no --headless)."""

import ctypes
import os
import shutil
import subprocess
import tempfile
import threading
import time

from gateway import POSTBOX, Gateway, free_port, run_admin, wait_until

RESOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources")
WHITE = (255, 255, 255)

DEADLINE = 60.0  # seconds; generous for a loaded 2-core machine and the sanitizer build


def missing_tools():
    return [tool for tool in ("Xvfb", "trayer", "xdotool") if shutil.which(tool) is None]


class _X11:
    """Just enough of libX11 to ask who owns a selection."""

    def __init__(self):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XGetSelectionOwner.restype = ctypes.c_ulong
        self.lib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    def opens(self, display):
        handle = self.lib.XOpenDisplay(display.encode())
        if handle:
            self.lib.XCloseDisplay(handle)
        return bool(handle)

    def selection_owner(self, display, selection):
        handle = self.lib.XOpenDisplay(display.encode())
        if not handle:
            return 0
        try:
            return self.lib.XGetSelectionOwner(handle, self.lib.XInternAtom(handle, selection.encode(), 0))
        finally:
            self.lib.XCloseDisplay(handle)


class Desktop:
    """One X server, and the tray host when asked for."""

    def __init__(self, tray=True):
        self.runtime = tempfile.mkdtemp(prefix="postbox-xdg-")
        os.chmod(self.runtime, 0o700)
        self.processes = []
        self.logs = {}
        read_end, write_end = os.pipe()
        with self._log("Xvfb") as log:
            # -noreset: without it the server resets each time its last client
            # leaves (the check below, a closed wizard), and refuses whoever
            # connects in that moment.
            self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                          "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                                         stdout=subprocess.DEVNULL, stderr=log)
        os.close(write_end)
        self.processes.append(self.xvfb)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        env = dict(os.environ, DISPLAY=self.display, XDG_RUNTIME_DIR=self.runtime, QT_QPA_PLATFORM="xcb")
        # No session bus: the tray icon is an XEmbed icon in the tray host.
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.env = env
        # On a loaded machine clients were refused for a moment after Xvfb
        # named its display: nothing starts on it before one gets in.
        if not wait_until(lambda: _X11().opens(self.display), timeout=30):
            why = self.diagnostics()
            self.close()
            raise RuntimeError("Xvfb's display takes no clients\n" + why)
        if tray:
            trayer = [self._start_trayer()]

            # On a loaded machine the tray host may find the new display not
            # yet open to clients and give up: it is started again.
            def tray_taken():
                if trayer[0].poll() is not None:
                    trayer[0] = self._start_trayer()
                return _X11().selection_owner(self.display, "_NET_SYSTEM_TRAY_S0")

            if not wait_until(tray_taken):
                why = self.diagnostics()
                self.close()
                raise RuntimeError("trayer did not take the tray selection\n" + why)

    def _start_trayer(self):
        with self._log("trayer") as log:
            process = subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                 "--heighttype", "pixel", "--height", "24", "--transparent", "false"],
                env=self.env, stdout=subprocess.DEVNULL, stderr=log)
        self.processes.append(process)
        return process

    def _log(self, name):
        path = os.path.join(self.runtime, name + ".log")
        self.logs[name] = path
        return open(path, "wb")

    def diagnostics(self):
        """What the X server and the tray host said, and whether they still run."""
        text = "display %s; " % getattr(self, "display", "?")
        text += "; ".join("%s exit %s" % (p.args[0], p.poll()) for p in self.processes)
        for name, path in self.logs.items():
            with open(path, "rb") as log:
                text += "\n%s: %s" % (name, log.read().decode(errors="replace")[-2000:])
        if self.xvfb.poll() is None:
            tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env, capture_output=True, text=True,
                                  timeout=30)
            text += "\nwindows:\n" + tree.stdout[-3000:]
        return text

    @property
    def display_env(self):
        """What a program needs in its own environment to show its windows here."""
        return {key: self.env[key] for key in ("DISPLAY", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM")}

    def xdotool(self, *args):
        result = subprocess.run(["xdotool", *map(str, args)], env=self.env, capture_output=True, text=True,
                                timeout=30)
        return result.stdout.split()

    def window(self, name, timeout=DEADLINE):
        """The id of the visible window whose name matches, once there is one."""
        found = []
        if not wait_until(lambda: found.extend(self.visible_windows("--name", name)[:1]) or found, timeout=timeout):
            raise AssertionError("timed out waiting for window %s\n%s" % (name, self.diagnostics()))
        return found[0]

    def visible_windows(self, *criteria):
        """Ids of the mapped windows that xdotool search finds with the criteria."""
        return self.xdotool("search", "--onlyvisible", *criteria)

    def grab(self, window):
        """The window's pixels as the X server shows them."""
        result = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"], env=self.env, capture_output=True,
                                timeout=30, check=True)
        return Picture(result.stdout)

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)


class Picture:
    """An RGB picture read from binary PPM (as import and convert write it)."""

    def __init__(self, ppm):
        fields = []
        at = 0
        while len(fields) < 4:  # magic, width, height, maximum, split by white space
            while ppm[at:at + 1].isspace():
                at += 1
            end = at
            while not ppm[end:end + 1].isspace():
                end += 1
            fields.append(ppm[at:end])
            at = end
        assert fields[0] == b"P6" and fields[3] == b"255", fields
        self.width, self.height = int(fields[1]), int(fields[2])
        self.data = ppm[at + 1:at + 1 + 3 * self.width * self.height]

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.data[i:i + 3])

    def crop(self, left, top, width, height):
        rows = [self.data[3 * ((top + y) * self.width + left):3 * ((top + y) * self.width + left + width)]
                for y in range(height)]
        return Picture(b"P6 %d %d 255\n" % (width, height) + b"".join(rows))

    def count(self, image, transparent=WHITE):
        """How many times the image shows whole, its transparent pixels aside."""
        opaque = [(x, y, image.pixel(x, y)) for y in range(image.height) for x in range(image.width)
                  if image.pixel(x, y) != transparent]
        x0, y0, first = opaque[0]
        found = 0
        for y in range(y0, self.height - image.height + y0 + 1):
            for x in range(x0, self.width - image.width + x0 + 1):
                if self.pixel(x, y) == first and all(self.pixel(x - x0 + dx, y - y0 + dy) == colour
                                                     for dx, dy, colour in opaque):
                    found += 1
        return found


def tree_image(index):
    """Image index of the tree's strip (2: the message envelope)."""
    strip = subprocess.run(["convert", os.path.join(RESOURCES, "bitmaps", "100.bmp"), "-depth", "8", "ppm:-"],
                           capture_output=True, timeout=30, check=True)
    return Picture(strip.stdout).crop(16 * index, 0, 16, 16)


class DesktopGateway:
    """postbox with its window on a Desktop: ephemeral ports on 127.0.0.1, the
    store in a temporary folder that is also its working folder, and every
    line of standard output collected."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.folder = tempfile.mkdtemp(prefix="postbox-desktop-")
        self.store = os.path.join(self.folder, "store.sqlite")
        self.smtp_port = free_port()
        self.pop3_port = free_port()
        self.lines = []
        self.stderr = b""
        self._cond = threading.Condition()
        self.process = None
        self.runner = []  # a program that runs postbox, as strace does
        self.extra_args = []
        self.command = None  # the whole command line, in place of the one above
        self.env = {}

    def make_store(self):
        """One headless start and stop: the store exists, and the window's start is not the first."""
        Gateway(folder=self.folder).make_store()
        return self

    def start(self):
        args = self.command or self.runner + [POSTBOX, "--store", self.store, "--listen", "127.0.0.1",
                                              "--smtp-port", str(self.smtp_port), "--pop3-port", str(self.pop3_port),
                                              "--no-trace-fields", "--imap-port", "0"] + self.extra_args
        # A variable set to None in env is taken out of the environment.
        env = {key: value for key, value in dict(self.desktop.env, **self.env).items() if value is not None}
        self.process = subprocess.Popen(args, cwd=self.folder, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self._readers = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self._readers:
            reader.start()
        return self

    def _read_stdout(self):
        for raw in self.process.stdout:
            with self._cond:
                self.lines.append(raw.rstrip(b"\n").decode("latin-1"))
                self._cond.notify_all()

    def _read_stderr(self):
        self.stderr = self.process.stderr.read()

    def wait_for_log(self, prefix, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not any(line.startswith(prefix) for line in self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    return False
                self._cond.wait(min(left, 0.5))
            return True

    def count_lines(self, prefix):
        with self._cond:
            return sum(line.startswith(prefix) for line in self.lines)

    def wait_exit(self, timeout=DEADLINE):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def admin(self, *args):
        return run_admin(self.store, self.folder, dict(os.environ), *args)

    def cleanup(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for reader in getattr(self, "_readers", []):
            reader.join(timeout=5)
        if self.process:
            self.process.stdout.close()
            self.process.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)
