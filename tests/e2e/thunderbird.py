"""Thunderbird as an office user runs it, under Xvfb, with a profile of the
test's own: one IMAP account over STARTTLS whose server certificate the
profile trusts, the gateway's SMTP port for sending, and a sent copy filed
in the Sent folder. The test looks into the running program through its
Marionette port (chrome context), the remote control Mozilla's own tests
use: what the folder pane and the message list hold, and the commands the
user's keys and buttons run.

    with Thunderbird(peer, smtp_port) as tb:
        tb.wait(lambda: "Trash" in tb.folders())
"""

import json
import os
import shutil
import socket
import subprocess
import tempfile

from desktop import Desktop
from gateway import free_port, wait_until

PROGRAM = shutil.which("thunderbird")


class Marionette:
    """The Marionette protocol: length-prefixed JSON, [type, id, name, params]."""

    def __init__(self, port, timeout=60):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        self.last_id = 0
        self._read()  # the greeting
        self.call("WebDriver:NewSession", {"capabilities": {}})
        self.call("Marionette:SetContext", {"value": "chrome"})

    def _read(self):
        while b":" not in self.buffer:
            self._fill()
        length, rest = self.buffer.split(b":", 1)
        self.buffer = rest
        while len(self.buffer) < int(length):
            self._fill()
        message, self.buffer = self.buffer[:int(length)], self.buffer[int(length):]
        return json.loads(message)

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("Thunderbird closed its Marionette port")
        self.buffer += data

    def call(self, name, params=None):
        self.last_id += 1
        data = json.dumps([0, self.last_id, name, params or {}]).encode()
        self.sock.sendall(str(len(data)).encode() + b":" + data)
        while True:
            reply = self._read()
            if reply[0] == 1 and reply[1] == self.last_id:
                if reply[2]:
                    raise RuntimeError(f"{name}: {reply[2].get('message')}")
                return reply[3]

    def script(self, body, *args):
        """Runs body (a function body, args as `arguments`) in the main window."""
        return self.call("WebDriver:ExecuteScript", {"script": body, "args": list(args)})["value"]

    def close(self):
        self.sock.close()


PREFS = """\
user_pref("marionette.port", {marionette});
user_pref("mail.shell.checkDefaultClient", false);
user_pref("mail.provider.enabled", false);
user_pref("mailnews.start_page.enabled", false);
user_pref("mail.rights.version", 1);
user_pref("mail.spotlight.firstRunDone", true);
user_pref("mail.winsearch.firstRunDone", true);
user_pref("datareporting.policy.dataSubmissionPolicyBypassNotification", true);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("app.update.disabledForTesting", true);
user_pref("browser.aboutConfig.showWarning", false);
user_pref("mail.accountmanager.accounts", "account1");
user_pref("mail.accountmanager.defaultaccount", "account1");
user_pref("mail.account.account1.server", "server1");
user_pref("mail.account.account1.identities", "id1");
user_pref("mail.server.server1.type", "imap");
user_pref("mail.server.server1.hostname", "{host}");
user_pref("mail.server.server1.port", {port});
user_pref("mail.server.server1.userName", "{user}");
user_pref("mail.server.server1.name", "Office");
user_pref("mail.server.server1.socketType", 2);
user_pref("mail.server.server1.authMethod", 3);
user_pref("mail.server.server1.login_at_startup", false);
user_pref("mail.server.server1.check_new_mail", false);
user_pref("mail.server.server1.use_idle", true);
user_pref("mail.server.server1.directory-rel", "[ProfD]ImapMail/office");
user_pref("mail.identity.id1.fullName", "Fred");
user_pref("mail.identity.id1.useremail", "{user}@office.example");
user_pref("mail.identity.id1.smtpServer", "smtp1");
user_pref("mail.identity.id1.fcc", true);
user_pref("mail.identity.id1.fcc_folder", "imap://{user}@{host}/Sent");
user_pref("mail.identity.id1.valid", true);
user_pref("mail.smtpservers", "smtp1");
user_pref("mail.smtp.defaultserver", "smtp1");
user_pref("mail.smtpserver.smtp1.hostname", "127.0.0.1");
user_pref("mail.smtpserver.smtp1.port", {smtp_port});
user_pref("mail.smtpserver.smtp1.authMethod", 1);
user_pref("mail.smtpserver.smtp1.try_ssl", 0);
"""


class Thunderbird:
    def __init__(self, peer, smtp_port):
        self.peer = peer
        self.smtp_port = smtp_port
        self.profile = tempfile.mkdtemp(prefix="postbox-thunderbird-")
        self.marionette_port = free_port()
        self.desktop = None
        self.process = None
        self.remote = None

    def start(self):
        p = self.peer
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            f.write(PREFS.format(marionette=self.marionette_port, host=p.host, port=p.port, user=p.user,
                                 smtp_port=self.smtp_port))
        self.desktop = Desktop(tray=False)
        # A temporary folder of its own for the message files it writes to send
        # and to file in Sent: several at once in one /tmp lost them now and then.
        temp = os.path.join(self.profile, "tmp")
        os.makedirs(temp, exist_ok=True)
        env = dict(self.desktop.env, HOME=self.profile, TMPDIR=temp, MOZ_CRASHREPORTER_DISABLE="1")
        self.log = open(os.path.join(self.profile, "thunderbird.log"), "wb")
        self.process = subprocess.Popen([PROGRAM, "--marionette", "-remote-allow-system-access", "--no-remote",
                                         "--profile", self.profile], env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.remote = self._connect()
        self._trust_and_remember()
        return self

    def _connect(self):
        remote = []

        def attempt():
            if self.process.poll() is not None:
                raise RuntimeError(f"Thunderbird exited with {self.process.returncode}: {self.output()}")
            try:
                remote.append(Marionette(self.marionette_port))
                return True
            except OSError:
                return False

        assert wait_until(attempt, timeout=120, step=0.5), "Thunderbird's Marionette port did not open"
        return remote[0]

    def _trust_and_remember(self):
        """The server's self-signed certificate accepted in the profile (the
        "Add Security Exception" a user confirms at the first connection),
        the password remembered, as at the first login; then Get Messages."""
        with open(self.peer.cafile, "rb") as f:
            pem = f.read().decode()
        der = "".join(line for line in pem.splitlines() if line and not line.startswith("-----"))
        self.remote.script("""
            const [der, host, port, user, password] = arguments;
            const certdb = Cc["@mozilla.org/security/x509certdb;1"].getService(Ci.nsIX509CertDB);
            const overrides = Cc["@mozilla.org/security/certoverride;1"].getService(Ci.nsICertOverrideService);
            overrides.rememberValidityOverride(host, port, {}, certdb.constructX509FromBase64(der), false);
            const login = Cc["@mozilla.org/login-manager/loginInfo;1"].createInstance(Ci.nsILoginInfo);
            login.init("imap://" + host, null, "imap://" + host, user, password, "", "");
            return Services.logins.addLoginAsync(login).then(() => true);
        """, der, self.peer.host, self.peer.port, self.peer.user, self.peer.password)
        self.get_messages()

    def get_messages(self):
        """The Get Messages button."""
        self.remote.script("""window.goDoCommand("cmd_getMsgsForAuthAccounts");""")

    # -- what the user sees --
    def folders(self):
        """Names of the account's folders in the folder pane, "/" joined."""
        return self.remote.script("""
            const server = MailServices.accounts.defaultAccount.incomingServer;
            const out = [];
            const walk = (folder, prefix) => {
                for (const sub of folder.subFolders) {
                    out.push(prefix + sub.name);
                    walk(sub, prefix + sub.name + "/");
                }
            };
            walk(server.rootFolder, "");
            return out;
        """)

    def subjects(self, folder):
        """The subjects of the message list of a folder, as Thunderbird has them."""
        return self.remote.script("""
            const server = MailServices.accounts.defaultAccount.incomingServer;
            const folder = server.rootFolder.getFolderWithFlags(0) || null;
            const target = MailUtils.getExistingFolder(server.serverURI + "/" + arguments[0]);
            if (!target) return null;
            const out = [];
            for (const hdr of target.msgDatabase.enumerateMessages()) out.push(hdr.mime2DecodedSubject);
            return out.sort();
        """, folder)

    def open_folder(self, folder):
        """Clicks the folder in the folder pane: Thunderbird selects it and updates its list from the server."""
        self.remote.script("""
            const server = MailServices.accounts.defaultAccount.incomingServer;
            const target = MailUtils.getExistingFolder(server.serverURI + "/" + arguments[0]);
            document.getElementById("tabmail").currentAbout3Pane.displayFolder(target);
        """, folder)

    def select_message(self, subject):
        """Clicks the message in the list; the message pane then shows it. True when it was in the list."""
        return self.remote.script("""
            const about3Pane = document.getElementById("tabmail").currentAbout3Pane;
            const view = about3Pane.gDBView;
            for (let i = 0; i < view.rowCount; i++) {
                if (view.getMsgHdrAt(i).mime2DecodedSubject == arguments[0]) {
                    about3Pane.threadTree.selectedIndex = i;
                    return true;
                }
            }
            return false;
        """, subject)

    def shown_body(self):
        """The text of the message pane."""
        return self.remote.script("""
            const about3Pane = document.getElementById("tabmail").currentAbout3Pane;
            const browser = about3Pane.messageBrowser?.contentWindow?.getMessagePaneBrowser?.();
            return browser?.contentDocument?.body?.textContent ?? "";
        """)

    def delete_selected(self):
        """The Delete key on the message list: the message moves to Trash."""
        self.remote.script("""
            const about3Pane = document.getElementById("tabmail").currentAbout3Pane;
            about3Pane.threadTree.focus();
            about3Pane.goDoCommand("cmd_delete");
        """)

    def send(self, to, subject, body):
        """Writes a message in a compose window and presses Send."""
        self.remote.script("""
            const [to, subject, body] = arguments;
            const params = Cc["@mozilla.org/messengercompose/composeparams;1"].createInstance(Ci.nsIMsgComposeParams);
            const fields = Cc["@mozilla.org/messengercompose/composefields;1"].createInstance(Ci.nsIMsgCompFields);
            fields.to = to; fields.subject = subject; fields.body = body;
            params.composeFields = fields;
            params.format = Ci.nsIMsgCompFormat.PlainText;
            params.identity = MailServices.accounts.defaultAccount.defaultIdentity;
            MailServices.compose.OpenComposeWindowWithParams(null, params);
        """, to, subject, body)

        def compose_window():
            # Loaded through its fields (the recipient taken in) and Send enabled:
            # a Send pressed sooner, as on a loaded machine, is dropped.
            return self.remote.script("""
                for (const win of Services.wm.getEnumerator("msgcompose")) {
                    if (win.document.readyState == "complete" && win.gMsgCompose && win.gLoadingComplete &&
                        win.defaultController.isCommandEnabled("cmd_sendNow")) return true;
                }
                return false;
            """)

        assert wait_until(compose_window, timeout=60, step=0.5), "no compose window"
        self.remote.script("""
            for (const win of Services.wm.getEnumerator("msgcompose")) win.goDoCommand("cmd_sendNow");
        """)

    def wait(self, condition, timeout=60):
        return wait_until(condition, timeout=timeout, step=0.5)

    def output(self):
        try:
            with open(os.path.join(self.profile, "thunderbird.log"), "rb") as f:
                return f.read().decode(errors="replace")[-3000:]
        except OSError:
            return ""

    def cleanup(self):
        if self.remote:
            try:
                self.remote.call("Marionette:Quit", {"flags": ["eForceQuit"]})
            except (OSError, RuntimeError, ConnectionError):
                pass
            self.remote.close()
        if self.process:
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.log.close()
        if self.desktop:
            self.desktop.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()
