#!/bin/sh
# POP3 server load figures for postbox, as ratios of what a trivial program
# achieves on the same machine. Builds nothing itself.
#   bench/pop3.sh [POSTBOX_BINARY] [--messages N] [--size-mib M] [--rounds R] [--client POP3_RETR]
# The binary defaults to build/default/bin/postbox, the compiled RETR client
# to pop3_retr beside it; measure a Release build.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
binary=${1:-"$here/../build/default/bin/postbox"}
[ $# -gt 0 ] && shift
exec python3 "$here/pop3_load.py" "$binary" "$@"
