"""Two-way sync of an IMAP account with a local Maildir, as mbsync and
offlineimap3 run it for a user: each tool gets a configuration of the
test's own in a temporary folder and is run to completion, as from cron.

The local side is a Maildir++-free tree: <root>/INBOX, <root>/Archive, ...,
each with cur/ new/ tmp/; a message's flags are the letters after ":2,".
"""

import os
import shutil
import subprocess
import tempfile

from imap_peers import subject_of


class LocalMaildir:
    def __init__(self, root):
        self.root = root

    def folder(self, name):
        return os.path.join(self.root, name)

    def files(self, name):
        """{file name: path} of one folder's messages (cur and new)."""
        out = {}
        for sub in ("cur", "new"):
            folder = os.path.join(self.folder(name), sub)
            if os.path.isdir(folder):
                for n in os.listdir(folder):
                    out[n] = os.path.join(folder, n)
        return out

    def subjects(self, name):
        return sorted(_subject_of_file(p) for p in self.files(name).values())

    def find(self, name, subject):
        for p in self.files(name).values():
            if _subject_of_file(p) == subject:
                return p
        return None

    def flags(self, path):
        base = os.path.basename(path)
        return set(base.split(":2,", 1)[1]) if ":2," in base else set()

    def set_flags(self, path, letters):
        """Renames the message to carry exactly these flag letters (into cur/)."""
        base = os.path.basename(path).split(":2,", 1)[0]
        target = os.path.join(os.path.dirname(os.path.dirname(path)), "cur",
                              base + ":2," + "".join(sorted(letters)))
        os.rename(path, target)
        return target

    def add(self, name, message, flags=""):
        """Puts a new message into a local folder, as a mail program saving it would."""
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(self.folder(name), sub), exist_ok=True)
        base = f"1766739600.local{len(self.files(name))}.test"
        tmp = os.path.join(self.folder(name), "tmp", base)
        with open(tmp, "wb") as f:
            f.write(message.replace(b"\r\n", b"\n"))
        target = os.path.join(self.folder(name), "cur", base + ":2," + flags)
        os.rename(tmp, target)
        return target

    def state(self):
        """Every folder's (file name) set: what a sync that changes nothing keeps."""
        out = {}
        for dirpath, dirnames, filenames in os.walk(self.root):
            if os.path.basename(dirpath) in ("cur", "new"):
                out[os.path.relpath(dirpath, self.root)] = sorted(
                    n for n in filenames if not n.startswith("."))
        return out


def _subject_of_file(path):
    """The Subject of a Maildir file (stored with bare LF line ends)."""
    with open(path, "rb") as f:
        data = f.read()
    return subject_of(data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))


class Syncer:
    """One tool's configuration for one peer, in a folder of its own."""

    def __init__(self, peer):
        self.peer = peer
        self.folder = tempfile.mkdtemp(prefix="postbox-sync-")
        self.local = LocalMaildir(os.path.join(self.folder, "mail"))
        os.makedirs(self.local.root)
        self.write_config()

    def cleanup(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def run(self):
        result = subprocess.run(self.command(), capture_output=True, text=True, timeout=120,
                                cwd=self.folder, env=dict(os.environ, HOME=self.folder))
        assert result.returncode == 0, f"{self.command()[0]} failed ({result.returncode}):\n" \
                                       f"{result.stdout}\n{result.stderr}"
        return result


class Mbsync(Syncer):
    program = "mbsync"

    def write_config(self):
        p = self.peer
        self.config = os.path.join(self.folder, "mbsyncrc")
        with open(self.config, "w") as f:
            # By name: mbsync checks the certificate's DNS names, not its IP addresses.
            f.write(f"""IMAPAccount peer
Host localhost
Port {p.port}
User {p.user}
Pass {p.password}
SSLType STARTTLS
CertificateFile {p.cafile}
AuthMechs LOGIN

IMAPStore remote
Account peer

MaildirStore local
Path {self.local.root}/
Inbox {self.local.root}/INBOX
SubFolders Verbatim

Channel sync
Far :remote:
Near :local:
Patterns *
Create Both
Expunge Both
Remove None
SyncState *
""")
        os.chmod(self.config, 0o600)

    def command(self):
        return ["mbsync", "-c", self.config, "-a"]


class OfflineImap(Syncer):
    program = "offlineimap"

    def write_config(self):
        p = self.peer
        self.config = os.path.join(self.folder, "offlineimaprc")
        with open(self.config, "w") as f:
            f.write(f"""[general]
accounts = peer
metadata = {self.folder}/metadata
ui = basic
socktimeout = 60

[Account peer]
localrepository = local
remoterepository = remote

[Repository local]
type = Maildir
localfolders = {self.local.root}
sep = /

[Repository remote]
type = IMAP
remotehost = localhost
remoteport = {p.tls_port}
remoteuser = {p.user}
remotepass = {p.password}
ssl = yes
sslcacertfile = {p.cafile}
createfolders = True
""")
        os.chmod(self.config, 0o600)

    def command(self):
        # -1: one thread, as from cron; its threaded runs now and then never
        # ended. It reads over IMAPS: its STARTTLS now and then waited for ever
        # for the CAPABILITY answer after the handshake, with Dovecot as with us.
        # By name, as for mbsync: it checks the certificate's DNS names only.
        return ["offlineimap", "-c", self.config, "-o", "-1", "-u", "basic"]
