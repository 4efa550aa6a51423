"""Helpers of the IMAP tests: a logged-in imaplib client, a delivery by SMTP,
and reading untagged responses as they come (IDLE)."""

import imaplib
import smtplib
import time

TIMEOUT = 20


def imap(g, user="anyone", password="", tls=False):
    client = imaplib.IMAP4("127.0.0.1", g.imap_port, timeout=TIMEOUT)
    if user is not None:
        typ, _ = client.login(user, password)
        assert typ == "OK"
    return client


def deliver(g, to="anyone@here", subject="hello", body="body line\r\n", sender="ann@far.example"):
    message = f"From: Ann <{sender}>\r\nTo: {to}\r\nSubject: {subject}\r\n\r\n{body}"
    with smtplib.SMTP("127.0.0.1", g.smtp_port, timeout=TIMEOUT) as client:
        client.sendmail(sender, [to], message.encode())
    return message


def uids(client):
    """The selected folder's UIDs, as UID FETCH tells them."""
    typ, data = client.uid("FETCH", "1:*", "(UID)")
    assert typ == "OK", data
    return [int(d.split(b"UID ")[1].rstrip(b")")) for d in data if d]


def flags_of(client, uid):
    typ, data = client.uid("FETCH", str(uid), "(FLAGS)")
    assert typ == "OK", data
    return sorted(f.decode() for f in imaplib.ParseFlags(data[0]))


def status(client, folder, items="(MESSAGES UIDNEXT UIDVALIDITY UNSEEN)"):
    typ, data = client.status(folder, items)
    assert typ == "OK", data
    words = data[0].decode().split("(", 1)[1].rstrip(")").split()
    return {words[i]: int(words[i + 1]) for i in range(0, len(words), 2)}


class Idle:
    """IDLE on a selected client: the untagged lines that arrive, read from
    the socket with a deadline."""

    def __init__(self, client):
        self.client = client
        self.tag = client._new_tag().decode()
        client.send(f"{self.tag} IDLE\r\n".encode())
        assert client.readline().startswith(b"+")
        self.buffer = b""

    def wait_for(self, text, timeout=10.0):
        """The time it took until a line holding text arrived; None at the deadline."""
        started = time.monotonic()
        deadline = started + timeout
        sock = self.client.socket()
        try:
            while text.encode() not in self.buffer:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                sock.settimeout(left)
                try:
                    line = self.client.readline()
                except (TimeoutError, OSError):
                    return None
                if not line:
                    return None
                self.buffer += line
        finally:
            sock.settimeout(TIMEOUT)
        return time.monotonic() - started

    def done(self):
        self.client.send(b"DONE\r\n")
        while True:
            line = self.client.readline()
            if line.startswith(self.tag.encode()):
                return line
