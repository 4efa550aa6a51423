#!/bin/sh
# IMAP figures for postbox beside Dovecot on the same machine and messages.
#   bench/imap.sh [POSTBOX_BINARY] [--rounds R] [--scale F]
# The binary defaults to build/default/bin/postbox; measure a Release build.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
binary=${1:-"$here/../build/default/bin/postbox"}
[ $# -gt 0 ] && shift
exec python3 "$here/imap_load.py" "$binary" "$@"
