"""Terminal readers and curl read a postbox over IMAP with settings a user
would write: neomutt and aerc show the inbox, show a message delivered
while they run (IDLE or their periodic check) and file a message into
another folder; curl lists folders and fetches a message by UID. Each runs
against the tests' Dovecot too."""

import os
import shutil
import subprocess
import unittest
import urllib.parse

from imap_peers import DovecotPeer, GatewayPeer, make_message
from terminal_reader import Terminal, have_tmux


class ReaderCase:
    peer_class = None

    def setUp(self):
        self.peer = self.peer_class()
        self.peer.start()
        self.addCleanup(self.peer.cleanup)

    def needs(self, program):
        if not shutil.which(program):
            self.skipTest(f"{program} is not installed")
        if not have_tmux():
            self.skipTest("tmux is not installed")

    def run_reader(self, command, env=None):
        term = Terminal(command, env=env)
        self.addCleanup(term.close)
        return term

    def filed_in_archive(self, term, subject):
        return lambda: subject in self.peer.subjects("Archive")

    def test_neomutt_reads_is_pushed_new_mail_and_files_a_message(self):
        self.needs("neomutt")
        self.peer.deliver(make_message("waiting here"))
        home = self.make_home()
        rc = os.path.join(home, "neomuttrc")
        p = self.peer
        with open(rc, "w") as f:
            f.write(f"""set folder="imap://{p.user}@{p.host}:{p.port}/"
set imap_user="{p.user}"
set imap_pass="{p.password}"
set spoolfile="+INBOX"
set ssl_starttls=yes
set ssl_force_tls=yes
set ssl_ca_certificates_file="{p.cafile}"
set certificate_file="{home}/certificates"
set imap_idle=yes
set mail_check=2
set timeout=2
set confirmappend=no
set delete=yes
set sort=date
set mark_old=no
unset wait_key
""")
        term = self.run_reader(f"neomutt -n -F {rc}", env={"HOME": home})
        term.wait_for("waiting here")
        self.peer.deliver(make_message("pushed while open"))
        term.wait_for("pushed while open")
        # Save the message under the cursor (the newest, sorted last) into Archive.
        term.keys("End")
        term.keys("s")
        term.wait_for("Save to mailbox")
        term.keys("C-u")
        term.type("=Archive")
        term.keys("Enter")
        from gateway import wait_until
        self.assertTrue(wait_until(lambda: "pushed while open" in self.peer.subjects("Archive"), timeout=30),
                        term.screen())
        term.keys("q")

    def test_aerc_reads_and_is_pushed_new_mail(self):
        self.needs("aerc")
        self.peer.deliver(make_message("waiting for aerc"))
        home = self.make_home()
        config = os.path.join(home, ".config", "aerc")
        os.makedirs(config)
        p = self.peer
        password = urllib.parse.quote(p.password, safe="")
        with open(os.path.join(config, "accounts.conf"), "w") as f:
            f.write(f"""[office]
source = imap://{p.user}:{password}@{p.host}:{p.port}
outgoing = /bin/false
default = INBOX
from = Fred <fred@office.example>
check-mail = 2s
""")
        os.chmod(os.path.join(config, "accounts.conf"), 0o600)
        with open(os.path.join(config, "aerc.conf"), "w") as f:
            f.write("[general]\nunsafe-accounts-conf = true\n[ui]\nsidebar-width = 20\n")
        term = self.run_reader("aerc", env={"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                                            "SSL_CERT_FILE": p.cafile})
        term.wait_for("waiting for aerc")
        self.peer.deliver(make_message("pushed to aerc"))
        term.wait_for("pushed to aerc")
        term.keys(":")
        term.type("quit")
        term.keys("Enter")

    def test_curl_lists_folders_and_fetches_by_uid(self):
        if not shutil.which("curl"):
            self.skipTest("curl is not installed")
        self.peer.deliver(make_message("for curl", body="the body curl reads"))
        p = self.peer
        base = f"imap://{p.host}:{p.port}/"
        common = ["curl", "-sS", "--ssl-reqd", "--cacert", p.cafile, "-u", f"{p.user}:{p.password}",
                  "--max-time", "30"]
        listing = subprocess.run(common + [base], capture_output=True, text=True)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        for folder in ("INBOX", "Sent", "Drafts", "Trash", "Junk", "Archive"):
            self.assertIn(folder, listing.stdout)
        uids = subprocess.run(common + [base + "INBOX", "-X", "UID SEARCH ALL"], capture_output=True, text=True)
        self.assertEqual(uids.returncode, 0, uids.stderr)
        uid = uids.stdout.split()[-1]
        message = subprocess.run(common + [base + f"INBOX;UID={uid}"], capture_output=True)
        self.assertEqual(message.returncode, 0, message.stderr)
        self.assertIn(b"Subject: for curl\r\n", message.stdout)
        self.assertIn(b"the body curl reads", message.stdout)

    def make_home(self):
        import tempfile
        home = tempfile.mkdtemp(prefix="postbox-home-")
        self.addCleanup(shutil.rmtree, home, True)
        return home


class ReadersWithGateway(ReaderCase, unittest.TestCase):
    peer_class = GatewayPeer


class ReadersWithDovecot(ReaderCase, unittest.TestCase):
    peer_class = DovecotPeer


if __name__ == "__main__":
    unittest.main()
