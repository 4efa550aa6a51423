"""IMAP servers for the reader tests: the gateway's own IMAP server, and the
tests' Dovecot as the reference an office would install instead. Both are
driven the same way, so that a reader test shows the gateway answers a real
reader as Dovecot does.

    with gateway_peer() as peer:          # or dovecot_peer()
        peer.deliver(b"Subject: x\\r\\n\\r\\nbody\\r\\n")
        imap = peer.connect()             # imaplib over STARTTLS, logged in
        peer.host, peer.port, peer.user, peer.password, peer.cafile

Each peer names its user's folders the way a reader sees them: INBOX and
the folders below it joined with peer.separator.
"""

import imaplib
import os
import smtplib
import ssl

from dovecot import DovecotProvider
from gateway import Gateway, free_port, wait_for_port, wait_until

USER = "fred"
PASSWORD = "reader-secret"


class ImapPeer:
    host = "127.0.0.1"
    user = USER
    password = PASSWORD
    separator = "/"

    def connect(self, select=None):
        imap = imaplib.IMAP4(self.host, self.port, timeout=30)
        imap.starttls(ssl.create_default_context(cafile=self.cafile))
        imap.login(self.user, self.password)
        if select:
            typ, _ = imap.select(select)
            assert typ == "OK", f"SELECT {select}: {typ}"
        return imap

    def folder_messages(self, folder):
        """{uid: (flags, message bytes)} of one folder, read without setting \\Seen."""
        imap = self.connect()
        try:
            typ, _ = imap.select(_quote(folder), readonly=True)
            assert typ == "OK", f"EXAMINE {folder}: {typ}"
            typ, data = imap.uid("FETCH", "1:*", "(UID FLAGS BODY.PEEK[])")
            assert typ == "OK", data
            return _parse_fetch(data)
        finally:
            imap.logout()

    def subjects(self, folder):
        """The Subject lines of a folder's messages, in UID order."""
        out = []
        for uid in sorted(messages := self.folder_messages(folder)):
            out.append(subject_of(messages[uid][1]))
        return out

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()


class GatewayPeer(ImapPeer):
    """The gateway with IMAP on a port of its own and one postbox with a password."""

    def __init__(self, extra_args=()):
        self.tls_port = free_port()  # IMAP over TLS from the first byte
        self.gateway = Gateway(extra_args=["--imaps-port", str(self.tls_port), *extra_args])
        self.port = self.gateway.imap_port

    def start(self):
        self.gateway.make_store()
        assert self.gateway.admin("add-postbox", self.user).returncode == 0
        assert self.gateway.admin("set-password", self.user, input=(self.password + "\n").encode()).returncode == 0
        self.gateway.start()
        assert wait_for_port(self.port), "the IMAP server did not listen"
        self.cafile = self.gateway.path("tls-certificate.pem")
        return self

    def cleanup(self):
        self.gateway.cleanup()

    def deliver(self, message):
        with smtplib.SMTP("127.0.0.1", self.gateway.smtp_port, timeout=30) as smtp:
            smtp.sendmail("sender@example.com", [f"{self.user}@office.example"], message)

    def stop(self):
        return self.gateway.stop()


class DovecotPeer(ImapPeer):
    """The tests' Dovecot on a Maildir of its own, with the folders the
    gateway makes for every postbox, marked with their special uses."""

    def __init__(self):
        self.dovecot = DovecotProvider(account=USER, password=PASSWORD, extra=DOVECOT_FOLDERS)

    @property
    def port(self):
        return self.dovecot.imap_port

    @property
    def tls_port(self):
        return self.dovecot.imaps_port

    @property
    def cafile(self):
        return self.dovecot.cert

    def start(self):
        self.dovecot.start()
        return self

    def cleanup(self):
        self.dovecot.cleanup()

    def deliver(self, message):
        before = len(self.dovecot.messages())
        self.dovecot.deposit(message)
        wait_until(lambda: len(self.dovecot.messages()) > before, timeout=10)


DOVECOT_FOLDERS = """
namespace inbox {
  inbox = yes
  separator = /
  mailbox Sent {
    special_use = \\Sent
    auto = subscribe
  }
  mailbox Drafts {
    special_use = \\Drafts
    auto = subscribe
  }
  mailbox Trash {
    special_use = \\Trash
    auto = subscribe
  }
  mailbox Junk {
    special_use = \\Junk
    auto = subscribe
  }
  mailbox Archive {
    special_use = \\Archive
    auto = subscribe
  }
}
"""


def peers():
    """The peers a reader test runs against: (name, factory)."""
    return (("dovecot", DovecotPeer), ("gateway", GatewayPeer))


def subject_of(message):
    for line in message.split(b"\r\n"):
        if not line:
            break
        if line.lower().startswith(b"subject:"):
            return line[8:].strip().decode("utf-8", "replace")
    return ""


def make_message(subject, body="hello", sender="maria@example.com", to=f"{USER}@office.example"):
    return (f"From: {sender}\r\nTo: {to}\r\nSubject: {subject}\r\n"
            f"Message-ID: <{subject.replace(' ', '.')}@example.com>\r\n"
            f"Date: Sat, 26 Dec 2026 09:00:00 +0000\r\n\r\n{body}\r\n").encode()


def _quote(folder):
    return '"' + folder.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _parse_fetch(data):
    """imaplib's FETCH answer as {uid: (set of flags, bytes)}."""
    import re
    out = {}
    for item in data:
        if not isinstance(item, tuple):
            continue
        head = item[0].decode("latin-1")
        uid = int(re.search(r"UID (\d+)", head).group(1))
        flags = re.search(r"FLAGS \(([^)]*)\)", head)
        out[uid] = (set(flags.group(1).split()) if flags else set(), item[1])
    # FLAGS may follow the literal in a second piece
    for i, item in enumerate(data):
        if isinstance(item, bytes) and b"FLAGS" in item and i > 0 and isinstance(data[i - 1], tuple):
            head = data[i - 1][0].decode("latin-1")
            uid = int(re.search(r"UID (\d+)", head + item.decode("latin-1")).group(1))
            flags = re.search(r"FLAGS \(([^)]*)\)", item.decode("latin-1"))
            if flags:
                out[uid] = (set(flags.group(1).split()), out[uid][1])
    return out
