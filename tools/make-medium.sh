#!/usr/bin/env bash
# Writes an installation medium for setup into DIR:
#   tools/make-medium.sh DIR [BINDIR]
# BINDIR holds the built postbox and setup (default build/default/bin). The
# medium holds "license.tx_" (plain text), "image.lst" (CR LF line ends), setup
# itself, and the files to install; postbox and the read-me are stored
# SZDD-compressed by mscompress. Install from it with: cd DIR && ./setup
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
[[ $# -ge 1 && $# -le 2 ]] || { echo "usage: $0 DIR [BINDIR]" >&2; exit 2; }
out="$1"
bin="${2:-$root/build/default/bin}"
for program in postbox setup; do
  [[ -x "$bin/$program" ]] || { echo "make-medium: $bin/$program is missing; build it first" >&2; exit 1; }
done
command -v mscompress >/dev/null || { echo "make-medium: mscompress is missing (bash tools/install-deps.sh)" >&2; exit 1; }

icon="$root/resources/icons/wendmoor-postbox-256.png"   # the launcher's icon
[[ -f "$icon" ]] || { echo "make-medium: $icon is missing" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
rm -f "$out/image.lst"

# add SOURCE TARGET_NAME compress|plain: stores one file on the medium and lists it.
add() {
  local source="$1" target="$2" how="$3" stored="$2"
  # mscompress turns an empty file into one that expands to a stray byte: empty files stay plain.
  if [[ "$how" == compress && -s "$source" ]]; then
    cp "$source" "$work/$target"
    mscompress "$work/$target"          # writes "$work/${target}_"
    stored="${target}_"
    mv "$work/$stored" "$out/$stored"
    # Setup gives an installed file execute permission when its stored file has it.
    if [[ -x "$source" ]]; then chmod 755 "$out/$stored"; else chmod 644 "$out/$stored"; fi
  else
    install -m "$( [[ -x "$source" ]] && echo 755 || echo 644 )" "$source" "$out/$stored"
  fi
  printf '1 %s %s \\\r\n' "$stored" "$target" >> "$out/image.lst"
}

add "$bin/postbox" postbox compress
add "$root/setup/medium/Readme.html" Readme.html compress
add "$icon" postbox.png plain

install -m 644 "$root/setup/medium/licence.txt" "$out/license.tx_"
install -m 755 "$bin/setup" "$out/setup"
echo "make-medium: wrote $out" >&2
