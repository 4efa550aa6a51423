#!/usr/bin/env python3
"""Whole-program load figures for the SMTP receiver, each against a limit
measured in the same run by a compiled loop (bench/smtp_limits.cpp) that does
the same durable work as plainly as possible:

The small messages are sent by a compiled client too (smtp_limits client), so
that the figures measure the gateway and not the load client.

(a) 1,000 messages of 4 KiB over one connection into an empty postbox, against
    the loop doing one delivery's durable work per message (create and write a
    4 KiB file, append a record to a log, then fdatasync the file, fdatasync
    the log and fsync the folder issued at once); the loop issuing the three
    one after the other is shown too. Gateway and loops run in alternating
    rounds, so that all meet the same disk;
(b) the same into a postbox that already lists 100,000 messages, against (a);
(c) 10 connections of 200 messages each at once, against (a); 10 loops at once,
    each with its own log and folder, show what the disk gives writers that
    share no flush;
(d) one 100 MiB message, against a compiled receiver that writes the same bytes
    from a loopback connection into a file and fsyncs it at the end (run
    before and after the gateway, averaged); with the growth of the gateway's
    peak resident memory (VmHWM) while it receives.

Usage: smtp_load.py POSTBOX_BINARY [--limits SMTP_LIMITS_BINARY] [--messages N]
       [--entries N] [--connections C] [--per-connection M] [--size-mib M] [--rounds R]
Runs in a temporary folder under $TMPDIR (use one on the disk you care about).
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
import time

from bench_util import free_port, message_bytes, wait_for_port

SMALL_MESSAGE = 4096
CHUNK = 1024 * 1024  # bytes handed to one sendall
GOAL_A = 0.90        # of the loop issuing its syncs at once
GOAL_B = 0.90        # of (a)
GOAL_C = 3.0         # times (a)
GOAL_D = 0.70        # of the compiled receiver
GOAL_RSS_MIB = 2.0


def index_text(value):
    if len(value) < 0xFF:
        return bytes([len(value)]) + value
    return b"\xff" + struct.pack("<H", len(value)) + value


def write_index(path, entries, folder):
    """An index file listing entries messages (their mail files need not exist)."""
    data = bytearray()
    sender = index_text(b"<old@bench.example>")
    for n in range(entries):
        data += struct.pack("<i", 0) + sender + index_text(os.path.join(folder, "old%d.pof" % n).encode())
        data += struct.pack("<i", 1700000000 + n)
    data += struct.pack("<i", -1)
    with open(path, "wb") as f:
        f.write(data)


def index_entries(path):
    """How many records an index file holds (it must be whole)."""
    with open(path, "rb") as f:
        data = f.read()
    pos = count = 0
    while True:
        state = struct.unpack_from("<i", data, pos)[0]
        pos += 4
        if state == -1:
            if pos != len(data):
                raise SystemExit("bytes after the end marker of " + path)
            return count
        for _ in range(2):
            n = data[pos]
            pos += 1
            if n == 0xFF:
                n = struct.unpack_from("<H", data, pos)[0]
                pos += 2
            pos += n
        pos += 4
        count += 1


class Postbox:
    def __init__(self, binary, folder):
        self.folder = folder
        self.smtp_port = free_port()
        self.log = open(os.path.join(folder, "postbox.log"), "wb")
        self.process = subprocess.Popen(
            # The large message is bigger than the default size limit; every
            # other option (--max-sessions 10 among them) keeps its default.
            [binary, "--headless", "--store", os.path.join(folder, "store.sqlite"), "--listen", "127.0.0.1",
             "--smtp-port", str(self.smtp_port), "--pop3-port", str(free_port()), "--imap-port", "0", "--max-message-size", "0"],
            cwd=folder, stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for_port(self.smtp_port, timeout=120):
            self.stop()
            raise SystemExit("postbox did not start; see " + self.log.name)

    def peak_rss_kib(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise SystemExit("no VmHWM for postbox")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=300)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.log.close()
        return code

    def check_stopped(self, code, messages, entries):
        """After a clean stop: every message stored, the index whole and alone."""
        if code != 0:
            raise SystemExit("postbox exited with %s" % code)
        stored = [n for n in os.listdir(self.folder) if n.endswith(".pof")]
        if len(stored) != messages:
            raise SystemExit("postbox stored %d of %d messages" % (len(stored), messages))
        logs = [n for n in os.listdir(self.folder) if n.endswith(".log") and n != "postbox.log"]
        if logs:
            raise SystemExit("index logs left after a clean stop: %s" % logs)
        listed = index_entries(os.path.join(self.folder, "10000"))
        if listed != entries:
            raise SystemExit("the index lists %d of %d entries" % (listed, entries))


class SmtpClient:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=300)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.expect(b"220")

    def expect(self, code):
        while b"\r\n" not in self.buffer:
            data = self.sock.recv(4096)
            if not data:
                raise SystemExit("postbox closed the connection")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        if not line.startswith(code):
            raise SystemExit("expected %r, got %r" % (code, line))

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.send(b"QUIT\r\n")
        self.expect(b"221")
        self.sock.close()


ENVELOPE = b"MAIL FROM:<load@bench.example>\r\nRCPT TO:<anyone@bench.example>\r\nDATA\r\n"


class SmallMessageSender:
    """One connection of the compiled load client, delivering 4 KiB messages a round at a time."""

    def __init__(self, limits, port):
        self.process = subprocess.Popen([limits, "client", str(port)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline() != "ready\n":
            raise SystemExit("the load client did not connect")

    def start(self, count):
        self.process.stdin.write("%d\n" % count)
        self.process.stdin.flush()

    def finish(self):
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit("the load client failed")
        return float(line)

    def round(self, count):
        self.start(count)
        return self.finish()

    def close(self):
        self.process.stdin.close()
        if self.process.wait(timeout=60) != 0:
            raise SystemExit("the load client failed")


class DurableLoop:
    """The compiled loop, fed a round at a time."""

    def __init__(self, limits, folder, mode):
        os.mkdir(folder)
        self.process = subprocess.Popen([limits, "durable", folder, mode], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def round(self, count):
        self.process.stdin.write("%d\n" % count)
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit("the durable loop failed")
        return float(line)

    def close(self):
        self.process.stdin.close()
        if self.process.wait(timeout=60) != 0:
            raise SystemExit("the durable loop failed")


def alternate(parties, messages, rounds):
    """Runs the parties' rounds in turn; returns each one's total time."""
    totals = [0.0] * len(parties)
    for r in range(rounds):
        count = messages // rounds + (1 if r < messages % rounds else 0)
        for i, party in enumerate(parties):
            totals[i] += party.round(count)
    return totals


def concurrent_small(limits, port, connections, per_connection):
    """connections clients at once, each delivering per_connection messages; returns the seconds taken."""
    senders = [SmallMessageSender(limits, port) for _ in range(connections)]
    started = time.perf_counter()
    for sender in senders:
        sender.start(per_connection)
    for sender in senders:
        sender.finish()
    elapsed = time.perf_counter() - started
    for sender in senders:
        sender.close()
    return elapsed


def concurrent_loops(limits, root, loops, per_loop):
    """loops durable loops at once, each with its own folder and log: what the disk
    gives concurrent writers that share nothing. Returns the seconds taken."""
    parties = [DurableLoop(limits, os.path.join(root, "loop%d" % i), "together") for i in range(loops)]
    started = time.perf_counter()
    for party in parties:
        party.process.stdin.write("%d\n" % per_loop)
        party.process.stdin.flush()
    for party in parties:
        if not party.process.stdout.readline():
            raise SystemExit("the durable loop failed")
    elapsed = time.perf_counter() - started
    for i, party in enumerate(parties):
        party.close()
        shutil.rmtree(os.path.join(root, "loop%d" % i))
    return elapsed


def send_large(sock, chunk, chunks):
    for _ in range(chunks):
        sock.sendall(chunk)


def postbox_large_message(postbox, chunks):
    chunk = message_bytes(CHUNK - 2, line=1022) + b"\r\n"  # a whole number of lines
    client = SmtpClient(postbox.smtp_port)
    client.send(ENVELOPE)
    client.expect(b"250")
    client.expect(b"250")
    client.expect(b"354")
    started = time.perf_counter()
    send_large(client.sock, chunk, chunks)
    client.send(b".\r\n")
    client.expect(b"250")
    elapsed = time.perf_counter() - started
    client.close()
    return chunks * CHUNK / elapsed / (1024 * 1024)


def receiver_large_message(limits, path, chunks):
    chunk = message_bytes(CHUNK - 2, line=1022) + b"\r\n"  # a whole number of lines
    receiver = subprocess.Popen([limits, "receive", path], stdout=subprocess.PIPE)
    try:
        port = int(receiver.stdout.readline())
        sock = socket.create_connection(("127.0.0.1", port), timeout=300)
        started = time.perf_counter()
        send_large(sock, chunk, chunks)
        sock.sendall(b".\r\n")
        sock.shutdown(socket.SHUT_WR)
        if sock.recv(2) != b"OK":
            raise SystemExit("the compiled receiver failed")
        elapsed = time.perf_counter() - started
        sock.close()
        receiver.wait(timeout=60)
    finally:
        if receiver.poll() is None:
            receiver.kill()
    os.remove(path)
    return chunks * CHUNK / elapsed / (1024 * 1024)


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("postbox")
    parser.add_argument("--limits", help="the smtp_limits program (default: beside postbox)")
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--entries", type=int, default=100000, help="(b): entries the postbox lists before")
    parser.add_argument("--connections", type=int, default=10)
    parser.add_argument("--per-connection", type=int, default=200)
    parser.add_argument("--size-mib", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=10,
                        help="(a) and (b) alternate the gateway and the loops this many times")
    args = parser.parse_args()
    binary = os.path.abspath(args.postbox)
    limits = os.path.abspath(args.limits or os.path.join(os.path.dirname(binary), "smtp_limits"))
    for program in (binary, limits):
        if not os.access(program, os.X_OK):
            raise SystemExit("no program at " + program)
    rounds = max(1, min(args.rounds, args.messages))

    root = tempfile.mkdtemp(prefix="postbox-bench-")
    try:
        empty_folder = os.path.join(root, "empty")
        full_folder = os.path.join(root, "full")
        os.mkdir(empty_folder)
        os.mkdir(full_folder)
        write_index(os.path.join(full_folder, "10000"), args.entries, full_folder)

        # (a), alternating with both loops; the connection stays open throughout.
        postbox = Postbox(binary, empty_folder)
        try:
            rss_start = postbox.peak_rss_kib()
            sender = SmallMessageSender(limits, postbox.smtp_port)
            together = DurableLoop(limits, os.path.join(root, "together"), "together")
            serial = DurableLoop(limits, os.path.join(root, "serial"), "serial")
            time_a, time_together, time_serial = alternate([sender, together, serial], args.messages, rounds)
            sender.close()

            # (b) on a second gateway whose postbox starts with its entries.
            full = Postbox(binary, full_folder)
            try:
                sender_b = SmallMessageSender(limits, full.smtp_port)
                time_b, time_together_b = alternate([sender_b, together], args.messages, rounds)
                sender_b.close()
            finally:
                code_b = full.stop()
            together.close()
            serial.close()
            shutil.rmtree(os.path.join(root, "together"))
            shutil.rmtree(os.path.join(root, "serial"))

            # (c), and for comparison as many loops at once.
            time_c = concurrent_small(limits, postbox.smtp_port, args.connections, args.per_connection)
            time_loops_c = concurrent_loops(limits, root, args.connections, args.per_connection)

            # (d), between two runs of the compiled receiver.
            large = os.path.join(root, "large")
            limit_before = receiver_large_message(limits, large, args.size_mib)
            rss_before = postbox.peak_rss_kib()
            throughput = postbox_large_message(postbox, args.size_mib)
            rss_after = postbox.peak_rss_kib()
            limit_after = receiver_large_message(limits, large, args.size_mib)
        finally:
            code = postbox.stop()
        concurrent = args.connections * args.per_connection
        postbox.check_stopped(code, args.messages + concurrent + 1, args.messages + concurrent + 1)
        full.check_stopped(code_b, args.messages, args.entries + args.messages)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    rate_a = args.messages / time_a
    rate_together = args.messages / time_together
    rate_serial = args.messages / time_serial
    rate_b = args.messages / time_b
    rate_together_b = args.messages / time_together_b
    rate_c = concurrent / time_c
    limit_d = (limit_before + limit_after) / 2
    ratio_a = rate_a / rate_together
    ratio_b = rate_b / rate_a
    ratio_c = rate_c / rate_a
    ratio_d = throughput / limit_d
    growth = (rss_after - rss_before) / 1024.0
    print("(a) %d x 4 KiB, one connection: %.0f msg/s; loop with its syncs at once %.0f msg/s, one after the other "
          "%.0f msg/s; ratio %.0f %% (goal >= %.0f %%: %s)"
          % (args.messages, rate_a, rate_together, rate_serial, 100 * ratio_a, 100 * GOAL_A,
             verdict(ratio_a >= GOAL_A)))
    print("(b) the same into a postbox listing %d: %.0f msg/s (loop %.0f msg/s meanwhile); %.0f %% of (a) "
          "(goal >= %.0f %%: %s)"
          % (args.entries, rate_b, rate_together_b, 100 * ratio_b, 100 * GOAL_B, verdict(ratio_b >= GOAL_B)))
    print("(c) %d connections x %d at once: %.0f msg/s; %.1f x (a) (goal >= %.1f x: %s); %d loops at once, "
          "sharing nothing: %.0f msg/s, %.1f x the loop of (a)"
          % (args.connections, args.per_connection, rate_c, ratio_c, GOAL_C, verdict(ratio_c >= GOAL_C),
             args.connections, concurrent / time_loops_c, concurrent / time_loops_c / rate_together))
    print("(d) one %d MiB message: %.0f MiB/s; compiled receiver %.0f MiB/s (%.0f before, %.0f after); "
          "ratio %.0f %% (goal >= %.0f %%: %s)"
          % (args.size_mib, throughput, limit_d, limit_before, limit_after, 100 * ratio_d, 100 * GOAL_D,
             verdict(ratio_d >= GOAL_D)))
    print("    peak RSS of postbox %.1f -> %.1f MiB during (d), growth %.2f MiB (goal < %.0f MiB: %s); "
          "%.1f MiB at start"
          % (rss_before / 1024.0, rss_after / 1024.0, growth, GOAL_RSS_MIB, verdict(growth < GOAL_RSS_MIB),
             rss_start / 1024.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
