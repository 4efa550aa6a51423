"""A provider's mailbox server for the tests: Dovecot started in the
foreground from a configuration of its own in a temporary folder (its own
base_dir, a passwd-file for the one account, the Maildir it serves, and a
self-signed certificate made here with openssl), with IMAP, IMAPS, POP3 and
POP3S on ephemeral ports of 127.0.0.1. No system instance is used or touched.

Run as root, the login and internal processes run as Dovecot's own users and
the mail process as the Maildir's owner (mail_user); otherwise everything
runs as the user running the test.

    with DovecotProvider(maildir) as dc:
        dc.deposit(b"Subject: x\\r\\n\\r\\nbody\\r\\n")
        url = f"imaps://127.0.0.1:{dc.imaps_port}"

With more accounts (accounts={"fred": "pw", ...}) each has a Maildir of its
own, named by the account in deposit, messages and wait_for_count; the first
is the one account of before (account, password, maildir).

Folders beside INBOX (Maildir++ ".NAME" folders) are named by folder= in
deposit, messages and wait_for_count; special_use={"Junk": "\\Junk"} gives
them their RFC 6154 attribute in Dovecot's namespace.
"""

import grp
import os
import pwd
import shutil
import subprocess
import tempfile
import time
import unittest

from gateway import free_port, wait_for_port, wait_until

DOVECOT = shutil.which("dovecot") or "/usr/sbin/dovecot"

CONF = """\
base_dir = {folder}/run
state_dir = {folder}/state
log_path = {folder}/dovecot.log
info_log_path = {folder}/dovecot.log
protocols = imap pop3
listen = 127.0.0.1
default_internal_user = {internal_user}
default_internal_group = {internal_group}
default_login_user = {login_user}
first_valid_uid = 1
first_valid_gid = 1
ssl = yes
ssl_cert = <{folder}/cert.pem
ssl_key = <{folder}/key.pem
disable_plaintext_auth = no
auth_mechanisms = plain login
mail_location = maildir:{maildir}
pop3_uidl_format = %08Xu%08Xv
mail_max_userip_connections = 100
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {folder}/passwd
}}
userdb {{
  driver = passwd-file
  args = username_format=%u {folder}/passwd
}}
service imap-login {{
  chroot =
  inet_listener imap {{
    port = {imap_port}
  }}
  inet_listener imaps {{
    port = {imaps_port}
    ssl = yes
  }}
}}
service pop3-login {{
  chroot =
  inet_listener pop3 {{
    port = {pop3_port}
  }}
  inet_listener pop3s {{
    port = {pop3s_port}
    ssl = yes
  }}
}}
service anvil {{
  chroot =
}}
service stats {{
  chroot =
}}
{extra}
"""


def make_certificate(folder, name="127.0.0.1"):
    """A self-signed certificate for 127.0.0.1 and localhost; returns (cert, key) paths."""
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=" + name, "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    return cert, key


def certificate_fingerprint(cert):
    out = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"], check=True,
                         capture_output=True, text=True).stdout
    return out.strip().split("=", 1)[1]


class DovecotProvider:
    """One Dovecot instance serving maildir for account/password. mail_user
    owns the Maildir (as root: "postfix" by default, the user the Postfix
    fixture delivers as); extra: more configuration lines."""

    def __init__(self, maildir=None, account="office", password="provider-secret", mail_user=None, extra="",
                 accounts=None, special_use=None):
        self.folder = tempfile.mkdtemp(prefix="postbox-dovecot-")
        os.chmod(self.folder, 0o755)
        self.accounts = dict(accounts) if accounts else {account: password}
        self.account, self.password = next(iter(self.accounts.items()))
        self.maildir = maildir or os.path.join(self.folder, "Maildir")

        self.extra = extra
        if special_use:
            boxes = "".join(f"  mailbox {name} {{\n    special_use = {use}\n  }}\n"
                            for name, use in special_use.items())
            self.extra += f"\nnamespace inbox {{\n  inbox = yes\n{boxes}}}\n"
        self.process = None
        self.imap_port, self.imaps_port, self.pop3_port, self.pop3s_port = (free_port() for _ in range(4))
        if os.geteuid() == 0:
            self.mail_user = mail_user or ("postfix" if _user_exists("postfix") else "nobody")
            self.internal_user = "dovecot" if _user_exists("dovecot") else self.mail_user
            self.login_user = "dovenull" if _user_exists("dovenull") else self.internal_user
        else:
            self.mail_user = pwd.getpwuid(os.geteuid()).pw_name
            self.internal_user = self.login_user = self.mail_user
        self.uid = pwd.getpwnam(self.mail_user).pw_uid
        self.gid = pwd.getpwnam(self.mail_user).pw_gid
        self.cert = os.path.join(self.folder, "cert.pem")
        self.counter = 0

    def start(self):
        if not os.path.exists(DOVECOT):
            raise unittest.SkipTest("Dovecot is not installed")
        make_certificate(self.folder)
        home = os.path.join(self.folder, "home")
        os.makedirs(home, exist_ok=True)
        os.chown(home, self.uid, self.gid)
        for maildir in map(self.maildir_of, self.accounts):
            for sub in ("new", "cur", "tmp"):
                os.makedirs(os.path.join(maildir, sub), exist_ok=True)
            for path in (maildir, *(os.path.join(maildir, s) for s in ("new", "cur", "tmp"))):
                os.chown(path, self.uid, self.gid)
        with open(os.path.join(self.folder, "passwd"), "w") as f:
            for name, password in self.accounts.items():
                # Each account's own Maildir comes with its user entry.
                mail = "" if name == self.account else f"userdb_mail=maildir:{self.maildir_of(name)}"
                f.write(f"{name}:{{PLAIN}}{password}:{self.uid}:{self.gid}::{home}::{mail}\n")
        internal_group = grp.getgrgid(pwd.getpwnam(self.internal_user).pw_gid).gr_name
        with open(os.path.join(self.folder, "dovecot.conf"), "w") as f:
            f.write(CONF.format(folder=self.folder, maildir=self.maildir, internal_user=self.internal_user,
                                internal_group=internal_group, login_user=self.login_user,
                                imap_port=self.imap_port, imaps_port=self.imaps_port, pop3_port=self.pop3_port,
                                pop3s_port=self.pop3s_port, extra=self.extra))
        self.process = subprocess.Popen([DOVECOT, "-F", "-c", os.path.join(self.folder, "dovecot.conf")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for port in (self.imap_port, self.imaps_port, self.pop3_port, self.pop3s_port):
            if not wait_for_port(port, timeout=30):
                self.stop()
                raise RuntimeError(f"Dovecot did not listen on {port}: {self.log()}")
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.process.stderr.close()
        self.process = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    def log(self):
        try:
            with open(os.path.join(self.folder, "dovecot.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def fingerprint(self):
        return certificate_fingerprint(self.cert)

    # -- the mailbox --
    def maildir_of(self, account=None):
        """The account's Maildir: the first account's is maildir, as before."""
        if account is None or account == self.account:
            return self.maildir
        return os.path.join(self.folder, "Maildir-" + account)

    def folder_of(self, account=None, folder=None):
        """The Maildir folder of the account's folder (INBOX when None), made when missing."""
        maildir = self.maildir_of(account)
        if folder is None:
            return maildir
        path = os.path.join(maildir, "." + folder)
        if not os.path.isdir(path):
            for sub in ("", "new", "cur", "tmp"):
                os.makedirs(os.path.join(path, sub), exist_ok=True)
                os.chown(os.path.join(path, sub), self.uid, self.gid)
            open(os.path.join(path, "maildirfolder"), "w").close()
        return path

    def deposit(self, message, account=None, folder=None):
        """Puts one message (bytes, as the provider's MTA would store it) into
        the Maildir's new/ folder, as a delivery agent does: written in tmp/,
        then renamed."""
        self.counter += 1
        maildir = self.folder_of(account, folder)
        name = f"{int(time.time())}.M{self.counter}P{os.getpid()}.provider"
        tmp = os.path.join(maildir, "tmp", name)
        with open(tmp, "wb") as f:
            f.write(message.replace(b"\r\n", b"\n"))
        os.chown(tmp, self.uid, self.gid)
        os.rename(tmp, os.path.join(maildir, "new", name))
        return name

    def messages(self, account=None, folder=None):
        """Paths of the messages the account's Maildir (or its folder) holds."""
        out = []
        for sub in ("new", "cur"):
            folder_path = os.path.join(self.folder_of(account, folder), sub)
            out.extend(os.path.join(folder_path, n) for n in sorted(os.listdir(folder_path)))
        return out

    def wait_for_count(self, count, timeout=30.0, account=None, folder=None):
        return wait_until(lambda: len(self.messages(account, folder)) == count, timeout=timeout) is not None


def _user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


if __name__ == "__main__":
    import imaplib
    import ssl
    with DovecotProvider() as dc:
        dc.deposit(b"Subject: hello\r\nTo: fred@office.test\r\n\r\nbody\r\n")
        ctx = ssl.create_default_context(cafile=dc.cert)
        imap = imaplib.IMAP4_SSL("127.0.0.1", dc.imaps_port, ssl_context=ctx)
        imap.login(dc.account, dc.password)
        print(imap.select("INBOX"), imap.capability())
        print(imap.uid("FETCH", "1:*", "(UID RFC822.SIZE)"))
        imap.logout()
