#!/usr/bin/env bash
# Sets up this machine (scripts/setup.sh), builds both targets and runs every test:
# the Linux build natively, the 32-bit Windows build under Wine.
#   scripts/test.sh            everything (linux, linux-fuzz: a short bounded fuzz run, windows)
#   scripts/test.sh linux      only the Linux build and its tests
#   scripts/test.sh windows    only the Windows build and its tests (under Wine)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
targets=("${@:-linux linux-fuzz windows}")
status=0
for preset in ${targets[*]}; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests"
  ctest --preset "$preset" -j "$jobs" || status=1
done
exit $status
