"""Collecting from a provider's mailbox: postbox's own collector against
fetchmail delivering the same mailbox into postbox's SMTP port (the way an
office uses fetchmail), in the same run, from the same Dovecot (started from
tests/e2e/dovecot.py: its own configuration, certificate and ephemeral ports).
Both end with every message durable in the gateway's store before the provider
deletes it: the collector after its shared flush, fetchmail after the
gateway's 250 to its DATA.

    python3 bench/collect_load.py BINARY [--sets 1000x4096,20x5242880] [--protocols imap,pop3]
                                         [--memory N]

Prints messages per second for each set, protocol and collector, and the
ratio postbox / fetchmail. --memory N also collects N small messages over
IMAP and reports the gateway's peak resident memory before and after.
"""

import argparse
import os
import shutil
import signal
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
os.environ.setdefault("POSTBOX_BIN", os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "")

from dovecot import DovecotProvider  # noqa: E402
from gateway import Gateway, wait_until  # noqa: E402

from bench_util import fetchmail_once, fetchmail_poll, fill_maildir, peak_memory  # noqa: E402


def fill(dc, count, size):
    """count messages of about size bytes into the provider's Maildir, so each collector starts alike."""
    fill_maildir(dc.maildir, dc.uid, dc.gid, count, size,
                 lambda n: b"Return-Path: <bench@example.net>\nX-Original-To: fred@office.test\n"
                           b"Delivered-To: office@provider.test\nSubject: bench %d\n" % n)


def gateway(extra=()):
    gw = Gateway(extra_args=["--max-message-size", str(64 << 20)] + list(extra))
    assert gw.admin("add-postbox", "fred").returncode == 0
    return gw


def run_postbox(dc, protocol, count):
    gw = gateway()
    port = dc.imaps_port if protocol == "imap" else dc.pop3s_port
    scheme = "imaps" if protocol == "imap" else "pop3s"
    result = gw.admin("mail-server", f"{scheme}://127.0.0.1:{port}", dc.account, "--password", "--ca", dc.cert,
                      input=dc.password.encode() + b"\n")
    assert result.returncode == 0, result.stderr
    gw.start()
    try:
        start = time.monotonic()
        gw.signal(signal.SIGUSR1)
        assert wait_until(lambda: any(" collected" in l or l.startswith("Collecting failed") for l in gw.lines),
                          timeout=3600, step=0.01), gw.lines[-5:]
        elapsed = time.monotonic() - start
        summary = [l for l in gw.lines if " collected" in l][-1]
        assert summary == f"{count} messages collected", summary
        return elapsed, peak_memory(gw.process.pid)
    finally:
        gw.stop()
        gw.cleanup()


def fetchmail_into_gateway(polls, total):
    """One fetchmail run over polls(smtp_port)'s lines into a fresh gateway's
    SMTP port; the seconds it took, once all total messages have arrived."""
    gw = gateway()
    gw.start()
    try:
        elapsed = fetchmail_once(polls(gw.smtp_port))
        assert wait_until(lambda: gw.count_log("Mail received from*") >= total, timeout=60)
        return elapsed
    finally:
        gw.stop()
        gw.cleanup()


def run_fetchmail(dc, protocol, count):
    port = dc.imaps_port if protocol == "imap" else dc.pop3s_port
    return fetchmail_into_gateway(
        lambda smtp_port: [fetchmail_poll(port, protocol, dc.account, dc.password, dc.cert, smtp_port)], count)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--sets", default="1000x4096,20x5242880")
    parser.add_argument("--protocols", default="imap,pop3")
    parser.add_argument("--memory", type=int, default=0)
    args = parser.parse_args()
    if shutil.which("fetchmail") is None:
        sys.exit("fetchmail is not installed")
    with DovecotProvider() as dc:
        print(f"{'set':>14} {'protocol':>8} {'postbox msg/s':>14} {'fetchmail msg/s':>16} {'ratio':>6}")
        for spec in args.sets.split(","):
            count, size = (int(x) for x in spec.split("x"))
            for protocol in args.protocols.split(","):
                fill(dc, count, size)
                ours, _ = run_postbox(dc, protocol, count)
                assert not dc.messages(), "postbox left messages on the provider"
                fill(dc, count, size)
                theirs = run_fetchmail(dc, protocol, count)
                assert not dc.messages(), "fetchmail left messages on the provider"
                print(f"{spec:>14} {protocol:>8} {count / ours:14.1f} {count / theirs:16.1f} {theirs / ours:6.2f}",
                      flush=True)
        if args.memory:
            fill(dc, 10, 1024)
            _, small = run_postbox(dc, "imap", 10)
            fill(dc, args.memory, 1024)
            elapsed, peak = run_postbox(dc, "imap", args.memory)
            print(f"memory: peak resident {small} KiB collecting 10 messages, {peak} KiB collecting "
                  f"{args.memory} ({args.memory / elapsed:.0f} msg/s)")


if __name__ == "__main__":
    main()
