#!/usr/bin/env python3
"""Whole-program load figures for the SMTP receiver, each against the limit of
the same work done by a trivial program on the same machine:

(a) many 4 KiB messages over one connection, against a loop that does the
    durable work of one delivery (write a 4 KiB file and fsync it, replace a
    small index file by temp + fsync + rename, fsync the folder). The two run
    in alternating rounds, so that both meet the same disk;
(b) one very large message, against a trivial receiver that writes the same
    bytes from a loopback connection into a file and fsyncs it (run before and
    after postbox, averaged); together with the growth of postbox's peak
    resident memory (VmHWM) while it receives.

Usage: smtp_load.py POSTBOX_BINARY [--messages N] [--size-mib M] [--rounds R]
Runs in a temporary folder under $TMPDIR (use one on the disk you care about).
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from bench_util import free_port, wait_for_port

SMALL_MESSAGE = 4096
CHUNK = 1024 * 1024  # bytes handed to one sendall
GOAL_RATE = 0.50
GOAL_RSS_MIB = 2.0


def message_bytes(size, line=78):
    """size bytes of CR LF lines, none beginning with a period."""
    out = bytearray()
    n = 0
    while len(out) < size:
        text = (b"%07d " % n + b"x" * line)[: line]
        out += text + b"\r\n"
        n += 1
    del out[size - 2:]
    out += b"\r\n"
    assert len(out) == size
    return bytes(out)


class Postbox:
    def __init__(self, binary, folder):
        self.folder = folder
        self.smtp_port = free_port()
        self.log = open(os.path.join(folder, "postbox.log"), "wb")
        self.process = subprocess.Popen(
            # The large message is bigger than the default size limit; every
            # other option (--max-sessions among them) keeps its default.
            [binary, "--headless", "--store", os.path.join(folder, "store.sqlite"), "--listen", "127.0.0.1",
             "--smtp-port", str(self.smtp_port), "--pop3-port", str(free_port()), "--max-message-size", "0"],
            cwd=folder, stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for_port(self.smtp_port):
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
            code = self.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self.log.close()
        return code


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
    """One connection that delivers 4 KiB messages, a round at a time."""

    def __init__(self, postbox):
        self.body = message_bytes(SMALL_MESSAGE) + b".\r\n"
        self.client = SmtpClient(postbox.smtp_port)
        self.client.send(b"HELO bench\r\n")
        self.client.expect(b"250")

    def round(self, count):
        client = self.client
        started = time.perf_counter()
        for _ in range(count):
            client.send(ENVELOPE)
            client.expect(b"250")
            client.expect(b"250")
            client.expect(b"354")
            client.send(self.body)
            client.expect(b"250")
        return time.perf_counter() - started

    def close(self):
        self.client.close()


class DurableLoop:
    """The durable work of one delivery, done as plainly as possible."""

    def __init__(self, folder):
        self.folder = folder
        self.data = message_bytes(SMALL_MESSAGE)
        self.record = b"\x00" * 4 + b"\x15<load@bench.example>" + b"\x20" + b"/" * 32 + b"\x00" * 4 + b"\xff" * 4
        self.index = os.path.join(folder, "index")
        self.folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        self.count = 0

    def round(self, count):
        started = time.perf_counter()
        for _ in range(count):
            self.count += 1
            fd = os.open(os.path.join(self.folder, "%X.pof" % self.count), os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                         0o600)
            os.write(fd, self.data)
            os.fsync(fd)
            os.close(fd)
            fd = os.open(self.index + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.write(fd, self.record)
            os.fsync(fd)
            os.close(fd)
            os.rename(self.index + ".new", self.index)
            os.fsync(self.folder_fd)
        return time.perf_counter() - started

    def close(self):
        os.close(self.folder_fd)


def send_large(sock, chunk, chunks):
    for _ in range(chunks):
        sock.sendall(chunk)


def postbox_large_message(postbox, chunks):
    chunk = message_bytes(CHUNK, line=1022)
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


# A receiver with nothing to do but move bytes from the socket into a file.
TRIVIAL_RECEIVER = r"""
import os, socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(1)
print(server.getsockname()[1], flush=True)
connection, _ = server.accept()
buffer = bytearray(64 * 1024)
view = memoryview(buffer)
with open(sys.argv[1], "wb", buffering=0) as out:
    while True:
        n = connection.recv_into(buffer)
        if n == 0:
            break
        out.write(view[:n])
    os.fsync(out.fileno())
connection.sendall(b"OK")
connection.close()
"""


def trivial_large_message(folder, chunks):
    chunk = message_bytes(CHUNK, line=1022)
    receiver = subprocess.Popen([sys.executable, "-c", TRIVIAL_RECEIVER, os.path.join(folder, "large")],
                                stdout=subprocess.PIPE)
    try:
        port = int(receiver.stdout.readline())
        sock = socket.create_connection(("127.0.0.1", port), timeout=300)
        started = time.perf_counter()
        send_large(sock, chunk, chunks)
        sock.sendall(b".\r\n")
        sock.shutdown(socket.SHUT_WR)
        if sock.recv(2) != b"OK":
            raise SystemExit("trivial receiver failed")
        elapsed = time.perf_counter() - started
        sock.close()
        receiver.wait(timeout=60)
    finally:
        if receiver.poll() is None:
            receiver.kill()
    return chunks * CHUNK / elapsed / (1024 * 1024)


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("postbox")
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--size-mib", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=10,
                        help="(a) alternates postbox and the loop this many times, so both see the same disk")
    args = parser.parse_args()
    if not os.access(args.postbox, os.X_OK):
        raise SystemExit("no postbox program at " + args.postbox)
    rounds = max(1, min(args.rounds, args.messages))

    root = tempfile.mkdtemp(prefix="postbox-bench-")
    try:
        gateway_folder = os.path.join(root, "gateway")
        loop_folder = os.path.join(root, "loop")
        os.mkdir(gateway_folder)
        os.mkdir(loop_folder)

        postbox = Postbox(os.path.abspath(args.postbox), gateway_folder)
        try:
            rss_start = postbox.peak_rss_kib()
            # (a) alternating rounds; the postbox connection stays open throughout.
            sender = SmallMessageSender(postbox)
            loop = DurableLoop(loop_folder)
            postbox_time = loop_time = 0.0
            for r in range(rounds):
                count = args.messages // rounds + (1 if r < args.messages % rounds else 0)
                postbox_time += sender.round(count)
                loop_time += loop.round(count)
            sender.close()
            loop.close()
            shutil.rmtree(loop_folder)
            os.mkdir(loop_folder)

            # (b) the trivial receiver before and after postbox, averaged.
            limit_before = trivial_large_message(loop_folder, args.size_mib)
            os.remove(os.path.join(loop_folder, "large"))
            rss_before = postbox.peak_rss_kib()
            throughput = postbox_large_message(postbox, args.size_mib)
            rss_after = postbox.peak_rss_kib()
            limit_after = trivial_large_message(loop_folder, args.size_mib)
        finally:
            code = postbox.stop()
        stored = sorted((os.path.getsize(os.path.join(gateway_folder, n)), n)
                        for n in os.listdir(gateway_folder) if n.endswith(".pof"))
        if len(stored) != args.messages + 1 or stored[-1][0] != args.size_mib * CHUNK - 2:
            raise SystemExit("postbox did not store what was sent")
        if code != 0:
            raise SystemExit("postbox exited with %s" % code)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    rate = args.messages / postbox_time
    limit_rate = args.messages / loop_time
    limit_throughput = (limit_before + limit_after) / 2
    ratio_a = rate / limit_rate
    ratio_b = throughput / limit_throughput
    growth = (rss_after - rss_before) / 1024.0
    print("(a) %d messages of 4 KiB, one connection: %.0f msg/s; durable-work loop %.0f msg/s; "
          "ratio %.0f %% (goal >= %.0f %%: %s)"
          % (args.messages, rate, limit_rate, 100 * ratio_a, 100 * GOAL_RATE, verdict(ratio_a >= GOAL_RATE)))
    print("(b) one %d MiB message: %.0f MiB/s; trivial receiver %.0f MiB/s (%.0f before, %.0f after); "
          "ratio %.0f %% (goal >= %.0f %%: %s)"
          % (args.size_mib, throughput, limit_throughput, limit_before, limit_after, 100 * ratio_b,
             100 * GOAL_RATE, verdict(ratio_b >= GOAL_RATE)))
    print("    peak RSS of postbox %.1f -> %.1f MiB during (b), growth %.2f MiB (goal < %.0f MiB: %s); "
          "%.1f MiB at start"
          % (rss_before / 1024.0, rss_after / 1024.0, growth, GOAL_RSS_MIB, verdict(growth < GOAL_RSS_MIB),
             rss_start / 1024.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
