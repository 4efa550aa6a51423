#!/bin/sh
# SMTP receiver load figures against a running postbox, as ratios of what a
# trivial program achieves on the same machine. Builds nothing itself.
#   bench/smtp.sh [POSTBOX_BINARY] [--messages N] [--size-mib M]
# The binary defaults to build/default/bin/postbox; measure a Release build.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
binary=${1:-"$here/../build/default/bin/postbox"}
[ $# -gt 0 ] && shift
exec python3 "$here/smtp_load.py" "$binary" "$@"
