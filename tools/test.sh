#!/usr/bin/env bash
# Builds postbox and runs every test: unit tests and whole-program tests.
#   tools/test.sh          default build (warnings are errors)
#   tools/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
preset="${1:-ci}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
