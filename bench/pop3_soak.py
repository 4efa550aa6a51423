#!/usr/bin/env python3
"""Memory soak: messages in by SMTP and out by POP3 (RETR, DELE, QUIT), round
after round, with postbox's resident memory (VmRSS) taken after each round.
Entries whose deletion is committed leave memory, so the figure stays flat:
goal, the spread of RSS over the rounds after the first within 2 MB.

Usage: pop3_soak.py POSTBOX_BINARY [--messages N] [--round R] [--senders S]
(default 100,000 messages in rounds of 2,000, sent by 8 connections at once).
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

from bench_util import Lines, free_port, message_bytes, wait_for_port

GOAL_SPREAD_KIB = 2048
MESSAGE = message_bytes(500)


def send(port, count):
    smtp = Lines(port)
    smtp.line()
    smtp.command(b"HELO soak\r\n", b"250")
    for _ in range(count):
        smtp.command(b"MAIL FROM:<soak@example.org>\r\n", b"250")
        smtp.command(b"RCPT TO:<soak@example.org>\r\n", b"250")
        smtp.command(b"DATA\r\n", b"354")
        smtp.command(MESSAGE + b"\r\n.\r\n", b"250")
    smtp.command(b"QUIT\r\n", b"221")


def fetch_and_delete(port, expected):
    pop3 = Lines(port)
    pop3.line()
    pop3.command(b"USER soak\r\n", b"+OK")
    pop3.command(b"PASS x\r\n", b"+OK")
    count = int(pop3.command(b"STAT\r\n", b"+OK").split()[1])
    if count != expected:
        raise RuntimeError("%d messages listed, %d expected" % (count, expected))
    for n in range(1, count + 1):
        octets = int(pop3.command(b"RETR %d\r\n" % n, b"+OK").split()[1])
        pop3.skip(octets + 3)
        pop3.command(b"DELE %d\r\n" % n, b"+OK")
    pop3.command(b"QUIT\r\n", b"+OK")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--messages", type=int, default=100000)
    parser.add_argument("--round", type=int, default=2000)
    parser.add_argument("--senders", type=int, default=8)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    folder = tempfile.mkdtemp(prefix="postbox-soak-")
    process = None
    try:
        store = os.path.join(folder, "store.sqlite")
        subprocess.run([binary, "add-postbox", "soak", "--create", "--store", store], cwd=folder, check=True,
                       capture_output=True, timeout=60)
        smtp_port, pop3_port = free_port(), free_port()
        process = subprocess.Popen(
            [binary, "--headless", "--store", store, "--listen", "127.0.0.1", "--smtp-port", str(smtp_port),
             "--pop3-port", str(pop3_port), "--imap-port", "0", "--min-free-space", "0", "--max-sessions", str(args.senders + 2)],
            cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=lambda: [None for _ in process.stdout], daemon=True).start()
        if not (wait_for_port(smtp_port, 60) and wait_for_port(pop3_port, 60)):
            raise RuntimeError("postbox did not start")

        samples = []
        moved = 0
        while moved < args.messages:
            batch = min(args.round, args.messages - moved)
            shares = [batch // args.senders + (1 if i < batch % args.senders else 0) for i in range(args.senders)]
            senders = [threading.Thread(target=send, args=(smtp_port, share)) for share in shares if share]
            for sender in senders:
                sender.start()
            for sender in senders:
                sender.join()
            fetch_and_delete(pop3_port, batch)
            moved += batch
            samples.append(rss_kib(process.pid))
        left = [name for name in os.listdir(folder) if name.endswith(".pof")]
        if left:
            raise RuntimeError("%d mail files left" % len(left))
        steady = samples[1:] or samples
        spread = max(steady) - min(steady)
        print("%d messages in and out in rounds of %d: RSS after round 1 %d KiB, after the last %d KiB, "
              "spread over rounds 2..%d %d KiB (goal <= %d KiB)"
              % (moved, args.round, samples[0], samples[-1], len(samples), spread, GOAL_SPREAD_KIB))
        return 0 if spread <= GOAL_SPREAD_KIB else 3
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
