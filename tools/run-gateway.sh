#!/usr/bin/env bash
# Builds postbox and runs the gateway headless on unprivileged ports, with its
# store and mail in ./run of this checkout. Stop it with Ctrl-C.
#   SMTP on 127.0.0.1:2525, POP3 on 127.0.0.1:1110, IMAP on 127.0.0.1:1143
#   (override with SMTP_PORT, POP3_PORT, IMAP_PORT).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
mkdir -p run
chmod go-w run  # the gateway refuses a folder other users can write into
cd run
exec ../build/default/bin/postbox --headless --store "$PWD/store.sqlite" --listen 127.0.0.1 \
  --smtp-port "${SMTP_PORT:-2525}" --pop3-port "${POP3_PORT:-1110}" \
  --imap-port "${IMAP_PORT:-1143}" "$@"
