"""Kills the gateway with SIGKILL at random moments (mail data half sent,
delivery, POP3 sessions, QUIT, shutdown) and checks after every restart that
no acknowledged message, postbox or index was lost or damaged. A small index
log bound makes deliveries rewrite indexes often, so that kills meet log
appends and index rewrites alike.

POSTBOX_CRASH_SEED replays a run; POSTBOX_CRASH_ROUNDS changes its length."""

import os
import random
import signal
import smtplib
import threading
import time
import unittest

from gateway import Gateway, read_index, read_log
from robust_util import Busy, Closed, Conn, Pop3, fetch_all, make_message, message_id, smtp_send, stuffed

POSTBOXES = ["anyone", "alice", "bob", "carol"]
DEADLINE = 270.0  # seconds for the whole run
LOG_LIMIT = "4"   # index log records before a delivery rewrites the index

# What the test knows of one message in one postbox.
SENDING = "sending"    # DATA sent, "250 OK" not seen: may be there or not
ACKED = "acked"        # "250 OK" seen: must be there
DELETING = "deleting"  # DELE'd and QUIT sent, "+OK" not seen: may be there or not
DELETED = "deleted"    # gone for good (QUIT "+OK" seen, or found absent): must never come back
PARTIAL = "partial"    # data never completed: must never be listed


class Model:
    def __init__(self):
        self.lock = threading.Lock()
        self.state = {name: {} for name in POSTBOXES}
        self.data = {}
        self.errors = []
        self.acknowledged = 0
        self.deletions = 0

    def error(self, text):
        with self.lock:
            self.errors.append(text)

    def sending(self, msgid, data, postboxes, state=SENDING):
        with self.lock:
            self.data[msgid] = data
            for p in postboxes:
                self.state[p][msgid] = state

    def acked(self, msgid, postboxes):
        with self.lock:
            self.acknowledged += 1
            for p in postboxes:
                if self.state[p].get(msgid) == SENDING:
                    self.state[p][msgid] = ACKED

    def check_body(self, postbox, msgid, body, live=True):
        """An error text for a listed message that may not be there or differs."""
        with self.lock:
            state = self.state[postbox].get(msgid)
            if state is None or state == PARTIAL:
                return f"{postbox}: unknown or partial message {msgid!r} listed"
            if state == DELETED and live:
                return f"{postbox}: deleted message {msgid} listed again"
            if self.data[msgid] != body:
                return f"{postbox}: message {msgid} differs ({len(body)} bytes, sent {len(self.data[msgid])})"
        return None

    def deleting(self, postbox, ids):
        with self.lock:
            for i in ids:
                if self.state[postbox].get(i) in (SENDING, ACKED):
                    self.state[postbox][i] = DELETING

    def deleted(self, postbox, ids):
        with self.lock:
            for i in ids:
                if self.state[postbox].get(i) == DELETING:
                    self.state[postbox][i] = DELETED
                    self.deletions += 1


class CrashConsistencyTest(unittest.TestCase):
    def setUp(self):
        self.seed = int(os.environ.get("POSTBOX_CRASH_SEED", "20240611"))
        self.rounds = int(os.environ.get("POSTBOX_CRASH_ROUNDS", "30"))
        print(f"\ncrash consistency: seed {self.seed} (POSTBOX_CRASH_SEED replays it)", flush=True)
        self.rng = random.Random(self.seed)
        self.gateway = Gateway(env={"POSTBOX_INDEX_LOG_LIMIT": LOG_LIMIT})
        self.logs_seen = {"missing": 0, "extends": 0, "stale": 0}
        for name in POSTBOXES[1:]:
            result = self.gateway.admin("add-postbox", name)
            self.assertEqual(result.returncode, 0, result.stderr)
        self.model = Model()
        self.shutting_down = threading.Event()
        self.serial = 0
        self.serial_lock = threading.Lock()

    def tearDown(self):
        self.gateway.cleanup()

    def next_id(self, kind):
        with self.serial_lock:
            self.serial += 1
            return f"{kind}.{self.serial}@crash.test"

    # ---- clients of one round ----

    def address(self, postbox, rng):
        if postbox == "anyone":
            return rng.choice(["<anyone@wendmoor.test>", "<stranger@elsewhere.test>"])
        return f"<{postbox.upper() if rng.random() < 0.3 else postbox}@wendmoor.test>"

    def smtp_client(self, rng, stop):
        while not stop.is_set():
            targets = rng.sample(POSTBOXES, rng.randint(1, 3))
            msgid = self.next_id("m")
            message = make_message(msgid, rng.choice([300, 2000, 20000, 150000]), rng)
            self.model.sending(msgid, stuffed(message), targets)
            try:
                smtp_send(self.gateway.smtp_port, [self.address(p, rng) for p in targets], message, timeout=10)
            except smtplib.SMTPResponseException as refused:
                # A live gateway refused: that is a fault, not the kill, unless
                # it is shutting down ("421 Service closing").
                if not (refused.smtp_code == 421 and self.shutting_down.is_set()):
                    self.model.error(f"SMTP refused {msgid}: {refused.smtp_code} {refused.smtp_error!r}")
                stop.wait(0.05)
                continue
            except (OSError, smtplib.SMTPException):
                stop.wait(0.05)
                continue
            self.model.acked(msgid, targets)

    def half_data_client(self, rng, sent):
        """Sends DATA and the first half of a message, then waits for the kill."""
        msgid = self.next_id("half")
        message = make_message(msgid, rng.choice([2000, 100000]), rng)
        target = rng.choice(POSTBOXES)
        self.model.sending(msgid, stuffed(message), [target], state=PARTIAL)
        try:
            with Conn(self.gateway.smtp_port, timeout=15) as conn:
                conn.line()
                for command in ["HELO crash\r\n", "MAIL FROM:<half@crash.test>\r\n",
                                f"RCPT TO:{self.address(target, rng)}\r\n"]:
                    conn.command(command)
                if conn.command("DATA\r\n").startswith(b"354"):
                    conn.send(stuffed(message)[: len(message) // 2])
                    sent.set()
                    conn.ends_cleanly(15)
        except (OSError, Closed):
            pass
        finally:
            sent.set()

    def pop3_client(self, rng, stop, kill_at_quit=None):
        """Retrieves and deletes some messages; with kill_at_quit, asks for the kill around QUIT."""
        while not stop.is_set():
            postbox = rng.choice(POSTBOXES)
            try:
                client = Pop3(self.gateway.pop3_port, postbox, timeout=10)
            except (OSError, Closed, AssertionError, Busy):
                stop.wait(0.05)
                continue
            quit_sent = False
            dele = []
            try:
                rows = client.listing()
                for number, _ in rows:
                    if rng.random() < 0.5:
                        continue
                    body = client.retr(number)
                    msgid = message_id(body)
                    problem = self.model.check_body(postbox, msgid, body)
                    if problem:
                        self.model.error(problem)
                    if rng.random() < 0.7:
                        reply = client.command(f"DELE {number}")
                        if reply == b"-ERR Service closing\r\n" and self.shutting_down.is_set():
                            raise Closed()  # the shutdown's goodbye: the session ends, nothing deleted
                        if reply != b"+OK Message deleted\r\n":
                            self.model.error(f"{postbox}: DELE {number} gave {reply!r}")
                        dele.append(msgid)
                self.model.deleting(postbox, dele)
                quit_sent = True
                if kill_at_quit is not None and dele:
                    moment = rng.choice(["sent", "ok", "later"])
                    client.conn.send(b"QUIT\r\n")
                    if moment == "sent":
                        kill_at_quit.set()
                    reply = client.conn.line()
                    if reply == b"+OK\r\n":
                        self.model.deleted(postbox, dele)
                    if moment == "later":
                        time.sleep(rng.uniform(0, 0.02))
                    kill_at_quit.set()
                    return
                reply = client.quit()
                if reply == b"+OK\r\n":
                    self.model.deleted(postbox, dele)
            except (OSError, Closed, AssertionError, ValueError):
                if not quit_sent:
                    # No QUIT: nothing is deleted, the marks are dropped.
                    with self.model.lock:
                        for i in dele:
                            if self.model.state[postbox].get(i) == DELETING:
                                self.model.state[postbox][i] = ACKED
                stop.wait(0.05)
            finally:
                client.close()

    # ---- one round ----

    def crash_round(self, mode):
        rng = random.Random(self.rng.random())
        stop = threading.Event()
        threads = [threading.Thread(target=self.smtp_client, args=(random.Random(rng.random()), stop))]
        process = self.gateway.process
        if mode == "delivery":
            threads.append(threading.Thread(target=self.smtp_client, args=(random.Random(rng.random()), stop)))
            threads.append(threading.Thread(target=self.pop3_client, args=(random.Random(rng.random()), stop)))
        elif mode == "half-data":
            sent = threading.Event()
            threads.append(threading.Thread(target=self.half_data_client, args=(random.Random(rng.random()), sent)))
        elif mode == "quit":
            at_quit = threading.Event()
            threads.append(threading.Thread(target=self.pop3_client,
                                            args=(random.Random(rng.random()), stop, at_quit)))
        elif mode == "shutdown":
            threads.append(threading.Thread(target=self.pop3_client, args=(random.Random(rng.random()), stop)))
        for t in threads:
            t.start()

        if mode == "delivery":
            time.sleep(rng.uniform(0.05, 1.2))
        elif mode == "half-data":
            sent.wait(10)
            time.sleep(rng.uniform(0, 0.3))
        elif mode == "quit":
            at_quit.wait(8)
        elif mode == "shutdown":
            time.sleep(rng.uniform(0.05, 0.6))
            self.shutting_down.set()
            process.send_signal(signal.SIGTERM)
            time.sleep(rng.uniform(0, 0.3))
        if process.poll() is None:
            process.kill()
        process.wait(timeout=30)
        stop.set()
        for t in threads:
            t.join(30)
            self.assertFalse(t.is_alive(), "a client hung after the kill")
        self.shutting_down.clear()
        self.gateway.join_readers()  # the dead process's standard error is read whole

    # ---- checks after a restart ----

    def check_store(self):
        result = self.gateway.admin("postboxes")
        self.assertEqual(result.returncode, 0, f"the store does not open: {result.stderr!r}")
        names = sorted(line.split()[0] for line in result.stdout.decode().splitlines() if line.strip())
        self.assertEqual(names, sorted(POSTBOXES), "a postbox vanished")
        for postbox in POSTBOXES:
            index = self.gateway.path("10000" if postbox == "anyone" else postbox + ".box")
            if os.path.exists(index):
                try:
                    read_index(index)
                except Exception as damage:
                    self.fail(f"the index of {postbox} is damaged: {damage!r}")
            try:
                status, _ = read_log(index)
            except Exception as damage:
                self.fail(f"the index log of {postbox} cannot be read: {damage!r}")
            self.logs_seen[status] += 1

    def check_start_report(self):
        self.assertNotIn("damaged", self.gateway.stderr, "an index file was damaged")

    def probe_every_postbox(self, rng):
        for postbox in POSTBOXES:
            msgid = self.next_id("probe")
            message = make_message(msgid, 500, rng)
            self.model.sending(msgid, stuffed(message), [postbox])
            smtp_send(self.gateway.smtp_port, [self.address(postbox, rng)], message)
            self.model.acked(msgid, [postbox])

    def verify(self):
        """Every acknowledged message is listed once and retrievable byte for byte; returns how many."""
        verified = 0
        for postbox in POSTBOXES:
            found = fetch_all(self.gateway.pop3_port, postbox)
            with self.model.lock:
                states = self.model.state[postbox]
                for msgid, bodies in found.items():
                    state = states.get(msgid)
                    if state in (None, PARTIAL, DELETED):
                        self.fail(f"{postbox}: message {msgid!r} listed, but it is {state or 'unknown'}")
                    self.assertEqual(len(bodies), 1, f"{postbox}: message {msgid} listed {len(bodies)} times")
                    self.assertEqual(bodies[0], self.model.data[msgid], f"{postbox}: message {msgid} differs")
                    if state == ACKED:
                        verified += 1
                    states[msgid] = ACKED  # listed after a restart: durable from now on
                for msgid, state in list(states.items()):
                    if msgid in found:
                        continue
                    self.assertNotEqual(state, ACKED, f"{postbox}: acknowledged message {msgid} lost")
                    if state in (SENDING, DELETING):
                        states[msgid] = DELETED
        return verified

    def test_random_kills(self):
        started = time.monotonic()
        self.gateway.start()
        modes = ["delivery", "half-data", "quit", "shutdown"]
        counts = {m: 0 for m in modes}
        verified = 0
        rounds = 0
        try:
            for rounds in range(1, self.rounds + 1):
                mode = self.rng.choice(modes)
                counts[mode] += 1
                try:
                    self.crash_round(mode)
                    self.assertEqual(self.model.errors, [])
                    self.check_start_report()
                    self.check_store()
                    self.gateway.start()
                    self.probe_every_postbox(self.rng)
                    verified += self.verify()
                except AssertionError as failure:
                    raise AssertionError(f"round {rounds} ({mode}), seed {self.seed}: {failure}") from None
                if time.monotonic() - started > DEADLINE:
                    break
            # A clean stop keeps everything as well, in the index files alone.
            self.assertEqual(self.gateway.stop(), 0)
            self.check_start_report()
            self.assertEqual([n for n in os.listdir(self.gateway.folder) if n.endswith(".log")], [],
                             "an index log is left after a clean stop")
            self.gateway.start()
            verified += self.verify()
            self.assertEqual(self.gateway.stop(), 0)
        finally:
            print(f"crash consistency: rounds {rounds} {counts}, messages acknowledged {self.model.acknowledged}, "
                  f"messages verified {verified}, deletions acknowledged {self.model.deletions}, "
                  f"index logs after the kills {self.logs_seen}, "
                  f"{time.monotonic() - started:.1f} s", flush=True)

    def test_kill_right_after_quit(self):
        """A QUIT answered "+OK" has deleted for good, and the postbox stays usable."""
        g = self.gateway.start()
        for attempt in range(6):
            # Every second message is also in bob's postbox, so its mail file stays.
            shared = attempt % 2 == 0
            keep_id = f"keep.{attempt}@crash.test"
            keep = make_message(keep_id, 400)
            smtp_send(g.smtp_port, ["<alice@x>"] + (["<bob@x>"] if shared else []), keep)
            client = Pop3(g.pop3_port, "alice")
            try:
                self.assertEqual([n for n, _ in client.listing()], [1], f"attempt {attempt}")
                self.assertEqual(client.command("DELE 1"), b"+OK Message deleted\r\n")
                self.assertEqual(client.quit(), b"+OK\r\n")
                g.process.kill()
            finally:
                client.close()
            g.process.wait()
            g.start()
            where = f"attempt {attempt}, mail file {'shared with bob' if shared else 'only in alice'}"
            self.assertEqual(fetch_all(g.pop3_port, "alice"), {},
                             f"{where}: a message deleted with QUIT \"+OK\" is back")
            # A new message, which may take the freed mail file name, reaches only its own postbox.
            fresh_id = f"fresh.{attempt}@crash.test"
            fresh = make_message(fresh_id, 400)
            smtp_send(g.smtp_port, ["<carol@x>"], fresh)
            self.assertEqual(fetch_all(g.pop3_port, "alice"), {}, where)
            self.assertEqual(fetch_all(g.pop3_port, "carol", delete=True), {fresh_id: [stuffed(fresh)]}, where)
            if shared:
                self.assertEqual(fetch_all(g.pop3_port, "bob", delete=True), {keep_id: [stuffed(keep)]}, where)

if __name__ == "__main__":
    unittest.main()
