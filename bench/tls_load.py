#!/usr/bin/env python3
"""What TLS costs the gateway, measured on the whole program with one client
that does the same work over a plain and over a TLS connection:

(a) RETR of one 100 MiB message (POP3 port against the POP3-over-TLS port):
    MB/s over TLS as a ratio of MB/s without it, postbox's own CPU time for
    each, and the growth of postbox's peak resident memory (VmHWM) over the
    TLS retrievals, which stream the file in bounded pieces;
(b) SMTP ingest of 1,000 messages of 4 KiB on one connection, each MAIL,
    RCPT and DATA sent as one pipelined group (SMTP port against the
    SMTP-over-TLS port): messages per second over TLS as a ratio of the same
    without it.

Each figure is the best of --rounds runs. The client's own TLS work (Python's
ssl module for the ingest, curl for the retrieval; OpenSSL underneath) is part
of the figure, as it is for a mail reader. Usage: tls_load.py POSTBOX_BINARY [--size-mib M] [--messages N] [--rounds R]
"""

import argparse
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

from bench_util import free_port, message_bytes, wait_for_port

SMALL_MESSAGE = 4096


def write_index(path, mail_path):
    """An index file that lists one present message."""
    def text(value):
        return bytes([len(value)]) + value if len(value) < 0xFF else b"\xff" + struct.pack("<H", len(value)) + value
    data = struct.pack("<i", 0) + text(b"<bench@example.org>") + text(mail_path.encode())
    data += struct.pack("<i", 1000000000) + struct.pack("<i", -1)
    with open(path, "wb") as f:
        f.write(data)


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Gateway:
    def __init__(self, binary, folder):
        self.folder = folder
        self.ports = {name: free_port() for name in ("smtp", "pop3", "smtps", "pop3s")}
        args = [binary, "--headless", "--store", os.path.join(folder, "store.sqlite"), "--listen", "127.0.0.1",
                "--smtp-port", str(self.ports["smtp"]), "--pop3-port", str(self.ports["pop3"]), "--imap-port", "0",
                "--smtps-port", str(self.ports["smtps"]), "--pop3s-port", str(self.ports["pop3s"]),
                "--max-message-size", "0", "--min-free-space", "0", "--smtp-min-data-rate", "0"]
        self.process = subprocess.Popen(args, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for port in self.ports.values():
            if not wait_for_port(port):
                self.stop()
                sys.exit("postbox did not start: " + self.process.stderr.read().decode(errors="replace"))
        self.cert = os.path.join(folder, "tls-certificate.pem")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=60)


class Client:
    """A connection, plain or TLS, with a read buffer."""

    def __init__(self, port, context=None):
        raw = socket.create_connection(("127.0.0.1", port), timeout=120)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = context.wrap_socket(raw, server_hostname="127.0.0.1") if context else raw
        self.buffer = bytearray()

    def until(self, marker):
        while True:
            at = self.buffer.find(marker)
            if at >= 0:
                end = at + len(marker)
                data = bytes(self.buffer[:end])
                del self.buffer[:end]
                return data
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed with %r unread" % bytes(self.buffer[-200:]))
            self.buffer += chunk

    def command(self, text):
        self.sock.sendall(text)
        return self.until(b"\r\n")

    def close(self):
        self.sock.close()


def retrieve(port, cafile):
    """Seconds for one RETR of the message by curl (login included), over TLS
    when cafile is given. A compiled client, so that the reader's own
    decryption is not what the figure measures."""
    scheme = "pop3s" if cafile else "pop3"
    command = ["curl", "--silent", "--show-error", "--output", "/dev/null", "--user", "anyone:x",
               "--write-out", "%{time_total}", f"{scheme}://127.0.0.1:{port}/1"]
    if cafile:
        command += ["--cacert", cafile]
    # curl fails unless the whole message and its end line arrived.
    done = subprocess.run(command, capture_output=True, text=True, timeout=600, check=True)
    return float(done.stdout)


def ingest(port, context, count, body):
    """Seconds to deliver count messages on one connection."""
    client = Client(port, context)
    client.until(b"\r\n")
    client.sock.sendall(b"EHLO bench.example\r\n")
    client.until(b"250 ")
    client.until(b"\r\n")
    group = b"MAIL FROM:<bench@example.org> SIZE=%d\r\nRCPT TO:<anyone@here>\r\nDATA\r\n" % len(body)
    started = time.perf_counter()
    for _ in range(count):
        client.sock.sendall(group)
        client.until(b"354 Ready to receive data\r\n")
        client.sock.sendall(body + b"\r\n.\r\n")
        reply = client.until(b"\r\n")
        if reply != b"250 OK\r\n":
            raise RuntimeError("delivery refused: %r" % reply)
    took = time.perf_counter() - started
    client.command(b"QUIT\r\n")
    client.close()
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--size-mib", type=int, default=100)
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="postbox-tls-bench-")
    gateway = None
    try:
        size = args.size_mib << 20
        mail = os.path.join(folder, "1.pof")
        with open(mail, "wb") as f:
            piece = message_bytes(1 << 20)
            for _ in range(args.size_mib):
                f.write(piece)
        write_index(os.path.join(folder, "10000"), mail)
        gateway = Gateway(os.path.abspath(args.binary), folder)
        context = ssl.create_default_context(cafile=gateway.cert)

        # Plain and TLS take turns, so that whatever drifts during the run weighs on both alike.
        pid = gateway.process.pid
        plain, tls, growth, plain_cpu, tls_cpu = [], [], 0, [], []
        for _ in range(args.rounds):
            cpu = cpu_seconds(pid)
            plain.append(retrieve(gateway.ports["pop3"], None))
            plain_cpu.append(cpu_seconds(pid) - cpu)
            before, cpu = peak_rss_kib(pid), cpu_seconds(pid)
            tls.append(retrieve(gateway.ports["pop3s"], gateway.cert))
            tls_cpu.append(cpu_seconds(pid) - cpu)
            growth = max(growth, peak_rss_kib(pid) - before)
        plain, tls = min(plain), min(tls)
        mb = size / 1e6
        print("RETR %d MiB: plain %.0f MB/s, TLS %.0f MB/s, ratio TLS/plain %.2f; postbox's CPU time per "
              "retrieval plain %.2f s, TLS %.2f s; peak memory growth over a TLS retrieval %d KiB"
              % (args.size_mib, mb / plain, mb / tls, plain / tls, min(plain_cpu), min(tls_cpu), growth))

        body = message_bytes(SMALL_MESSAGE)
        plain, tls = [], []
        for _ in range(args.rounds):
            plain.append(ingest(gateway.ports["smtp"], None, args.messages, body))
            tls.append(ingest(gateway.ports["smtps"], context, args.messages, body))
        plain, tls = min(plain), min(tls)
        print("SMTP ingest of %d x 4 KiB: plain %.0f messages/s, TLS %.0f messages/s, ratio TLS/plain %.2f"
              % (args.messages, args.messages / plain, args.messages / tls, plain / tls))
    finally:
        if gateway:
            gateway.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
