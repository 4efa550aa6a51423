"""A scripted fake provider for the collecting tests: one small IMAP server and
one small POP3 server on 127.0.0.1 (no TLS: point the gateway at them with
"?tls=none"), both serving one mailbox that the test fills and can make
misbehave.

    from scripted_provider import ScriptedProvider
    sp = ScriptedProvider().start()            # account "office", password "provider-secret"
    m = sp.add(b"Subject: x\\r\\n\\r\\nbody\\r\\n")  # -> Message; uid and uidl given unless named
    sp.add(data, uid=7, uidl="a\\tb", flags={"\\\\Deleted"})
    sp.imap_url()  -> "imap://127.0.0.1:PORT/?tls=none"   (keep=True adds "&keep=yes")
    sp.pop3_url()  -> "pop3://127.0.0.1:PORT/?tls=none"   (host="127.0.0.2" names another address;
                   ScriptedProvider(also=["127.0.0.2"]) listens there too, on the same ports)
    ...
    sp.cleanup()

With the collecting tests' helpers: point_at(gw, sp.imap_url(), sp, ca=False).
Tagged OK replies say "completed" and nothing more.

The mailbox (all under sp.lock):
    sp.messages      list of Message, in order (IMAP sequence / POP3 number)
    sp.uidvalidity   int; sp.next_uid the uid that add() gives next
    sp.remove(m)     takes a message away (as another client's expunge would)
    sp.removed       the messages a client removed (IMAP EXPUNGE, POP3 QUIT)

A Message has: data (bytes), uid (int), uidl (str, the POP3 unique-id, may hold
any bytes but CR LF), flags (set of str), and hooks, all off by default:
    size          the size announced in listings (RFC822.SIZE, LIST) instead of len(data)
    literal_delta bytes added to the announced BODY[] literal length (the data are sent as they are)
    uid_after     IMAP: the UID item comes after the BODY[] literal
    twice         IMAP: the FETCH response for it is sent twice
    endless       the body never ends: its data are sent over and over (up to
                  endless_limit bytes, then the connection is closed)

Whole-server hooks:
    sp.refuse       set of command names answered NO / -ERR:
                    "UID STORE", "UID EXPUNGE", "EXPUNGE", "DELE", "QUIT", "UIDL", "LIST",
                    "FETCH" (the UID FETCH of bodies only; "UID FETCH" refuses the listing too),
                    "SELECT", "LOGIN", "USER", "PASS", "RETR", "CAPA", "STLS", "IDLE"
    sp.imap_capabilities / sp.pop3_capabilities  lists of capability words
    sp.handlers     {(proto, NAME): fn(session, tag, args) -> bool}: replaces the
                    command's handling when fn returns True; proto is "imap"
                    or "pop3", NAME the upper-case command ("UID FETCH", "RETR"); session.send(bytes)
                    writes raw bytes, session.mailbox is sp
    sp.exists       when not None, the count that SELECT announces instead of the real one
    sp.commands     every command line received, as (proto, line) (the password masked)
    sp.sessions     how many sessions were opened, per protocol {"imap": n, "pop3": n}
    sp.wait_for(cond, timeout)  waits until cond() holds (looked at after every command)

Headers alone: IMAP BODY.PEEK[HEADER.FIELDS (...)] sends the named fields of
the header, POP3 TOP N 0 the header (neither misbehaves).

IDLE is offered: the server answers "+ idling" and sends "* N EXISTS" when add()
puts new mail in, until DONE.
"""

import socket
import socketserver
import threading
import time

ACCOUNT = "office"
PASSWORD = "provider-secret"


class Message:
    def __init__(self, data, uid, uidl, flags=(), size=None, literal_delta=0, uid_after=False, twice=False,
                 endless=False):
        self.data = data
        self.uid = uid
        self.uidl = uidl
        self.flags = set(flags)
        self.size = size
        self.literal_delta = literal_delta
        self.uid_after = uid_after
        self.twice = twice
        self.endless = endless

    def announced_size(self):
        return len(self.data) if self.size is None else self.size


def _header_fields(data, names):
    """The fields of the message's header that names names (with their folded
    lines), then the empty line, as IMAP HEADER.FIELDS gives them."""
    wanted = {n.upper() for n in names}
    out, keep = [], False
    for line in data.split(b"\r\n\r\n", 1)[0].split(b"\r\n"):
        if line[:1] not in (b" ", b"\t"):
            keep = line.split(b":", 1)[0].strip().decode("latin-1").upper() in wanted
        if keep:
            out.append(line + b"\r\n")
    return b"".join(out) + b"\r\n"


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, provider, handler, address=("127.0.0.1", 0)):
        self.provider = provider
        super().__init__(address, handler)


class _Session(socketserver.StreamRequestHandler):
    proto = ""

    @property
    def mailbox(self):
        return self.server.provider

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.wfile.write(data)
        self.wfile.flush()

    def line(self, text):
        self.send(text + "\r\n")

    def read_command(self):
        raw = self.rfile.readline(65536)
        if not raw:
            return None
        return raw.rstrip(b"\r\n").decode("utf-8", "replace")

    def note(self, line):
        sp = self.mailbox
        with sp.cond:
            sp.commands.append((self.proto, line))
            sp.cond.notify_all()

    def custom(self, name, tag, args):
        fn = self.mailbox.handlers.get((self.proto, name))
        return bool(fn and fn(self, tag, args))

    def send_body(self, message):
        """The message's data; an endless one goes on until the limit."""
        if not message.endless:
            self.send(message.data)
            return True
        sent = 0
        chunk = message.data or b"x" * 1024
        while sent < self.mailbox.endless_limit:
            self.send(chunk)
            sent += len(chunk)
        return False


class _ImapSession(_Session):
    proto = "imap"

    def handle(self):
        sp = self.mailbox
        with sp.cond:
            sp.sessions["imap"] += 1
        self.line("* OK scripted IMAP ready")
        try:
            while True:
                line = self.read_command()
                if line is None:
                    return
                tag, _, rest = line.partition(" ")
                word, _, args = rest.partition(" ")
                name = word.upper()
                if name == "UID":
                    sub, _, args = args.partition(" ")
                    name = "UID " + sub.upper()
                self.note(line if name != "LOGIN" else tag + " LOGIN ***")
                if self.custom(name, tag, args):
                    continue
                if name in sp.refuse:
                    self.line(f"{tag} NO {name} refused by the script")
                    continue
                fn = self.COMMANDS.get(name)
                if fn is None:
                    self.line(f"{tag} BAD unknown command")
                    continue
                if fn(self, tag, args) is False:
                    return
        except (ConnectionError, OSError):
            return

    def capability(self, tag, args):
        self.line("* CAPABILITY " + " ".join(self.mailbox.imap_capabilities))
        self.line(f"{tag} OK completed")

    def login(self, tag, args):
        parts = args.split(" ")
        if [p.strip('"') for p in parts] == [self.mailbox.account, self.mailbox.password]:
            self.line(f"{tag} OK logged in")
        else:
            self.line(f"{tag} NO [AUTHENTICATIONFAILED] wrong password")

    def select(self, tag, args):
        sp = self.mailbox
        with sp.lock:
            exists = len(sp.messages) if sp.exists is None else sp.exists
            self.line(f"* {exists} EXISTS")
            self.line(f"* OK [UIDVALIDITY {sp.uidvalidity}] UIDs valid")
            self.line(f"* OK [UIDNEXT {sp.next_uid}] next")
        self.line(f"{tag} OK [READ-WRITE] completed")

    def _set(self, text):
        """The messages a UID set names ("1:*", "3,5:7")."""
        sp = self.mailbox
        with sp.lock:
            top = max((m.uid for m in sp.messages), default=0)
            chosen = []
            for piece in text.split(","):
                low, _, high = piece.partition(":")
                low = top if low == "*" else int(low)
                high = low if not high else (top if high == "*" else int(high))
                low, high = min(low, high), max(low, high)
                chosen += [m for m in sp.messages if low <= m.uid <= high and m not in chosen]
            return [(sp.messages.index(m) + 1, m) for m in chosen]

    def uid_fetch(self, tag, args):
        which, _, items = args.partition(" ")
        items = items.upper()
        for number, m in self._set(which):
            if "BODY" not in items:
                flags = f" FLAGS ({' '.join(sorted(m.flags))})" if "FLAGS" in items else ""
                self.line(f"* {number} FETCH (UID {m.uid} RFC822.SIZE {m.announced_size()}{flags})")
                continue
            if "FETCH" in self.mailbox.refuse:
                break
            if "HEADER.FIELDS" in items:
                names = items.split("HEADER.FIELDS", 1)[1].split("(", 1)[1].split(")", 1)[0].split()
                fields = _header_fields(m.data, names)
                self.send(f"* {number} FETCH (UID {m.uid} BODY[HEADER.FIELDS ({' '.join(names)})] {{{len(fields)}}}\r\n")
                self.line(fields.decode("latin-1") + ")")
                continue
            for _ in range(2 if m.twice else 1):
                length = len(m.data) + m.literal_delta
                if m.endless:
                    length = m.announced_size() + m.literal_delta
                head = f"* {number} FETCH (" + ("" if m.uid_after else f"UID {m.uid} ") + f"BODY[] {{{length}}}\r\n"
                self.send(head)
                if not self.send_body(m):
                    return False
                self.line(f" UID {m.uid})" if m.uid_after else ")")
        if "BODY" in items and "FETCH" in self.mailbox.refuse:
            self.line(f"{tag} NO FETCH refused by the script")
            return None
        self.line(f"{tag} OK completed")
        return None

    def uid_store(self, tag, args):
        which, _, rest = args.partition(" ")
        for _, m in self._set(which):
            if "\\DELETED" in rest.upper():
                with self.mailbox.lock:
                    m.flags.add("\\Deleted")
        self.line(f"{tag} OK completed")

    def expunge(self, tag, args, only=None):
        sp = self.mailbox
        with sp.cond:
            gone = [m for m in sp.messages if "\\Deleted" in m.flags and (only is None or m in only)]
            for m in reversed(gone):
                self.line(f"* {sp.messages.index(m) + 1} EXPUNGE")
                sp.messages.remove(m)
                sp.removed.append(m)
            sp.cond.notify_all()
        self.line(f"{tag} OK completed")

    def uid_expunge(self, tag, args):
        self.expunge(tag, args, only=[m for _, m in self._set(args)])

    def idle(self, tag, args):
        sp = self.mailbox
        self.line("+ idling")
        with sp.lock:
            seen = len(sp.messages)
        self.connection.settimeout(0.1)
        try:
            while True:
                try:
                    line = self.rfile.readline(65536)
                    if not line:
                        return False
                    if line.strip().upper() == b"DONE":
                        break
                except socket.timeout:
                    pass
                with sp.lock:
                    count = len(sp.messages)
                if count != seen:
                    seen = count
                    self.line(f"* {count} EXISTS")
        finally:
            self.connection.settimeout(None)
        self.line(f"{tag} OK completed")
        return None

    def noop(self, tag, args):
        self.line(f"{tag} OK completed")

    def logout(self, tag, args):
        self.line("* BYE scripted IMAP logging out")
        self.line(f"{tag} OK completed")
        return False

    COMMANDS = {
        "CAPABILITY": capability, "LOGIN": login, "SELECT": select, "EXAMINE": select,
        "UID FETCH": uid_fetch, "UID STORE": uid_store, "UID EXPUNGE": uid_expunge, "EXPUNGE": expunge,
        "IDLE": idle, "NOOP": noop, "LOGOUT": logout,
    }


class _Pop3Session(_Session):
    proto = "pop3"

    def handle(self):
        sp = self.mailbox
        with sp.cond:
            sp.sessions["pop3"] += 1
            # The session's numbering, fixed at its start, as POP3 has it.
            self.view = list(sp.messages)
        self.deleted = set()
        self.user = None
        self.authorized = False
        self.line("+OK scripted POP3 ready")
        try:
            while True:
                line = self.read_command()
                if line is None:
                    return
                word, _, args = line.partition(" ")
                name = word.upper()
                self.note(line if name != "PASS" else "PASS ***")
                if self.custom(name, "", args):
                    continue
                if name in sp.refuse:
                    self.line(f"-ERR {name} refused by the script")
                    if name == "QUIT":
                        return
                    continue
                fn = self.COMMANDS.get(name)
                if fn is None:
                    self.line("-ERR unknown command")
                    continue
                if fn(self, args) is False:
                    return
        except (ConnectionError, OSError):
            return

    def capa(self, args):
        self.line("+OK capabilities follow")
        for word in self.mailbox.pop3_capabilities:
            self.line(word)
        self.line(".")

    def user_cmd(self, args):
        self.user = args
        self.line("+OK send PASS")

    def pass_cmd(self, args):
        if self.user == self.mailbox.account and args == self.mailbox.password:
            self.authorized = True
            self.line("+OK logged in")
        else:
            self.line("-ERR [AUTH] wrong password")

    def _live(self):
        return [(n, m) for n, m in enumerate(self.view, 1) if n not in self.deleted]

    def stat(self, args):
        live = self._live()
        self.line(f"+OK {len(live)} {sum(m.announced_size() for _, m in live)}")

    def listing(self, args, value):
        if args:
            n = int(args)
            if n in self.deleted or not 1 <= n <= len(self.view):
                self.line("-ERR no such message")
            else:
                self.line(f"+OK {n} {value(self.view[n - 1])}")
            return
        self.line("+OK listing follows")
        for n, m in self._live():
            self.line(f"{n} {value(m)}")
        self.line(".")

    def uidl(self, args):
        self.listing(args, lambda m: m.uidl)

    def list_cmd(self, args):
        self.listing(args, lambda m: m.announced_size())

    def retr(self, args):
        n = int(args)
        if n in self.deleted or not 1 <= n <= len(self.view):
            self.line("-ERR no such message")
            return None
        m = self.view[n - 1]
        self.line(f"+OK {m.announced_size()} octets")
        stuffed = b"\r\n".join(b"." + l if l.startswith(b".") else l for l in m.data.split(b"\r\n"))
        if m.endless:
            m = Message(stuffed.replace(b"\r\n.\r\n", b"\r\n..\r\n"), m.uid, m.uidl, endless=True)
            self.send_body(m)
            return False
        if not stuffed.endswith(b"\r\n"):
            stuffed += b"\r\n"
        self.send(stuffed + b".\r\n")
        return None

    def top(self, args):
        n = int(args.split()[0])
        if n in self.deleted or not 1 <= n <= len(self.view):
            self.line("-ERR no such message")
            return
        header = self.view[n - 1].data.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"
        stuffed = b"\r\n".join(b"." + l if l.startswith(b".") else l for l in header.split(b"\r\n"))
        self.send(b"+OK header follows\r\n" + stuffed + b".\r\n")

    def dele(self, args):
        n = int(args)
        if n in self.deleted or not 1 <= n <= len(self.view):
            self.line("-ERR no such message")
        else:
            self.deleted.add(n)
            self.line("+OK deleted")

    def rset(self, args):
        self.deleted.clear()
        self.line("+OK")

    def noop(self, args):
        self.line("+OK")

    def quit(self, args):
        sp = self.mailbox
        with sp.cond:
            for n in sorted(self.deleted):
                m = self.view[n - 1]
                if m in sp.messages:
                    sp.messages.remove(m)
                    sp.removed.append(m)
            sp.cond.notify_all()
        self.line("+OK bye")
        return False

    COMMANDS = {
        "CAPA": capa, "USER": user_cmd, "PASS": pass_cmd, "STAT": stat, "UIDL": uidl, "LIST": list_cmd,
        "RETR": retr, "TOP": top, "DELE": dele, "RSET": rset, "NOOP": noop, "QUIT": quit,
    }


class ScriptedProvider:
    def __init__(self, account=ACCOUNT, password=PASSWORD, uidvalidity=1, also=()):
        self.account = account
        self.password = password
        self.uidvalidity = uidvalidity
        self.next_uid = 1
        self.messages = []
        self.removed = []
        self.refuse = set()
        self.handlers = {}
        self.exists = None
        self.endless_limit = 64 * 1024 * 1024
        self.imap_capabilities = ["IMAP4rev1", "UIDPLUS", "IDLE"]
        self.pop3_capabilities = ["UIDL", "PIPELINING"]
        self.commands = []
        self.sessions = {"imap": 0, "pop3": 0}
        self.lock = threading.RLock()
        self.cond = threading.Condition(self.lock)
        self._servers = []
        self.also = tuple(also)
        self.imap_port = self.pop3_port = 0
        # What the gateway's admin "mail-server" wants to know of a provider.
        self.cert = ""

    def start(self):
        ports = []
        for handler in (_ImapSession, _Pop3Session):
            server = _Server(self, handler)
            port = server.server_address[1]
            ports.append(port)
            servers = [server] + [_Server(self, handler, (host, port)) for host in self.also]
            for one in servers:
                threading.Thread(target=one.serve_forever, daemon=True).start()
                self._servers.append(one)
        self.imap_port, self.pop3_port = ports
        return self

    def cleanup(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()
        self._servers = []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    def imap_url(self, keep=False, host="127.0.0.1"):
        return f"imap://{host}:{self.imap_port}/?tls=none" + ("&keep=yes" if keep else "")

    def pop3_url(self, keep=False, host="127.0.0.1"):
        return f"pop3://{host}:{self.pop3_port}/?tls=none" + ("&keep=yes" if keep else "")

    def add(self, data, uid=None, uidl=None, **hooks):
        with self.cond:
            if uid is None:
                uid = self.next_uid
            self.next_uid = max(self.next_uid, uid + 1)
            if uidl is None:
                uidl = f"id-{self.uidvalidity}-{uid}"
            message = Message(data, uid, uidl, **hooks)
            self.messages.append(message)
            self.cond.notify_all()
            return message

    def remove(self, message):
        with self.cond:
            self.messages.remove(message)
            self.cond.notify_all()

    def wait_for(self, condition, timeout=30.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not condition():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
        return True
