#!/usr/bin/env bash
# Builds postbox and runs every test: unit tests and whole-program tests.
#   tools/test.sh          default build (warnings are errors)
#   tools/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
preset="${1:-ci}"
# Leaks inside system libraries (Qt's fonts and platform plugins) are not ours.
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp:print_suppressions=0"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
