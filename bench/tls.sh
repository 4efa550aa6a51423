#!/bin/sh
# TLS against plain figures for postbox: RETR of one large message and SMTP
# ingest of many small ones, each over TLS as a ratio of the same without TLS.
# Builds nothing itself.
#   bench/tls.sh [POSTBOX_BINARY] [--size-mib M] [--messages N] [--rounds R]
# The binary defaults to build/default/bin/postbox; measure a Release build.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
binary=${1:-"$here/../build/default/bin/postbox"}
[ $# -gt 0 ] && shift
exec python3 "$here/tls_load.py" "$binary" "$@"
