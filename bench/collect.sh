#!/bin/sh
# Collecting from a provider's Dovecot over IMAP and POP3 (TLS): postbox's own
# collector side by side with fetchmail delivering the same mailbox into
# postbox's SMTP port, same run; messages per second and their ratio.
#   bench/collect.sh [POSTBOX_BINARY] [--sets 1000x4096,20x5242880] [--protocols imap,pop3] [--memory N]
# The binary defaults to build/default/bin/postbox; measure a Release build.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
binary=${1:-"$here/../build/default/bin/postbox"}
[ $# -gt 0 ] && shift
exec python3 "$here/collect_load.py" "$binary" "$@"
