"""A Debian 12 container booted with systemd as its PID 1 (systemd-nspawn) and
a network of its own (loopback only), for the package's tests under a real
service manager. Its base image is made once by mmdebstrap from the machine's
own apt sources and kept under CACHE, so that a later run downloads nothing."""

import fcntl
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CACHE = os.environ.get("POSTBOX_CONTAINER_CACHE", "/var/cache/wendmoor-postbox-test")
SUITE = "bookworm"
# Enough for systemd to boot and for the package's dependencies; no documentation.
BASE_PACKAGES = ("systemd", "systemd-sysv", "dbus")
EXCLUDED = ("/usr/share/doc/*", "/usr/share/man/*", "/usr/share/locale/*", "/usr/share/info/*")
TOOLS = ("mmdebstrap", "systemd-nspawn", "nsenter", "dpkg-deb")
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}


def cannot_boot_reason():
    """Why this machine cannot boot a container, or None when it can try."""
    if os.geteuid() != 0:
        return "booting a container (systemd-nspawn) needs root, and this runs as uid %d" % os.geteuid()
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        return "%s not installed (tools/install-deps.sh installs them)" % ", ".join(missing)
    return None


def package_dependencies(deb):
    """The names the package depends on, without versions; the first of each choice."""
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, check=True,
                             timeout=60).stdout.decode()
    return sorted({d.split("|")[0].split("(")[0].strip() for d in depends.split(",") if d.strip()})


def base_image(packages):
    """The tarball of a minimal Debian with the packages, made once for each set of packages."""
    wanted = sorted(set(BASE_PACKAGES) | set(packages))
    key = hashlib.sha256((SUITE + " " + " ".join(wanted)).encode()).hexdigest()[:16]
    os.makedirs(CACHE, exist_ok=True)
    image = os.path.join(CACHE, f"{SUITE}-{key}.tar")
    with open(os.path.join(CACHE, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(image):
            options = [f"--dpkgopt=path-exclude={p}" for p in EXCLUDED]
            made = subprocess.run(["mmdebstrap", "--quiet", "--format=tar", "--variant=minbase",
                                   "--include=" + ",".join(wanted),
                                   *options, SUITE, image + ".new"], capture_output=True, timeout=900)
            if made.returncode != 0:
                raise RuntimeError("mmdebstrap failed: " + made.stderr.decode(errors="replace")[-2000:])
            os.replace(image + ".new", image)
    return image


def _children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def _command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


class BootFailed(Exception):
    """The container did not boot here, before anything of the package was in it
    (the words of systemd-nspawn and the container's console follow)."""


class Container:
    def __init__(self, image, name=None):
        self.name = name or f"postbox-test-{os.getpid()}"
        self.root = tempfile.mkdtemp(prefix="postbox-nspawn-")
        try:
            subprocess.run(["tar", "-C", self.root, "-xf", image], check=True, timeout=300)
        except BaseException:
            shutil.rmtree(self.root, ignore_errors=True)
            raise
        self.log_path = self.root + ".log"
        self.process = None
        self.leader = None

    def boot(self, timeout=120):
        """Starts the container and waits until its systemd has booted."""
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                ["systemd-nspawn", "--quiet", "--directory", self.root, "--boot", "--machine", self.name,
                 "--private-network", "--register=no", "--keep-unit", "--console=read-only"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + timeout
        while self.leader is None:
            if self.process.poll() is not None:
                raise BootFailed(self.log_tail())
            if time.monotonic() > deadline:
                raise BootFailed("its systemd did not start: " + self.log_tail())
            self.leader = self._find_systemd()
            time.sleep(0.1)
        # Until its systemd takes requests, systemctl says nothing (or "offline").
        state = ""
        while state in ("", "offline", "unknown"):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise BootFailed(f"its systemd did not boot ({state or 'no answer'}): " + self.log_tail())
            left = max(1.0, deadline - time.monotonic())
            state = self.run("systemctl", "is-system-running", "--wait", check=False, timeout=left).stdout.strip()
            if state in ("", "offline", "unknown"):
                time.sleep(0.1)
        if state not in ("running", "degraded"):
            raise BootFailed(f"it booted to {state!r}: " + self.log_tail())

    def _find_systemd(self):
        todo = [self.process.pid]
        while todo:
            pid = todo.pop()
            if pid != self.process.pid and _command_name(pid) == "systemd":
                return pid
            todo.extend(_children(pid))
        return None

    def log_tail(self, lines=15):
        with open(self.log_path, "rb") as f:
            return "\n".join(f.read().decode(errors="replace").splitlines()[-lines:])

    def run(self, *args, input=None, check=True, timeout=120):
        """A command inside the container (its every namespace, as root); text out."""
        result = subprocess.run(["nsenter", "--target", str(self.leader), "--all", *args], input=input,
                                capture_output=True, text=True, env=ENV, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{args} exited with {result.returncode}: {result.stdout}{result.stderr}")
        return result

    def net_command(self, *args):
        """The words that run a program of this machine in the container's network."""
        return ["nsenter", "--target", str(self.leader), "--net", *args]

    def net_python(self, code, *args, timeout=60):
        """Runs Python code of this machine in the container's network; returns the completed process."""
        return subprocess.run(self.net_command(sys.executable, "-c", code, *args), capture_output=True, text=True,
                              timeout=timeout)

    def net_python_start(self, code, *args):
        """The same, left running: standard input and output are pipes."""
        return subprocess.Popen(self.net_command(sys.executable, "-u", "-c", code, *args), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def path(self, inside):
        """Where a path of the container is on this machine."""
        return os.path.join(self.root, inside.lstrip("/"))

    def copy_in(self, source, inside):
        shutil.copy(source, self.path(inside))
        return inside

    def remove(self):
        """Powers the container off (killing it if it does not stop) and deletes its files."""
        if self.process is not None and self.process.poll() is None:
            if self.leader:
                self.run("systemctl", "poweroff", "--no-block", check=False, timeout=30)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=30)
        shutil.rmtree(self.root, ignore_errors=True)
        with_log = self.log_path
        if os.path.exists(with_log):
            os.unlink(with_log)
