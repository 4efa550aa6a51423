#!/usr/bin/env python3
"""Whole-program load figures for the POP3 server, each against the limit of
the same work done by a trivial Python server on the same machine, driven by
the same client:

(a) log in, STAT, then RETR and DELE each of 1,000 stored 4 KiB messages, then
    QUIT (until the server has closed the connection, so the deletions are
    included): messages per second, against a loop that reads the same files
    and sends them over loopback, one request at a time;
(b) RETR of one 100 MiB message: MB/s, against sending the same file over
    loopback with socket.sendfile; read by a compiled client (bench/pop3_retr.cpp),
    so that the reading is not what the figure measures;
and the growth of postbox's peak resident memory (VmHWM) over a run of both.

Usage: pop3_load.py POSTBOX_BINARY [--messages N] [--size-mib M] [--rounds R] [--client POP3_RETR]
The store is written directly (mail files and index files) before the gateway
starts, in a temporary folder under $TMPDIR.
"""

import argparse
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from bench_util import Lines, free_port, message_bytes, wait_for_port

SMALL_MESSAGE = 4096
GOAL_RATE = 0.50
GOAL_RSS_KIB = 2048


# ---- the store, written directly ----

def index_text(value):
    if len(value) < 0xFF:
        return bytes([len(value)]) + value
    return b"\xff" + struct.pack("<H", len(value)) + value


def write_index(path, mail_paths):
    """An index file listing the mail files, all present; the gateway numbers
    them in the reverse of this order."""
    data = bytearray()
    for mail in mail_paths:
        data += struct.pack("<i", 0) + index_text(b"<bench@example.org>") + index_text(mail.encode())
        data += struct.pack("<i", 1000000000)
    data += struct.pack("<i", -1)
    with open(path, "wb") as f:
        f.write(data)


def write_small_messages(folder, count):
    body = message_bytes(SMALL_MESSAGE)
    paths = []
    for i in range(count):
        path = os.path.join(folder, "%X.pof" % (i + 1))
        with open(path, "wb") as f:
            f.write(body)
        paths.append(path)
    return paths


# ---- the client, shared by both servers ----

class Client(Lines):
    def __init__(self, port):
        super().__init__(port)
        self.line()  # greeting

    def command(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        reply = self.line()
        if not reply.startswith(b"+OK"):
            raise RuntimeError("%s: %r" % (text, reply))
        return reply

    def skip(self, count, buffer):
        """Reads and drops count bytes."""
        taken = min(count, len(self.pending))
        del self.pending[:taken]
        count -= taken
        view = memoryview(buffer)
        while count > 0:
            n = self.sock.recv_into(view, min(count, len(buffer)))
            if n == 0:
                raise ConnectionError("server closed the connection")
            count -= n

    def retr(self, n, buffer):
        """RETR n; returns the octet count. The reply is the stored bytes and CR LF . CR LF."""
        octets = int(self.command("RETR %d" % n).split()[1])
        self.skip(octets + 3, buffer)
        return octets

    def quit(self):
        self.command("QUIT")
        while self.sock.recv(65536):
            pass
        self.sock.close()


def many_small(port, count):
    buffer = bytearray(1 << 20)
    started = time.perf_counter()
    c = Client(port)
    c.command("USER anyone")
    c.command("PASS x")
    c.command("STAT")
    for n in range(1, count + 1):
        c.retr(n, buffer)
        c.command("DELE %d" % n)
    c.quit()
    return count / (time.perf_counter() - started)


def one_large(port, user, client):
    """RETR 1 by the compiled client (bench/pop3_retr.cpp): MB/s."""
    result = subprocess.run([client, str(port), user, "1"], capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise RuntimeError("pop3_retr: " + result.stderr.strip())
    octets, elapsed = result.stdout.split()
    return int(octets) / float(elapsed) / 1e6


# ---- the trivial server: the same replies, the least work ----

def serve_baseline(port, paths):
    """Serves one connection: RETR n reads file n and sends it with the status
    and end lines, DELE n marks it, QUIT unlinks the marked files."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    print("ready", flush=True)
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.sendall(b"+OK ready\r\n")
    pending = b""
    marked = []
    while True:
        while b"\r\n" not in pending:
            chunk = conn.recv(65536)
            if not chunk:
                return
            pending += chunk
        line, pending = pending.split(b"\r\n", 1)
        verb = line[:4].upper()
        if verb == b"RETR":
            path = paths[int(line[5:]) - 1]
            size = os.path.getsize(path)
            with open(path, "rb") as f:
                if size > (1 << 20):
                    conn.sendall(b"+OK %d octets\r\n" % (size + 2))
                    conn.sendfile(f)
                    conn.sendall(b"\r\n.\r\n")
                else:
                    conn.sendall(b"+OK %d octets\r\n" % (size + 2) + f.read() + b"\r\n.\r\n")
        elif verb == b"DELE":
            marked.append(paths[int(line[5:]) - 1])
            conn.sendall(b"+OK\r\n")
        elif verb == b"QUIT":
            for path in marked:
                os.unlink(path)
            conn.sendall(b"+OK\r\n")
            conn.close()
            return
        else:
            conn.sendall(b"+OK\r\n")


def run_baseline(paths_file, run):
    """Runs serve_baseline in a process of its own, so that it and the client
    do not share one interpreter."""
    port = free_port()
    server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", str(port), paths_file],
                              stdout=subprocess.PIPE)
    try:
        assert server.stdout.readline().strip() == b"ready"
        return run(port)
    finally:
        server.wait(timeout=60)


# ---- the gateway ----

class Gateway:
    def __init__(self, binary, folder):
        self.binary = binary
        self.folder = folder
        self.store = os.path.join(folder, "store.sqlite")
        self.process = None

    def admin(self, *args):
        subprocess.run([self.binary, *args, "--store", self.store], cwd=self.folder, check=True,
                       capture_output=True, timeout=60)

    def start(self):
        self.pop3_port = free_port()
        self.process = subprocess.Popen(
            [self.binary, "--headless", "--store", self.store, "--listen", "127.0.0.1",
             "--smtp-port", str(free_port()), "--pop3-port", str(self.pop3_port), "--imap-port", "0"],
            cwd=self.folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        # The log goes nowhere but must not fill the pipe.
        threading.Thread(target=lambda: [None for _ in self.process.stdout], daemon=True).start()
        if not wait_for_port(self.pop3_port):
            raise RuntimeError("postbox did not start")

    def hwm_kib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=60)
        if code != 0:
            raise RuntimeError("postbox ended with %d" % code)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--serve":
        with open(sys.argv[3]) as f:
            serve_baseline(int(sys.argv[2]), f.read().split("\n"))
        return 0

    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--size-mib", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--client", help="the pop3_retr program (default: beside postbox)")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    client = os.path.abspath(args.client or os.path.join(os.path.dirname(binary), "pop3_retr"))
    for program in (binary, client):
        if not os.access(program, os.X_OK):
            print("no program at %s" % program, file=sys.stderr)
            return 1

    folder = tempfile.mkdtemp(prefix="postbox-pop3-bench-")
    try:
        gw = Gateway(binary, folder)
        gw.admin("add-postbox", "big", "--create")  # the store is new
        large = os.path.join(folder, "FFFFFF00.pof")
        chunk = message_bytes(1 << 20)
        with open(large, "wb") as f:
            for _ in range(args.size_mib):
                f.write(chunk)
        paths_file = os.path.join(folder, "paths.txt")
        with open(paths_file, "w") as f:
            f.write(large)

        small_rates, small_limits, large_rates, large_limits, growths = [], [], [], [], []
        for _ in range(args.rounds):
            # The gateway: small messages in "anyone", the large one in "big".
            paths = write_small_messages(folder, args.messages)
            write_index(os.path.join(folder, "10000"), paths)
            write_index(os.path.join(folder, "big.box"), [large])
            gw.start()
            before = gw.hwm_kib()
            small_rates.append(many_small(gw.pop3_port, args.messages))
            large_rates.append(one_large(gw.pop3_port, "big", client))
            growths.append(gw.hwm_kib() - before)
            gw.stop()
            leftover = [p for p in paths if os.path.exists(p)]
            if leftover:
                raise RuntimeError("%d mail files were not deleted" % len(leftover))

            # The trivial server on the same files; message 1 is the last one written.
            paths = write_small_messages(folder, args.messages)
            with open(paths_file + ".small", "w") as f:
                f.write("\n".join(reversed(paths)))
            small_limits.append(run_baseline(paths_file + ".small",
                                             lambda port: many_small(port, args.messages)))
            large_limits.append(run_baseline(paths_file, lambda port: one_large(port, "big", client)))

        rate, limit = max(small_rates), max(small_limits)
        print("(a) RETR+DELE of %d x 4 KiB: postbox %.0f msg/s, trivial server %.0f msg/s, ratio %.2f (goal >= %.2f)"
              % (args.messages, rate, limit, rate / limit, GOAL_RATE))
        rate, limit = max(large_rates), max(large_limits)
        print("(b) RETR of %d MiB: postbox %.0f MB/s, trivial sender %.0f MB/s, ratio %.2f (goal >= %.2f)"
              % (args.size_mib, rate, limit, rate / limit, GOAL_RATE))
        print("peak RSS growth of postbox over (a)+(b): %d KiB (largest of %d rounds; goal < %d KiB)"
              % (max(growths), args.rounds, GOAL_RSS_KIB))
        ok = (max(small_rates) / max(small_limits) >= GOAL_RATE and max(large_rates) / max(large_limits) >= GOAL_RATE
              and max(growths) < GOAL_RSS_KIB)
        return 0 if ok else 3
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
