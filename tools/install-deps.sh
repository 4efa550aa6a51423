#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and quiet when everything is present already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev libfuzzer-14-dev
  libsqlite3-dev libsodium-dev libssl-dev openssl libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 curl fetchmail sqlite3 procps strace
  mutt getmail6 swaks libnet-ssleay-perl
  qt6-base-dev libgl-dev
  xvfb xauth trayer xdotool x11-utils imagemagick python3-pil fonts-dejavu-core
  libmspack-dev mscompress desktop-file-utils
  libgmime-3.0-dev postfix dovecot-imapd dovecot-pop3d
  debhelper dpkg-dev fakeroot lintian libsystemd-dev systemd scdoc
  isync offlineimap3 neomutt aerc tmux thunderbird
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
