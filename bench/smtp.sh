#!/bin/sh
# SMTP receiver load figures (a)-(d) against a running postbox, as ratios of
# the limits that compiled loops reach on the same machine in the same run.
# Builds nothing itself.
#   bench/smtp.sh [POSTBOX_BINARY] [--limits SMTP_LIMITS] [--messages N] [--entries N]
#                 [--connections C] [--per-connection M] [--size-mib M] [--rounds R]
# The binary defaults to build/default/bin/postbox, the limit loops to
# smtp_limits beside it; measure a Release build.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
binary=${1:-"$here/../build/default/bin/postbox"}
[ $# -gt 0 ] && shift
exec python3 "$here/smtp_load.py" "$binary" "$@"
