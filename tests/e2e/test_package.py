"""The Debian package, built from a copy of this checkout by tools/make-deb.sh:
lintian finds nothing to warn about, the package holds what an installation
needs with the right modes and owners, systemd accepts its units, and the
program taken out of it runs a gateway that delivers and serves a message and
tells a (fake) service manager when it is ready and when it stops."""

import os
import poplib
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import unittest
import warnings

import gateway
from gateway import Gateway, wait_for_port

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOLS = ("dpkg-buildpackage", "dpkg-deb", "lintian", "systemd-analyze", "scdoc", "cmake")
UNIT_DIR = "lib/systemd/system"
UNITS = ("wendmoor-postbox.service", "wendmoor-postbox-collect.service", "wendmoor-postbox-collect.timer")


def git_status():
    return subprocess.run(["git", "-C", TOP, "status", "--porcelain", "--ignored=no"], capture_output=True,
                          timeout=60).stdout


@unittest.skipIf(os.environ.get("POSTBOX_SANITIZED") == "1", "the package is the same build under every preset")
@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "needs the Debian packaging tools")
class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="postbox-deb-")
        before = git_status()
        build = subprocess.run(["bash", os.path.join(TOP, "tools", "make-deb.sh"), cls.work],
                               capture_output=True, timeout=900)
        cls.build_output = build.stdout.decode(errors="replace") + build.stderr.decode(errors="replace")
        cls.build_code = build.returncode
        cls.checkout_changed = git_status() != before
        debs = [n for n in os.listdir(cls.work) if re.fullmatch(r"wendmoor-postbox_[0-9.]+_[a-z0-9]+\.deb", n)]
        cls.deb = os.path.join(cls.work, debs[0]) if len(debs) == 1 else None
        cls.root = os.path.join(cls.work, "root")
        if cls.deb:
            subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.assertEqual(self.build_code, 0, self.build_output[-4000:])
        self.assertIsNotNone(self.deb, os.listdir(self.work))

    def test_built_from_a_copy_the_checkout_stays_as_it_was(self):
        self.assertFalse(self.checkout_changed)

    def test_lintian_finds_no_error_and_no_warning(self):
        result = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb], capture_output=True,
                                timeout=300)
        found = [l for l in result.stdout.decode().splitlines() if re.match(r"[EW]: ", l)]
        self.assertEqual((result.returncode, found), (0, []), result.stdout.decode())

    def test_contents_with_their_modes_and_owners(self):
        listing = subprocess.run(["dpkg-deb", "--contents", self.deb], capture_output=True, check=True,
                                 timeout=60).stdout.decode()
        entries = {}
        for line in listing.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            entries[path.split(" -> ")[0].lstrip(".")] = (mode, owner)
        expected = {
            "/usr/bin/postbox": "-rwxr-xr-x",
            "/usr/share/man/man8/postbox.8.gz": "-rw-r--r--",
            "/etc/default/wendmoor-postbox": "-rw-r--r--",
            "/usr/lib/sysusers.d/wendmoor-postbox.conf": "-rw-r--r--",
            "/usr/share/applications/wendmoor-postbox.desktop": "-rw-r--r--",
            "/usr/share/doc/wendmoor-postbox/README.md.gz": "-rw-r--r--",
            "/usr/share/doc/wendmoor-postbox/copyright": "-rw-r--r--",
            "/usr/share/doc/wendmoor-postbox/examples/wendmoor-postbox.default": "-rw-r--r--",
        }
        expected.update({f"/{UNIT_DIR}/{unit}": "-rw-r--r--" for unit in UNITS})
        expected.update({f"/usr/share/icons/hicolor/{n}x{n}/apps/wendmoor-postbox.png": "-rw-r--r--"
                         for n in (16, 32, 48, 64, 128, 256)})
        for path, mode in expected.items():
            with self.subTest(path=path):
                self.assertEqual(entries.get(path), (mode, "root/root"))
        # Nothing set-id, nothing writable by others.
        for path, (mode, owner) in entries.items():
            self.assertNotRegex(mode, r"[sS]|.{8}w", path)
            self.assertEqual(owner, "root/root", path)

        info = subprocess.run(["dpkg-deb", "-e", self.deb, os.path.join(self.work, "control")], timeout=60)
        self.assertEqual(info.returncode, 0)
        with open(os.path.join(self.work, "control", "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/default/wendmoor-postbox"])
        with open(os.path.join(self.root, "usr/lib/sysusers.d/wendmoor-postbox.conf")) as f:
            self.assertRegex(f.read(), r"(?m)^u postbox - .* /var/lib/wendmoor-postbox /usr/sbin/nologin$")
        with open(os.path.join(self.work, "control", "postinst")) as f:
            postinst = f.read()
        # The user first (sysusers, or adduser where it is missing), the state
        # folder private to it, and only then the service enabled and started.
        user = postinst.index("systemd-sysusers")
        self.assertLess(user, postinst.index("adduser --system --group"))
        self.assertIn('install -d -m 0700 -o postbox -g postbox "$STATE"', postinst)
        self.assertLess(postinst.index("install -d -m 0700"), postinst.index("deb-systemd-helper enable"))
        self.assertIn("deb-systemd-invoke $_dh_action 'wendmoor-postbox.service'", postinst)
        self.assertNotIn("deb-systemd-helper enable 'wendmoor-postbox-collect.timer' >/dev/null || true\n\telse",
                         postinst)
        with open(os.path.join(self.work, "control", "postrm")) as f:
            postrm = f.read()
        self.assertRegex(postrm, r"purge\)\n\s+rm -rf /var/lib/wendmoor-postbox\n")
        with open(os.path.join(self.root, "etc/default/wendmoor-postbox")) as f:
            self.assertRegex(f.read(), r'(?m)^POSTBOX_OPTIONS=""$')

    # As on a machine where the package was never installed: no user postbox,
    # no unit of it known to deb-systemd-helper.
    FAKE_ENDINGS = {"getent": "exit 2\n", "deb-systemd-helper": '[ "$1" = debian-installed ] && exit 1\nexit 0\n'}

    def run_maintainer_script(self, script, *args, commands=()):
        """Runs a maintainer script from the package with every command it
        calls replaced by one that records its words (the machine is left as
        it is); returns the recorded calls as lists of words."""
        fake = tempfile.mkdtemp(prefix="postbox-fake-")
        self.addCleanup(shutil.rmtree, fake, True)
        calls = os.path.join(fake, "calls")
        for name in commands:
            with open(os.path.join(fake, name), "w") as f:
                f.write(f'#!/bin/sh\nprintf "%s\\0" {name} "$@" >> {calls}; printf "\\n" >> {calls}\n'
                        + self.FAKE_ENDINGS.get(name, "exit 0\n"))
            os.chmod(os.path.join(fake, name), 0o755)
        result = subprocess.run(["/bin/sh", "-e", os.path.join(self.work, "control", script), *args],
                                env={"PATH": fake}, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        if not os.path.exists(calls):
            return []
        with open(calls, "rb") as f:
            return [line.rstrip(b"\0").decode().split("\0") for line in f.read().split(b"\n") if line]

    def test_maintainer_scripts_make_the_user_and_purge_the_state(self):
        subprocess.run(["dpkg-deb", "-e", self.deb, os.path.join(self.work, "control")], check=True, timeout=60)
        helpers = ("deb-systemd-helper", "deb-systemd-invoke", "systemctl", "install", "getent", "rm")
        with_sysusers = self.run_maintainer_script("postinst", "configure", commands=helpers + ("systemd-sysusers",
                                                                                                 "adduser"))
        self.assertEqual(with_sysusers[0], ["systemd-sysusers", "wendmoor-postbox.conf"])
        self.assertNotIn("adduser", [c[0] for c in with_sysusers])
        # Where systemd-sysusers is missing, adduser makes the same user.
        without = self.run_maintainer_script("postinst", "configure", commands=helpers + ("adduser",))
        self.assertEqual(without[:2], [
            ["getent", "passwd", "postbox"],
            ["adduser", "--system", "--group", "--home", "/var/lib/wendmoor-postbox", "--no-create-home",
             "--shell", "/usr/sbin/nologin", "--gecos", "Wendmoor Postbox mail gateway", "postbox"]])
        if not os.path.exists("/var/lib/wendmoor-postbox"):
            self.assertIn(["install", "-d", "-m", "0700", "-o", "postbox", "-g", "postbox",
                           "/var/lib/wendmoor-postbox"], without)
        self.assertIn(["deb-systemd-helper", "enable", "wendmoor-postbox.service"], without)
        self.assertNotIn(["deb-systemd-helper", "enable", "wendmoor-postbox-collect.timer"], without)

        # Removal keeps the state; purge deletes it.
        removed = self.run_maintainer_script("postrm", "remove", commands=helpers)
        self.assertNotIn("rm", [c[0] for c in removed])
        purged = self.run_maintainer_script("postrm", "purge", commands=helpers)
        self.assertIn(["rm", "-rf", "/var/lib/wendmoor-postbox"], purged)
        self.assertIn(["deb-systemd-helper", "purge", "wendmoor-postbox.service"], purged)

    def test_systemd_accepts_the_units(self):
        # The units as installed, but naming the program where it was taken
        # out to, since the package is not installed on this machine.
        units = os.path.join(self.work, "units")
        os.makedirs(units, exist_ok=True)
        program = os.path.join(self.root, "usr/bin/postbox")
        for unit in UNITS:
            with open(os.path.join(self.root, UNIT_DIR, unit)) as f:
                text = f.read()
            with open(os.path.join(units, unit), "w") as f:
                f.write(text.replace("/usr/bin/postbox ", program + " "))
        env = dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man"))
        result = subprocess.run(["systemd-analyze", "verify", *[os.path.join(units, u) for u in UNITS]],
                                capture_output=True, env=env, timeout=120)
        self.assertEqual((result.returncode, result.stderr.decode(), result.stdout.decode()), (0, "", ""))

        with open(os.path.join(units, "wendmoor-postbox.service")) as f:
            service = f.read()
        for setting in ("Type=notify", "User=postbox", "AmbientCapabilities=CAP_NET_BIND_SERVICE",
                        "StateDirectory=wendmoor-postbox", "ProtectSystem=strict", "ProtectHome=yes",
                        "PrivateTmp=yes", "NoNewPrivileges=yes", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
                        "SystemCallFilter=@system-service", "EnvironmentFile=-/etc/default/wendmoor-postbox"):
            self.assertRegex(service, "(?m)^" + re.escape(setting) + "$")
        self.assertNotIn("ExecReload", service)
        security = subprocess.run(["systemd-analyze", "security", "--offline=yes", os.path.join(units, UNITS[0])],
                                  capture_output=True, timeout=120).stdout.decode()
        exposure = float(re.search(r"Overall exposure level for \S+: ([0-9.]+)", security).group(1))
        self.assertLessEqual(exposure, 2.0, security)

    def packaged_gateway(self, **kw):
        gw = Gateway(**kw)
        self.addCleanup(gw.cleanup)
        return gw

    def with_packaged_program(self):
        saved = gateway.POSTBOX
        gateway.POSTBOX = os.path.join(self.root, "usr/bin/postbox")
        self.addCleanup(setattr, gateway, "POSTBOX", saved)

    def test_the_packaged_program_delivers_and_serves_a_message(self):
        self.with_packaged_program()
        gw = self.packaged_gateway()
        gw.start()
        with smtplib.SMTP("127.0.0.1", gw.smtp_port, timeout=10) as s:
            s.sendmail("a@example.org", ["anyone@office"], b"Subject: packaged\r\n\r\nfrom the package")
        p = poplib.POP3("127.0.0.1", gw.pop3_port, timeout=10)
        p.user("anyone")
        p.pass_("x")
        self.assertIn(b"from the package", b"\r\n".join(p.retr(1)[1]))
        p.quit()
        self.assertEqual(gw.stop(), 0)

    def notify_socket(self):
        path = os.path.join(tempfile.mkdtemp(prefix="postbox-notify-"), "notify")
        self.addCleanup(shutil.rmtree, os.path.dirname(path), True)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(path)
        listener.settimeout(30)
        self.addCleanup(listener.close)
        return path, listener

    @staticmethod
    def next_notice(listener):
        return dict(line.split("=", 1) for line in listener.recv(4096).decode().splitlines())

    def test_ready_once_both_ports_listen_stopping_at_sigterm(self):
        self.with_packaged_program()
        path, listener = self.notify_socket()
        gw = self.packaged_gateway(env={"NOTIFY_SOCKET": path})
        gw.start(wait=False)
        ready = self.next_notice(listener)
        self.assertEqual(ready, {"READY": "1", "STATUS": "1 postbox, 0 messages"})
        # Ready means ready: both ports take a connection at once.
        for port in (gw.smtp_port, gw.pop3_port):
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
        self.assertTrue(wait_for_port(gw.smtp_port) and wait_for_port(gw.pop3_port))
        with smtplib.SMTP("127.0.0.1", gw.smtp_port, timeout=10) as s:
            s.sendmail("a@example.org", ["anyone@office"], b"Subject: x\r\n\r\ny")
        # The status follows the store.
        while (notice := self.next_notice(listener)) != {"STATUS": "1 postbox, 1 message"}:
            self.assertEqual(list(notice), ["STATUS"], notice)
        gw.signal(signal.SIGTERM)
        while "STOPPING" not in (notice := self.next_notice(listener)):
            self.assertEqual(list(notice), ["STATUS"], notice)
        self.assertEqual(notice, {"STOPPING": "1", "STATUS": "Shutting down"})
        self.assertEqual(gw.process.wait(timeout=30), 0)

    def test_no_ready_while_a_port_cannot_listen(self):
        self.with_packaged_program()
        path, listener = self.notify_socket()
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        gw = self.packaged_gateway(env={"NOTIFY_SOCKET": path}, pop3_port=taken.getsockname()[1])
        gw.start(wait=False)
        self.assertEqual(self.next_notice(listener), {"STATUS": "A server cannot listen; see the log"})
        self.assertTrue(gw.wait_for_log("Failed to create sockets.  POP3 thread closing down."))
        gw.signal(signal.SIGTERM)
        self.assertEqual(self.next_notice(listener), {"STOPPING": "1", "STATUS": "Shutting down"})
        self.assertEqual(gw.process.wait(timeout=30), 0)

    def test_log_lines_carry_journal_priorities_only_on_the_journal_stream(self):
        self.with_packaged_program()
        folder = tempfile.mkdtemp(prefix="postbox-journal-")
        self.addCleanup(shutil.rmtree, folder, True)
        program = os.path.join(self.root, "usr/bin/postbox")
        store = os.path.join(folder, "store.sqlite")
        for args, given in ((["add-postbox", "fred", "--create"], None), (["set-password", "fred"], b"pw\n")):
            made = subprocess.run([program, *args, "--store", store], cwd=folder, input=given, capture_output=True,
                                  timeout=30)
            self.assertEqual(made.returncode, 0, made.stderr)
        for journal in (True, False):
            with self.subTest(journal=journal):
                smtp_port, pop3_port = gateway.free_port(), gateway.free_port()
                log_path = os.path.join(folder, f"log-{journal}")
                with open(log_path, "wb") as log:
                    info = os.fstat(log.fileno())
                    env = dict(os.environ)
                    env.pop("JOURNAL_STREAM", None)
                    if journal:
                        env["JOURNAL_STREAM"] = f"{info.st_dev}:{info.st_ino}"
                    process = subprocess.Popen(
                        [program, "--headless", "--store", store, "--listen",
                         "127.0.0.1", "--smtp-port", str(smtp_port), "--pop3-port", str(pop3_port),
                         "--min-free-space", "0"], cwd=folder, stdout=log, stderr=subprocess.DEVNULL, env=env)
                    try:
                        self.assertTrue(wait_for_port(pop3_port))
                        p = poplib.POP3("127.0.0.1", pop3_port, timeout=10)
                        p.user("fred")
                        with self.assertRaises(poplib.error_proto):
                            p.pass_("wrong")
                        p.quit()
                        # A second gateway on the store: refused on standard error, the same stream.
                        second = subprocess.run(
                            [program, "--headless", "--store", store, "--smtp-port", "0", "--pop3-port", "0", "--imap-port", "0"],
                            cwd=folder, stdout=log, stderr=log, env=env, timeout=30)
                        self.assertEqual(second.returncode, 1)
                    finally:
                        process.send_signal(signal.SIGTERM)
                        self.assertEqual(process.wait(timeout=30), 0)
                with open(log_path, "rb") as f:
                    lines = f.read().decode().splitlines()
                failed = "Login failed for fred from 127.0.0.1"
                busy = f"postbox: the gateway is running on {store}; stop it first"
                if journal:
                    self.assertIn("<4>" + failed, lines)
                    self.assertIn("<3>" + busy, lines)
                    self.assertIn("<6>Connection made by POP3 Mail Client", lines)
                    self.assertTrue(all(re.match(r"<[0-7]>", l) for l in lines), lines)
                else:
                    self.assertIn(failed, lines)
                    self.assertIn(busy, lines)
                    self.assertFalse(any(l.startswith("<") for l in lines), lines)

    def test_the_manual_page_names_every_option_and_subcommand(self):
        program = os.path.join(self.root, "usr", "bin", "postbox")
        usage = subprocess.run([program, "--help"], capture_output=True, timeout=30).stdout.decode()
        page = subprocess.run(["sh", "-c", f"gzip -dc {self.root}/usr/share/man/man8/postbox.8.gz"],
                              capture_output=True, check=True, timeout=30).stdout.decode()
        # troff writes a hyphen as \- and may break a word with \%; the words are compared bare.
        bare = page.replace("\\-", "-").replace("\\%", "").replace("\\fB", "").replace("\\fR", "")
        named = set(re.findall(r"(?<![\w-])--[a-z0-9][a-z0-9-]*", usage))
        subcommands = set(re.findall(r"^  ([a-z][a-z0-9-]+)\s", usage.split("Subcommands:")[1], re.M))
        self.assertTrue(named and subcommands, usage)
        missing = sorted(word for word in named | subcommands if word not in bare)
        self.assertEqual(missing, [], "postbox(8) does not name these")


if __name__ == "__main__":
    unittest.main()
