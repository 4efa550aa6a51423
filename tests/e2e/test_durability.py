"""Every file and folder a delivery writes is on disk before its "250 OK"
leaves: the built gateway runs under strace, and the record of its calls is
replayed (opens, writes, renames and syncs per file and folder) up to each
"250 OK" sent after mail data. The same check run on the record with the
syncs of any one file or folder of a delivery taken out must fail.

A message is linked before its flush ends: a POP3 session that numbers it in
that time retrieves it like any other (the gateway runs with its data flushes
slowed down by strace)."""

import os
import re
import shutil
import signal
import threading
import time
import unittest

from gateway import Gateway
from robust_util import make_message, pop3_when_free, smtp_send

# close as well, so that a descriptor number used again by a pipe or socket is not taken for the file.
TRACED = "openat,close,write,pwrite64,fsync,fdatasync,rename,sendto,sendmsg"
# Long beside a POP3 login and STAT, so that sessions can number the message while its flush runs.
SLOW_FLUSH_US = 4_000_000
CALL = re.compile(r"^(\d+)\s+(?:(\w+)\((.*)|<\.\.\. (\w+) resumed>(.*))$")
RESULT = re.compile(r"\)\s+= (-?\d+)")


def calls(record):
    """(pid, name, argument text, result or None, line number) per finished call,
    with a call split by another thread's lines put together, placed where it started."""
    pending = {}
    done = []
    for number, line in enumerate(record):
        match = CALL.match(line)
        if not match:
            continue
        pid, name, args, resumed_name, rest = match.groups()
        if name:
            if args.endswith("<unfinished ...>"):
                pending[pid] = (name, args[: -len("<unfinished ...>")], number)
                continue
            done.append((number, pid, name, args, number))
        elif pid in pending:
            name, start, started = pending.pop(pid)
            done.append((started, pid, name, start + rest, number))
    done.sort()
    for started, pid, name, args, ended in done:
        result = RESULT.search(args)
        yield pid, name, args, int(result.group(1)) if result else None, started, ended


def fd_of(args):
    return int(re.match(r"\s*(\d+)", args).group(1))


def unsynced_at_replies(record, folder):
    """For each "250 OK" sent after mail data: the files and folders under folder
    written since their last completed sync. A sync covers what was written
    before it began, and counts from the moment it returned."""
    files = {}   # fd -> path it was opened with
    steps = []   # (line, kind, path, line the sync began)
    for pid, name, args, result, started, ended in calls(record):
        paths = re.findall(r'"([^"]*)"', args)
        if name == "openat" and result is not None and result >= 0 and paths:
            files[result] = paths[0]
            if "O_CREAT" in args:
                steps.append((started, "write", os.path.dirname(paths[0]), None))
        elif name == "close":
            files.pop(fd_of(args), None)
        elif name == "rename":
            steps += [(started, "write", os.path.dirname(p), None) for p in paths]
        elif name in ("write", "pwrite64") and fd_of(args) in files:
            steps.append((started, "write", files[fd_of(args)], None))
        elif name in ("fsync", "fdatasync") and result == 0 and fd_of(args) in files:
            steps.append((ended, "sync", files[fd_of(args)], started))
        elif name in ("sendto", "sendmsg") and '"250 OK\\r\\n"' in args:
            steps.append((started, "reply", None, None))
    written, synced = {}, {}
    for line, kind, path, began in sorted(steps, key=lambda s: s[0]):
        if kind == "write" and path.startswith(folder) and not path.endswith(("store.sqlite", "-journal")):
            written[path] = line
        elif kind == "sync":
            synced[path] = max(synced.get(path, -1), began)
        elif kind == "reply":
            yield sorted(p for p, w in written.items() if w > synced.get(p, -1))


def delivery_syncs(record, folder):
    """{(delivery, path): lines where its syncs began} for the syncs of the gateway's
    files and folders (not the store) between a delivery's "354" and its "250 OK"."""
    files, groups, delivery, open_window = {}, {}, 0, False
    for pid, name, args, result, started, ended in calls(record):
        target = files.get(fd_of(args), "") if name in ("fsync", "fdatasync") else ""
        if name == "openat" and result is not None and result >= 0:
            files[result] = re.findall(r'"([^"]*)"', args)[0]
        elif name == "close":
            files.pop(fd_of(args), None)
        elif open_window and target.startswith(folder) and not target.endswith("store.sqlite"):
            groups.setdefault((delivery, target), []).append(started)
        elif name in ("sendto", "sendmsg") and '"354 ' in args:
            open_window = True
        elif name in ("sendto", "sendmsg") and '"250 OK\\r\\n"' in args and open_window:
            open_window = False
            delivery += 1
    return groups


@unittest.skipIf(shutil.which("strace") is None, "strace is not installed (tools/install-deps.sh)")
class DurabilityTest(unittest.TestCase):
    def test_every_write_of_a_delivery_is_synced_before_its_250(self):
        # A bound of two log records: the third message to a postbox rewrites its index.
        g = Gateway(env={"POSTBOX_INDEX_LOG_LIMIT": "2", **untraced_leak_check()})
        self.addCleanup(g.cleanup)
        self.assertEqual(g.admin("add-postbox", "bob").returncode, 0)
        record_path = os.path.join(g.folder, "trace")
        g.runner = ["strace", "-f", "-qq", "-s", "64", "-e", "trace=" + TRACED, "-o", record_path]
        g.start()
        deliveries = [["<anyone@x>"], ["<bob@x>"], ["<bob@x>", "<anyone@x>"], ["<bob@x>"], ["<nobody@x>"],
                      ["<bob@x>"]]
        for n, recipients in enumerate(deliveries):
            self.assertTrue(smtp_send(g.smtp_port, recipients, make_message(f"d{n}@durability.test", 3000)))
        self.stop_traced(g)

        folder = os.path.realpath(g.folder)
        with open(record_path) as f:
            record = f.read().splitlines()
        replies = list(unsynced_at_replies(record, folder))
        self.assertEqual(len(replies), len(deliveries), "a 250 OK after mail data is missing from the record")
        for n, unsynced in enumerate(replies):
            self.assertEqual(unsynced, [], f"delivery {n}: written but not synced before its 250 OK")
        kinds = "".join(record)
        self.assertIn(".log", kinds, "no delivery appended to an index log")
        self.assertIn("rename(", kinds, "no delivery rewrote an index")

        # A delivery that leaves out the syncs of any one of its files or folders fails the check.
        groups = delivery_syncs(record, folder)
        self.assertGreaterEqual(len(groups), 3 * len(deliveries), "fewer files and folders synced than expected")
        for (delivery, path), lines in sorted(groups.items()):
            with self.subTest(delivery=delivery, dropped=path):
                changed = [line for i, line in enumerate(record) if i not in lines]
                self.assertTrue(any(unsynced_at_replies(changed, folder)), "dropped syncs went unnoticed")

    def test_message_linked_while_its_flush_runs_is_retrieved(self):
        g = Gateway(env=untraced_leak_check())
        self.addCleanup(g.cleanup)
        g.make_store()  # the store's own syncs at its first start are not slowed down
        g.runner = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync",
                    "-e", f"inject=fdatasync:delay_enter={SLOW_FLUSH_US}"]
        g.start()
        self.addCleanup(lambda: os.kill(traced_child(g), signal.SIGKILL) if g.process.poll() is None else None)
        message = make_message("slow@durability.test", 3000)
        acknowledged = threading.Event()
        sender = threading.Thread(target=lambda: smtp_send(g.smtp_port, ["<anyone@x>"], message) and acknowledged.set())
        sender.start()
        self.addCleanup(sender.join)
        deadline = time.monotonic() + 30
        while True:  # until a session numbers the message
            client = pop3_when_free(g.pop3_port, "anyone")
            self.addCleanup(client.close)
            if not client.command("STAT").startswith(b"+OK 0 "):
                break
            self.assertEqual(client.quit(), b"+OK\r\n")
            self.assertLess(time.monotonic(), deadline, "the message was never listed")
        body = client.retr(1)
        self.assertFalse(acknowledged.is_set(), "the delivery's flush ended before the message was retrieved")
        self.assertIn(b"slow@durability.test", body)
        self.assertEqual(client.quit(), b"+OK\r\n")
        sender.join()
        self.assertTrue(acknowledged.is_set())

    def stop_traced(self, g):
        """SIGTERM to postbox itself (strace passes its exit code on)."""
        os.kill(traced_child(g), signal.SIGTERM)
        self.assertEqual(g.process.wait(timeout=60), 0)


def traced_child(g):
    """The pid of postbox under its tracer."""
    with open(f"/proc/{g.process.pid}/task/{g.process.pid}/children") as f:
        return int(f.read().split()[0])


def untraced_leak_check():
    """The leak check of a sanitized build cannot run under a tracer."""
    if os.environ.get("POSTBOX_SANITIZED") != "1":
        return {}
    return {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))}


if __name__ == "__main__":
    unittest.main()
