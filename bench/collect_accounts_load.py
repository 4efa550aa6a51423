"""Collecting many provider mailboxes at one request: postbox's collector
(every account of its list, side by side) against fetchmail polling the same
accounts in one run and delivering into postbox's SMTP port, from the same
Dovecot (tests/e2e/dovecot.py, one Maildir per account). Both end with every
message durable in the gateway's store before the provider deletes it.

    python3 bench/collect_accounts_load.py BINARY [--accounts 20] [--messages 500] [--size 4096]
                                                  [--protocol imap|pop3]

Prints the seconds and messages per second of each, their ratio, and the
gateway's peak resident memory while it collected.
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
from gateway import wait_until  # noqa: E402

from bench_util import fetchmail_poll, fill_maildir, peak_memory  # noqa: E402
from collect_load import fetchmail_into_gateway, gateway  # noqa: E402


def fill(dc, account, count, size):
    """count messages of about size bytes into the account's Maildir, so each collector starts alike."""
    fill_maildir(dc.maildir_of(account), dc.uid, dc.gid, count, size,
                 lambda n: b"Return-Path: <bench@example.net>\nX-Original-To: fred@office.test\n"
                           b"Subject: %s %d\n" % (account.encode(), n))


def fill_all(dc, count, size):
    for account in dc.accounts:
        fill(dc, account, count, size)


def left_on_provider(dc):
    return sum(len(dc.messages(account)) for account in dc.accounts)


def url(dc, protocol):
    return f"imaps://127.0.0.1:{dc.imaps_port}" if protocol == "imap" else f"pop3s://127.0.0.1:{dc.pop3s_port}"


def run_postbox(dc, protocol, count):
    gw = gateway()
    for i, (account, password) in enumerate(dc.accounts.items()):
        words = ["mail-server"] if i == 0 else ["add-provider"]
        result = gw.admin(*words, url(dc, protocol), account, "--password", "--ca", dc.cert,
                          input=password.encode() + b"\n")
        assert result.returncode == 0, result.stderr
    gw.start()
    try:
        start = time.monotonic()
        gw.signal(signal.SIGUSR1)
        done = lambda: sum(1 for l in gw.lines if " collected" in l or l.startswith("Collecting failed"))
        assert wait_until(lambda: done() >= len(dc.accounts), timeout=3600, step=0.01), gw.lines[-5:]
        elapsed = time.monotonic() - start
        summaries = [l for l in gw.lines if l.endswith(f": {count} messages collected")]
        assert len(summaries) == len(dc.accounts), [l for l in gw.lines if "collected" in l or "failed" in l]
        return elapsed, peak_memory(gw.process.pid)
    finally:
        gw.stop()
        gw.cleanup()


def run_fetchmail(dc, protocol, count):
    port = dc.imaps_port if protocol == "imap" else dc.pop3s_port
    return fetchmail_into_gateway(
        lambda smtp_port: [fetchmail_poll(port, protocol, account, password, dc.cert, smtp_port)
                           for account, password in dc.accounts.items()],
        count * len(dc.accounts))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--accounts", type=int, default=20)
    parser.add_argument("--messages", type=int, default=500)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--protocol", default="imap", choices=("imap", "pop3"))
    args = parser.parse_args()
    if shutil.which("fetchmail") is None:
        sys.exit("fetchmail is not installed")
    accounts = {f"user{n:02d}": f"secret-{n:02d}" for n in range(1, args.accounts + 1)}
    total = args.accounts * args.messages
    with DovecotProvider(accounts=accounts) as dc:
        fill_all(dc, args.messages, args.size)
        ours, peak = run_postbox(dc, args.protocol, args.messages)
        assert left_on_provider(dc) == 0, "postbox left messages on the provider"
        fill_all(dc, args.messages, args.size)
        theirs = run_fetchmail(dc, args.protocol, args.messages)
        assert left_on_provider(dc) == 0, "fetchmail left messages on the provider"
    print(f"{args.accounts} accounts x {args.messages} x {args.size} bytes over {args.protocol}, one request:")
    print(f"  postbox   {ours:8.2f} s  {total / ours:8.1f} msg/s  peak resident {peak} KiB")
    print(f"  fetchmail {theirs:8.2f} s  {total / theirs:8.1f} msg/s")
    print(f"  ratio     {theirs / ours:8.2f}")


if __name__ == "__main__":
    main()
