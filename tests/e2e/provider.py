"""A provider's mail server for the tests: Postfix started from a configuration
folder of its own in a temporary folder, listening on an ephemeral port of
127.0.0.1, never touching a system instance. It holds mail for the office
domain in one of two ways:

- relay: mail for the domain is queued for the gateway's SMTP port, through a
  transport that is deferred until someone asks (ETRN, with fast_flush_domains);
- maildir: every address of the domain is delivered into one catch-all Maildir
  (the virtual agent adds X-Original-To and Delivered-To), for a collector.

Run as root, the daemons run as the system's "postfix" user (or mail_owner);
otherwise as the user running the test.

    with PostfixProvider(mode="relay", relay_port=gw.smtp_port) as provider:
        provider.send("someone@example.net", ["fred@office.test"], body)
        provider.wait_for_log("status=deferred*")
"""

import grp
import os
import pwd
import shutil
import smtplib
import subprocess
import tempfile
import time

from gateway import free_port, wait_for_port, wait_until

POSTFIX = shutil.which("postfix") or "/usr/sbin/postfix"
POSTQUEUE = shutil.which("postqueue") or "/usr/sbin/postqueue"
DAEMON_DIRECTORY = "/usr/lib/postfix/sbin"

OFFICE_DOMAIN = "office.test"

# Every service the instance runs; chroot off, the SMTP server on its own port.
MASTER_CF = """\
{smtp_port} inet n - n - - smtpd
cleanup   unix  n - n - 0 cleanup
qmgr      unix  n - n 300 1 qmgr
rewrite   unix  - - n - - trivial-rewrite
bounce    unix  - - n - 0 bounce
defer     unix  - - n - 0 bounce
trace     unix  - - n - 0 bounce
verify    unix  - - n - 1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n - - proxymap
smtp      unix  - - n - - smtp
relay     unix  - - n - - smtp
showq     unix  n - n - - showq
error     unix  - - n - - error
retry     unix  - - n - - error
discard   unix  - - n - - discard
local     unix  - n n - - local
virtual   unix  - n n - - virtual
anvil     unix  - - n - 1 anvil
scache    unix  - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
tlsmgr    unix  - - n 1000? 1 tlsmgr
gateway   unix  - - n - - smtp
"""

MAIN_CF = """\
compatibility_level = 3.6
config_directory = {folder}/etc
queue_directory = {folder}/queue
data_directory = {folder}/data
daemon_directory = {daemon_directory}
mail_owner = {mail_owner}
setgid_group = {setgid_group}
maillog_file = {folder}/maillog
maillog_file_prefixes = {folder}
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = provider.test
mydomain = provider.test
myorigin = provider.test
mydestination =
mynetworks = 127.0.0.0/8
alias_maps =
alias_database =
local_recipient_maps =
biff = no
smtputf8_enable = no
smtpd_peername_lookup = no
smtp_dns_support_level = disabled
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
smtpd_recipient_restrictions = permit_mynetworks, reject
smtpd_etrn_restrictions = permit_mynetworks, reject
maximal_queue_lifetime = 1d
bounce_queue_lifetime = 1d
queue_run_delay = 1h
minimal_backoff_time = 1h
maximal_backoff_time = 1h
"""

RELAY_CF = """\
relay_domains = {domain}
fast_flush_domains = $relay_domains
transport_maps = inline:{{ {domain}=gateway:[127.0.0.1]:{relay_port} }}
defer_transports = gateway
relay_recipient_maps =
"""

MAILDIR_CF = """\
virtual_mailbox_domains = {domain}
virtual_mailbox_base = {folder}/mail
virtual_mailbox_maps = inline:{{ @{domain}=office/ }}
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
virtual_minimum_uid = 1
virtual_mailbox_limit = 0
message_size_limit = 0
"""


class PostfixProvider:
    """One Postfix instance. mode "relay" needs relay_port (the gateway's SMTP
    port); mode "maildir" delivers into maildir() (owned by maildir_owner, a
    user name, the daemons' user by default). extra_main: more main.cf lines."""

    def __init__(self, mode="relay", relay_port=None, domain=OFFICE_DOMAIN, maildir_owner=None, extra_main=""):
        if mode not in ("relay", "maildir"):
            raise ValueError(mode)
        if mode == "relay" and not relay_port:
            raise ValueError("relay mode needs the gateway's port")
        self.mode = mode
        self.domain = domain
        self.relay_port = relay_port
        self.extra_main = extra_main
        self.folder = tempfile.mkdtemp(prefix="postbox-provider-")
        os.chmod(self.folder, 0o755)
        self.smtp_port = free_port()
        if os.geteuid() == 0:
            self.mail_owner = "postfix"
            self.setgid_group = "postdrop"
        else:
            self.mail_owner = pwd.getpwuid(os.geteuid()).pw_name
            self.setgid_group = grp.getgrgid(os.getegid()).gr_name
        self.maildir_owner = maildir_owner or self.mail_owner
        self.started = False

    # -- life --
    def start(self):
        if not os.path.exists(POSTFIX):
            raise unittest_skip("Postfix is not installed")
        etc = self.path("etc")
        os.makedirs(etc)
        owner = pwd.getpwnam(self.mail_owner)
        for name in ("queue", "data", "mail"):
            os.makedirs(self.path(name))
        os.chown(self.path("data"), owner.pw_uid, owner.pw_gid)
        box = pwd.getpwnam(self.maildir_owner)
        os.chown(self.path("mail"), box.pw_uid, box.pw_gid)
        values = dict(folder=self.folder, daemon_directory=DAEMON_DIRECTORY, mail_owner=self.mail_owner,
                      setgid_group=self.setgid_group, domain=self.domain, relay_port=self.relay_port,
                      uid=box.pw_uid, gid=box.pw_gid)
        main = MAIN_CF.format(**values)
        main += (RELAY_CF if self.mode == "relay" else MAILDIR_CF).format(**values)
        main += self.extra_main
        with open(os.path.join(etc, "main.cf"), "w") as f:
            f.write(main)
        with open(os.path.join(etc, "master.cf"), "w") as f:
            f.write(MASTER_CF.format(smtp_port=self.smtp_port))
        # Postfix copies these into its queue folder for its own use.
        for name in ("dynamicmaps.cf", "postfix-files"):
            if os.path.exists(os.path.join("/etc/postfix", name)):
                shutil.copy(os.path.join("/etc/postfix", name), etc)
        if os.path.isdir("/etc/postfix/dynamicmaps.cf.d"):
            shutil.copytree("/etc/postfix/dynamicmaps.cf.d", os.path.join(etc, "dynamicmaps.cf.d"))
        if os.path.isdir("/etc/postfix/postfix-files.d"):
            shutil.copytree("/etc/postfix/postfix-files.d", os.path.join(etc, "postfix-files.d"))
        result = self.postfix("start")
        if result.returncode != 0:
            raise RuntimeError(f"postfix start failed: {result.stdout}{result.stderr}{self.log()}")
        self.started = True
        if not wait_for_port(self.smtp_port, timeout=30):
            raise RuntimeError(f"Postfix did not listen on {self.smtp_port}: {self.log()}")
        return self

    def stop(self):
        if self.started:
            pid = self.master_pid()
            self.postfix("stop")
            if pid:
                wait_until(lambda: not os.path.exists(f"/proc/{pid}"), timeout=20)
            self.started = False

    def master_pid(self):
        try:
            with open(self.path("queue", "pid", "master.pid")) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    # -- commands --
    def postfix(self, *args):
        return subprocess.run([POSTFIX, "-c", self.path("etc"), *args], capture_output=True, text=True, timeout=60)

    def postqueue(self, *args):
        return subprocess.run([POSTQUEUE, "-c", self.path("etc"), *args], capture_output=True, text=True,
                              timeout=60)

    def queued(self):
        """How many messages the queue holds."""
        listing = self.postqueue("-j").stdout
        return sum(1 for line in listing.splitlines() if line.strip())

    def send(self, sender, recipients, message):
        """Hands one message to the provider's SMTP server."""
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as client:
            client.sendmail(sender, recipients, message)

    # -- what happened --
    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def log(self):
        try:
            with open(self.path("maillog"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def count_log(self, text):
        """Log lines holding text."""
        return sum(1 for line in self.log().splitlines() if text in line)

    def wait_for_log(self, text, count=1, timeout=30.0):
        return wait_until(lambda: self.count_log(text) >= count, timeout=timeout) is not None

    def maildir(self):
        """The catch-all Maildir (maildir mode)."""
        return self.path("mail", "office")

    def maildir_messages(self):
        """Paths of the messages in the catch-all Maildir's new/ and cur/."""
        out = []
        for sub in ("new", "cur"):
            folder = os.path.join(self.maildir(), sub)
            if os.path.isdir(folder):
                out.extend(os.path.join(folder, n) for n in sorted(os.listdir(folder)))
        return out


def unittest_skip(reason):
    import unittest
    return unittest.SkipTest(reason)


if __name__ == "__main__":
    # A quick look by hand: starts an instance of each kind, prints its ports and folder.
    with PostfixProvider(mode="maildir") as p:
        p.send("a@example.net", ["fred@" + OFFICE_DOMAIN, "x@" + OFFICE_DOMAIN], "Subject: t\r\n\r\nhi\r\n")
        wait_until(lambda: len(p.maildir_messages()) >= 1, timeout=20)
        print(p.folder, p.maildir_messages())
        for m in p.maildir_messages():
            print(open(m).read())
