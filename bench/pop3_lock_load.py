#!/usr/bin/env python3
"""How long a delivery to one postbox waits while a POP3 session works on a
large other postbox:

(a) one session pipelines STAT (or, with --pipeline UIDL or LIST, that
    listing of all N messages) on a postbox of N messages (default 100,000)
    while deliveries to another postbox go one after another: the time from
    the end of each message's data to its "250", p50, p99 and max (goal: p99
    under 50 ms);
(b) the same session then deletes D of its messages (default 8,000) and quits
    while the deliveries go on: the longest wait of a delivery that overlapped
    the QUIT, and how long the QUIT took.

Usage: pop3_lock_load.py POSTBOX_BINARY [--messages N] [--deletions D] [--deliveries K] [--pipeline STAT|UIDL|LIST]
The large postbox is written directly (mail files and its index) before the
gateway starts, in a temporary folder under $TMPDIR.
"""

import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

from bench_util import Lines, free_port, message_bytes, wait_for_port

GOAL_P99_MS = 50.0
MESSAGE = message_bytes(300)


def index_text(value):
    if len(value) < 0xFF:
        return bytes([len(value)]) + value
    return b"\xff" + struct.pack("<H", len(value)) + value


def write_postbox(folder, index_path, count):
    """count mail files and an index that lists them all."""
    data = bytearray()
    for i in range(count):
        path = os.path.join(folder, "%X.pof" % (i + 1))
        with open(path, "wb") as f:
            f.write(MESSAGE)
        data += struct.pack("<i", 0) + index_text(b"<bench@example.org>") + index_text(path.encode())
        data += struct.pack("<i", 1000000000)
    data += struct.pack("<i", -1)
    with open(index_path, "wb") as f:
        f.write(data)


class Deliveries:
    """Messages to one postbox over one SMTP connection, one after another,
    each timed from the end of its data to its reply."""

    def __init__(self, port):
        self.smtp = Lines(port)
        self.smtp.line()
        self.smtp.command(b"HELO bench\r\n", b"250")
        self.waits = []  # (start, seconds)

    def one(self):
        self.smtp.command(b"MAIL FROM:<bench@example.org>\r\n", b"250")
        self.smtp.command(b"RCPT TO:<other@example.org>\r\n", b"250")
        self.smtp.command(b"DATA\r\n", b"354")
        self.smtp.sock.sendall(MESSAGE + b"\r\n")
        started = time.perf_counter()
        self.smtp.command(b".\r\n", b"250")
        self.waits.append((started, time.perf_counter() - started))


def read_listing(lines):
    """Takes one multi-line reply (status line to the lone period) off the stream."""
    reply = lines.line()
    if not reply.startswith(b"+OK"):
        raise RuntimeError("listing: %r" % reply)
    searched = 0
    while True:
        if lines.pending.startswith(b".\r\n"):
            del lines.pending[:3]
            return
        end = lines.pending.find(b"\r\n.\r\n", searched)
        if end >= 0:
            del lines.pending[:end + 5]
            return
        searched = max(0, len(lines.pending) - 4)
        chunk = lines.sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("server closed the connection")
        lines.pending += chunk


class CommandPipeline(threading.Thread):
    """Keeps up to depth commands (STAT, or a whole listing) in flight on a session until stopped."""

    def __init__(self, pop3, command):
        super().__init__(daemon=True)
        self.pop3 = pop3
        self.command = command
        self.depth = 32 if command == "STAT" else 4
        self.stop = threading.Event()
        self.answered = 0

    def run(self):
        in_flight = 0
        while not self.stop.is_set() or in_flight:
            while in_flight < self.depth and not self.stop.is_set():
                self.pop3.sock.sendall(self.command.encode() + b"\r\n")
                in_flight += 1
            if self.command == "STAT":
                reply = self.pop3.line()
                if not reply.startswith(b"+OK"):
                    raise RuntimeError("STAT: %r" % reply)
            else:
                read_listing(self.pop3)
            in_flight -= 1
            self.answered += 1


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--messages", type=int, default=100000)
    parser.add_argument("--deletions", type=int, default=8000)
    parser.add_argument("--deliveries", type=int, default=500)
    parser.add_argument("--pipeline", choices=("STAT", "UIDL", "LIST"), default="STAT")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    folder = tempfile.mkdtemp(prefix="postbox-lock-bench-")
    process = None
    try:
        store = os.path.join(folder, "store.sqlite")
        for name, create in (("big", ["--create"]), ("other", [])):
            subprocess.run([binary, "add-postbox", name, *create, "--store", store], cwd=folder, check=True,
                           capture_output=True, timeout=60)
        write_postbox(folder, os.path.join(folder, "big.box"), args.messages)
        smtp_port, pop3_port = free_port(), free_port()
        process = subprocess.Popen(
            [binary, "--headless", "--store", store, "--listen", "127.0.0.1", "--smtp-port", str(smtp_port),
             "--pop3-port", str(pop3_port), "--min-free-space", "0"],
            cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=lambda: [None for _ in process.stdout], daemon=True).start()
        if not (wait_for_port(smtp_port, 60) and wait_for_port(pop3_port, 60)):
            raise RuntimeError("postbox did not start")

        deliveries = Deliveries(smtp_port)
        for _ in range(20):  # the other postbox's log and the connection warmed up
            deliveries.one()
        deliveries.waits.clear()

        pop3 = Lines(pop3_port)
        pop3.line()
        pop3.command(b"USER big\r\n", b"+OK")
        started = time.perf_counter()
        pop3.command(b"PASS x\r\n", b"+OK")
        login = time.perf_counter() - started

        # (a) STAT or a listing pipelined on the large postbox.
        stats = CommandPipeline(pop3, args.pipeline)
        stats.start()
        for _ in range(args.deliveries):
            deliveries.one()
        stats.stop.set()
        stats.join()
        waits = [w for _, w in deliveries.waits]
        p50, p99 = percentile(waits, 0.50) * 1000, percentile(waits, 0.99) * 1000
        print("(a) %d deliveries to another postbox while %s is pipelined on %d messages (%d answered):"
              % (len(waits), args.pipeline, args.messages, stats.answered))
        print("    p50 %.2f ms, p99 %.2f ms, max %.2f ms (goal: p99 < %.0f ms); PASS took %.2f s"
              % (p50, p99, max(waits) * 1000, GOAL_P99_MS, login))

        # (b) a large QUIT while deliveries go on.
        for n in range(1, args.deletions + 1):
            pop3.sock.sendall(b"DELE %d\r\n" % n)
        for _ in range(args.deletions):
            reply = pop3.line()
            if not reply.startswith(b"+OK"):
                raise RuntimeError("DELE: %r" % reply)
        deliveries.waits.clear()
        done = threading.Event()
        quit_span = []

        def quit_session():
            began = time.perf_counter()
            pop3.command(b"QUIT\r\n", b"+OK")
            quit_span.extend([began, time.perf_counter()])
            done.set()

        quitter = threading.Thread(target=quit_session, daemon=True)
        quitter.start()
        while not done.is_set():
            deliveries.one()
        quitter.join()
        began, ended = quit_span
        during = [w for start, w in deliveries.waits if start <= ended and start + w >= began]
        print("(b) QUIT with %d deletions took %.1f ms; %d deliveries overlapped it, longest wait %.2f ms"
              % (args.deletions, (ended - began) * 1000, len(during), max(during) * 1000 if during else 0.0))
        return 0 if p99 < GOAL_P99_MS else 3
    finally:
        if process is not None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=120)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
