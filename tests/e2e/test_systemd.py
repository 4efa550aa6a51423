"""The Debian package under a real systemd: a Debian 12 container booted with
systemd-nspawn gets the package built from this checkout, and the installed
unit is checked as an administrator meets it: the service runs with its
status, mail goes in on 25 and out on 110, a taken port fails at once and
says what to do, refusals reach `journalctl -p warning`, idle clients do not
hold up a restart, kill -9 brings it back with the mail, upgrade, downgrade
and reinstall keep the timer running and the conffile as it was, remove keeps
the mail and purge deletes it. The steps run in their numbered order on one
container."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from container import BootFailed, Container, base_image, cannot_boot_reason, package_dependencies
from package_build import built_package

STATE = "/var/lib/wendmoor-postbox"
STORE = STATE + "/store.sqlite"
DEFAULTS = "/etc/default/wendmoor-postbox"
UNIT = "wendmoor-postbox.service"
TIMER = "wendmoor-postbox-collect.timer"
PACKAGE, UPGRADE = "/root/wendmoor-postbox.deb", "/root/wendmoor-postbox-upgrade.deb"
OPTIONS = 'POSTBOX_OPTIONS="--smtp-allow 127.0.0.1 --max-sessions 2 --finger-timeout 5"\n'
# How long a session's end waits for its client to close, outside a shutdown.
DRAIN_LIMIT = 2.0

SEND = """
import smtplib, ssl, sys
with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
    s.starttls(context=ssl._create_unverified_context())
    s.sendmail("provider@example.net", sys.argv[1].split(","), sys.argv[2].encode())
"""
FETCH = """
import poplib, ssl, sys
p = poplib.POP3("127.0.0.1", 110, timeout=30)
p.stls(context=ssl._create_unverified_context())
p.user(sys.argv[1])
p.pass_(sys.argv[2])
for n in range(1, p.stat()[0] + 1):
    print(b"\\n".join(p.retr(n)[1]).decode().split("\\n\\n", 1)[1])
p.quit()
"""
HOLD_PORT = """
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)
print("held", flush=True)
sys.stdin.read()
"""
# Connects from 127.0.0.2 (outside --smtp-allow), then holds the two sessions
# --max-sessions lets in while three more are refused.
REFUSALS = """
import socket
outside = socket.create_connection(("127.0.0.1", 25), timeout=30, source_address=("127.0.0.2", 0))
outside.recv(100)
outside.close()
held = [socket.create_connection(("127.0.0.1", 25), timeout=30) for _ in range(2)]
for h in held:
    assert h.recv(100).startswith(b"220")
for _ in range(3):
    with socket.create_connection(("127.0.0.1", 25), timeout=30) as c:
        assert c.recv(100).startswith(b"421"), "not refused"
"""
# Two idle clients, SMTP after HELO and POP3 after its login; prints what each
# is told until the gateway closes, without closing first.
IDLE = """
import socket, sys
smtp = socket.create_connection(("127.0.0.1", 25), timeout=30)
smtp.recv(200)
smtp.sendall(b"HELO reader\\r\\n")
smtp.recv(200)
pop3 = socket.create_connection(("127.0.0.1", 110), timeout=30)
pop3.recv(200)
pop3.sendall(b"USER " + sys.argv[1].encode() + b"\\r\\n")
pop3.recv(200)
pop3.sendall(b"PASS " + sys.argv[2].encode() + b"\\r\\n")
assert pop3.recv(200).startswith(b"+OK")
print("idle", flush=True)
for s in (smtp, pop3):
    told = b""
    while chunk := s.recv(200):
        told += chunk
    print(repr(told), flush=True)
"""

_container = None


def skip_module(reason):
    print(f"test_systemd skipped: {reason}", flush=True)
    sys.exit(77)


def setUpModule():
    global _container
    if os.environ.get("POSTBOX_SANITIZED") == "1":
        skip_module("the package is the same build under every preset; it is tried under the ci preset")
    reason = cannot_boot_reason()
    if reason:
        skip_module("this machine cannot boot a container: " + reason)
    # POSTBOX_TEST_DEB: a package built before, to try these tests on it.
    deb = os.environ.get("POSTBOX_TEST_DEB")
    if not deb:
        build = built_package()
        if build.code != 0 or build.deb is None:
            raise RuntimeError("the package did not build: " + build.output[-4000:])
        deb = build.deb
    try:
        image = base_image(package_dependencies(deb))
    except RuntimeError as e:
        skip_module(f"this machine cannot make the container's base image ({e})")
    _container = Container(image)
    try:
        _container.boot()
        _container.copy_in(deb, PACKAGE)
        make_upgrade(deb, _container.path(UPGRADE))
    except BaseException as e:
        # No tearDownModule follows a setUpModule that did not finish.
        _container.remove()
        if isinstance(e, BootFailed):
            words = [l.strip() for l in str(e).splitlines() if l.strip()]
            skip_module("this machine cannot boot a container: " + " | ".join(words[:1] + words[-2:]))
        raise


def tearDownModule():
    if _container is not None:
        _container.remove()


def make_upgrade(deb, target):
    """The same package with a higher version, as the next release would be."""
    work = tempfile.mkdtemp(prefix="postbox-upgrade-")
    try:
        subprocess.run(["dpkg-deb", "-R", deb, work + "/p"], check=True, timeout=120)
        control = work + "/p/DEBIAN/control"
        with open(control) as f:
            text = f.read()
        with open(control, "w") as f:
            f.write(re.sub(r"(?m)^Version: (.*)$", r"Version: \1+next1", text))
        subprocess.run(["dpkg-deb", "--build", "--root-owner-group", work + "/p", target], check=True,
                       capture_output=True, timeout=300)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def wait_for(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not (result := condition()):
        if time.monotonic() > deadline:
            return result
        time.sleep(0.1)
    return result


class SystemdTest(unittest.TestCase):
    @property
    def c(self):
        return _container

    def admin(self, *args, input=None):
        return self.c.run("postbox", "--store", STORE, *args, input=input)

    def unit(self, prop, unit=UNIT):
        return self.c.run("systemctl", "show", "-P", prop, unit).stdout.strip()

    def journal(self, priority=None):
        args = ["journalctl", "-u", UNIT, "-o", "cat", "--no-pager"] + (["-p", priority] if priority else [])
        return self.c.run(*args).stdout.splitlines()

    def wait_for_journal(self, pattern, priority=None):
        found = wait_for(lambda: [l for l in self.journal(priority) if re.fullmatch(pattern, l)], 60)
        self.assertTrue(found, f"no line {pattern!r} in the journal{' at ' + priority if priority else ''}: "
                               + "\n".join(self.journal()[-10:]))
        return found

    def systemctl(self, verb, unit):
        """systemctl VERB UNIT, once more where the unit's process could not be
        put into its cgroup (219/CGROUP: a fault of some sandboxes' cgroups, not
        of the unit)."""
        for attempt in range(3):
            result = self.c.run("systemctl", verb, unit, check=False)
            if result.returncode == 0 or self.unit("ExecMainStatus", unit) != "219":
                break
            print(f"\nsystemctl {verb} {unit}: 219/CGROUP, once more", flush=True)
        self.assertEqual(result.returncode, 0, self.c.run("journalctl", "-n", "20", "--no-pager").stdout)

    def wait_active(self):
        def running():
            state = self.unit("ActiveState")
            if state == "failed" and self.unit("ExecMainStatus") == "219":
                # Its restarts all met the sandbox's cgroup fault (see systemctl above).
                print("\nthe gateway's restarts failed with 219/CGROUP; started once more", flush=True)
                self.c.run("systemctl", "reset-failed", UNIT)
                self.c.run("systemctl", "start", UNIT, check=False)
            return state == "active" and self.unit("SubState") == "running"

        self.assertTrue(wait_for(running), self.c.run("systemctl", "status", "--no-pager", UNIT, check=False).stdout)

    def net(self, code, *args):
        result = self.c.net_python(code, *args)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def fetch(self):
        """fred's messages, each once: their bodies in sorted order."""
        return sorted(self.net(FETCH, "fred", "fred-secret").splitlines())

    def dpkg(self, *args, timeout=120):
        started = time.monotonic()
        result = self.c.run("dpkg", *args, input="", check=False, timeout=timeout)
        print(f"\ndpkg {' '.join(args)}: {time.monotonic() - started:.1f} s", flush=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def test_1_installed_it_runs_as_its_user_with_its_status(self):
        self.dpkg("-i", PACKAGE)
        self.wait_active()
        self.assertEqual(self.unit("StatusText"), "1 postbox, 0 messages")
        status = self.c.run("cat", f"/proc/{self.unit('MainPID')}/status").stdout
        uid = self.c.run("id", "-u", "postbox").stdout.strip()
        self.assertRegex(status, rf"(?m)^Uid:\s+{uid}\s")
        self.assertRegex(status, r"(?m)^CapEff:\s+0000000000000400$")  # CAP_NET_BIND_SERVICE alone

    def test_2_mail_in_on_25_and_out_on_110_counted_once(self):
        self.admin("add-postbox", "fred")
        self.admin("set-password", "fred", input="fred-secret\n")
        self.net(SEND, "fred@office", "Subject: one\r\n\r\nfor fred alone")
        self.net(SEND, "fred@office,anyone@office", "Subject: two\r\n\r\nfor fred and anyone")
        self.assertEqual(self.fetch(), ["for fred alone", "for fred and anyone"])
        # A message in two postboxes counts once.
        self.assertTrue(wait_for(lambda: self.unit("StatusText") == "2 postboxes, 2 messages"),
                        self.unit("StatusText"))

    def test_3_a_taken_port_fails_at_once_and_says_what_to_do(self):
        self.systemctl("stop", UNIT)
        holder = self.c.net_python_start(HOLD_PORT, "25")
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held", holder.stderr.read() if holder.poll() else "")
            # The reinstall starts the service, which ends at once; dpkg does not wait for it.
            result = self.dpkg("-i", PACKAGE, timeout=60)
            self.assertIn("wendmoor-postbox: not started, a port it serves is taken (journalctl -u wendmoor-postbox "
                          "names it): stop the other mail server, or set other ports in /etc/default/wendmoor-postbox",
                          result.stderr)
            self.assertTrue(wait_for(lambda: self.unit("ActiveState") == "failed"), self.unit("ActiveState"))
            self.assertEqual((self.unit("ExecMainStatus"), self.unit("NRestarts")), ("69", "0"))
            journal = self.journal()
            cause = "SMTP cannot listen on *:25: Address already in use"
            self.assertIn(cause, journal)
            self.assertEqual(journal[len(journal) - 1 - journal[::-1].index(cause) - 1],
                             "Failed to create sockets.  SMTP thread closing down.")
            self.assertIn(cause, self.journal("err"))
        finally:
            holder.communicate(timeout=30)
        self.systemctl("restart", UNIT)
        self.wait_active()

    def test_4_refusals_and_failed_requests_reach_the_warning_priority(self):
        with open(self.c.path(DEFAULTS), "a") as f:
            f.write(OPTIONS)
        self.systemctl("restart", UNIT)
        self.wait_active()
        self.net(REFUSALS)
        self.wait_for_journal(r"SMTP connection from 127\.0\.0\.2 refused: not an allowed address", "warning")
        busy = self.wait_for_journal(r"SMTP connection from 127\.0\.0\.1 refused: too many sessions "
                                     r"\(--max-sessions 2\).*", "warning")
        self.assertEqual(len(busy), 1, "one line for a run of refusals")
        for server, account, access, failure in (
                ("127.0.0.1:1", "office", (), r"Finger request to 127\.0\.0\.1:1 failed: Connection refused"),
                ("etrn://127.0.0.1:1", "office", (), r"ETRN failed at 127\.0\.0\.1:1: .+"),
                ("imap://127.0.0.1:1?tls=none", "office", ("--password",), r"Collecting failed at 127\.0\.0\.1: .+")):
            with self.subTest(server=server):
                self.admin("mail-server", server, account, *access, input="provider-secret\n")
                # Asked as the timer asks, through the collect unit.
                self.systemctl("start", "wendmoor-postbox-collect.service")
                self.wait_for_journal(failure, "warning")

    def test_5_a_restart_does_not_wait_for_idle_clients(self):
        client = self.c.net_python_start(IDLE, "fred", "fred-secret")
        self.assertEqual(client.stdout.readline().strip(), "idle", client.stderr.read() if client.poll() else "")
        started = time.monotonic()
        self.systemctl("stop", UNIT)
        stopped = time.monotonic() - started
        told = client.communicate(timeout=30)[0].splitlines()
        print(f"\nstop with two idle clients: {stopped:.2f} s", flush=True)
        self.assertEqual(told, [repr(b"421 Service closing\r\n"), repr(b"-ERR Service closing\r\n")])
        self.assertLess(stopped, DRAIN_LIMIT, "the stop waited for idle clients")
        self.systemctl("start", UNIT)
        self.wait_active()

    def test_6_kill_9_brings_it_back_with_the_mail_once(self):
        before = self.fetch()
        main = self.unit("MainPID")
        restarts = int(self.unit("NRestarts"))
        self.c.run("systemctl", "kill", "--kill-whom=main", "--signal=KILL", UNIT)
        # systemd restarts it by itself.
        self.assertTrue(wait_for(lambda: int(self.unit("NRestarts")) > restarts), self.unit("ActiveState"))
        self.wait_active()
        self.assertNotIn(self.unit("MainPID"), ("0", main))
        self.assertEqual(self.fetch(), before)

    def test_7_upgrade_downgrade_and_reinstall_keep_the_timer_and_the_conffile(self):
        self.c.run("systemctl", "enable", "--now", TIMER)
        with open(self.c.path(DEFAULTS), "a") as f:
            f.write("# the administrator's own line\n")
        with open(self.c.path(DEFAULTS)) as f:
            edited = f.read()
        mail = self.fetch()
        for step, deb in (("upgrade", UPGRADE), ("downgrade", PACKAGE), ("reinstall", PACKAGE)):
            with self.subTest(step=step):
                # No question about the conffile: the package's own stays the same.
                self.dpkg("-i", deb)
                self.assertEqual((self.unit("ActiveState", TIMER), self.unit("UnitFileState", TIMER)),
                                 ("active", "enabled"))
                with open(self.c.path(DEFAULTS)) as f:
                    self.assertEqual(f.read(), edited)
                self.wait_active()
                self.assertEqual(self.fetch(), mail)

    def test_8_remove_keeps_the_mail_and_purge_deletes_it(self):
        self.dpkg("-r", "wendmoor-postbox")
        self.assertEqual(self.c.run("systemctl", "is-active", UNIT, TIMER, check=False).stdout.split(),
                         ["inactive", "inactive"])
        kept = os.listdir(self.c.path(STATE))
        self.assertIn("store.sqlite", kept)
        self.assertEqual(len([n for n in kept if n.endswith(".pof")]), 2, kept)
        self.dpkg("-P", "wendmoor-postbox")
        self.assertFalse(os.path.exists(self.c.path(STATE)))
        self.assertFalse(os.path.exists(self.c.path(DEFAULTS)))
        self.assertEqual(self.c.run("id", "-u", "postbox", check=False).returncode, 0, "the system user stays")


if __name__ == "__main__":
    unittest.main()
