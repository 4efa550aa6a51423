"""The Debian package of this checkout, built once by tools/make-deb.sh for
every test that needs it: tests that run side by side wait for one build of
the same checkout and then share its result."""

import fcntl
import hashlib
import os
import re
import subprocess
import tempfile

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_TIMEOUT = 1800


class Build:
    def __init__(self, folder, code, output, checkout_changed):
        self.folder = folder
        self.code = code
        self.output = output
        self.checkout_changed = checkout_changed
        debs = [n for n in os.listdir(folder) if re.fullmatch(r"wendmoor-postbox_[0-9.]+_[a-z0-9]+\.deb", n)]
        self.deb = os.path.join(folder, debs[0]) if len(debs) == 1 else None


def git_status():
    return subprocess.run(["git", "-C", TOP, "status", "--porcelain", "--ignored=no"], capture_output=True,
                          timeout=60).stdout


def checkout_files():
    """The files make-deb.sh takes (tracked and new ones, without ignored ones)."""
    listed = subprocess.run(["git", "-C", TOP, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True, check=True, timeout=60).stdout
    return sorted(p for p in listed.decode().split("\0") if p and os.path.isfile(os.path.join(TOP, p)))


def checkout_key():
    """Names the checkout's content: the same files with the same bytes and modes give the same key."""
    digest = hashlib.sha256()
    for path in checkout_files():
        full = os.path.join(TOP, path)
        digest.update(path.encode() + b"\0" + oct(os.stat(full).st_mode).encode() + b"\0")
        with open(full, "rb") as f:
            digest.update(hashlib.sha256(f.read()).digest())
    return digest.hexdigest()[:20]


def built_package():
    """The build of this checkout as it is now, made here or by a test before."""
    folder = os.path.join(tempfile.gettempdir(), f"postbox-deb-{checkout_key()}")
    os.makedirs(folder, exist_ok=True)
    with open(folder + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # Only a build that succeeded is kept for later runs.
        result_path = os.path.join(folder, "result")
        if os.path.exists(result_path):
            with open(result_path) as f:
                changed = bool(int(f.read()))
            with open(os.path.join(folder, "output"), "rb") as f:
                return Build(folder, 0, f.read().decode(errors="replace"), changed)
        before = git_status()
        build = subprocess.run(["bash", os.path.join(TOP, "tools", "make-deb.sh"), folder],
                               capture_output=True, timeout=BUILD_TIMEOUT)
        changed = git_status() != before
        output = (build.stdout + build.stderr).decode(errors="replace")
        if build.returncode == 0:
            with open(os.path.join(folder, "output"), "w") as f:
                f.write(output)
            with open(result_path + ".new", "w") as f:
                f.write(f"{int(changed)}\n")
            os.replace(result_path + ".new", result_path)
    return Build(folder, build.returncode, output, changed)
