#!/bin/sh
# Many provider mailboxes at one request: postbox's collector (every account of
# its list, side by side) against fetchmail polling the same accounts in one
# run into postbox's SMTP port; seconds, messages per second, their ratio and
# the gateway's peak memory.
#   bench/collect_accounts.sh [POSTBOX_BINARY] [--accounts 20] [--messages 500] [--size 4096] [--protocol imap]
# The binary defaults to build/default/bin/postbox; measure a Release build.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
binary=${1:-"$here/../build/default/bin/postbox"}
[ $# -gt 0 ] && shift
exec python3 "$here/collect_accounts_load.py" "$binary" "$@"
