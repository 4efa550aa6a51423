#!/usr/bin/env bash
# Builds the Debian package wendmoor-postbox_VERSION_ARCH.deb from this
# checkout with dpkg-buildpackage, in a copy of the tree, so that the checkout
# stays as it is. The package (and its .buildinfo and .changes) land in OUTDIR,
# by default build/deb.
#   usage: tools/make-deb.sh [OUTDIR]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$top/build/deb}" && cd "${1:-$top/build/deb}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The files of the checkout (tracked and new ones, as they are now), never
# its build folders.
mkdir "$work/wendmoor-postbox"
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # (A tracked file deleted in the checkout is left out.)
  (cd "$top" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
     tar --null -T - -cf -) | tar -xf - -C "$work/wendmoor-postbox"
else
  tar -C "$top" --exclude=./build --exclude=./run -cf - . | tar -xf - -C "$work/wendmoor-postbox"
fi

# As many compile jobs as there are cores, six at most, unless DEB_BUILD_OPTIONS says.
if [[ ${DEB_BUILD_OPTIONS:-} != *parallel=* ]]; then
  jobs=$(nproc)
  export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$((jobs < 6 ? jobs : 6))"
fi
(cd "$work/wendmoor-postbox" && dpkg-buildpackage -b -us -uc)
# dpkg-buildpackage writes its results beside the source folder.
find "$work" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.buildinfo' -o -name '*.changes' \) \
  -exec cp {} "$out/" \;
ls "$out"/wendmoor-postbox_*.deb
