#!/usr/bin/env bash
# Sets up this machine (scripts/setup.sh), checks the sources' format (scripts/format.sh --check),
# builds every configuration and runs its tests:
#   linux        gcc, the Linux build and all of its tests (benchmarks built, not run)
#   linux-asan   the same tests under the address and undefined-behaviour sanitizers
#   linux-tsan   the same tests under the thread sanitizer
#   linux-fuzz   clang with libFuzzer: every fuzz program and a bounded run over its corpus
#   windows      the 32-bit Windows build, its tests under Wine
# The sanitizer builds leave out the benchmarks, which no test runs.
#   scripts/test.sh                     all five, in this order
#   scripts/test.sh linux windows       only the named presets
# The format check and every preset run even when an earlier step failed; the exit status is 1
# when the format check, any build or any test failed. Builds and ctest use as many jobs as this process may use processors
# (nproc honours an affinity mask, e.g. taskset -c 0,1 gives 2).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
if [ "$#" -gt 0 ]; then
  presets=("$@")
else
  presets=(linux linux-asan linux-tsan linux-fuzz windows)
fi
status=0
failed=()
echo "== format"
scripts/format.sh --check || { status=1; failed+=("format"); }
for preset in "${presets[@]}"; do
  started=$SECONDS
  echo "== $preset: configure and build"
  if cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$jobs"; then
    echo "== $preset: tests"
    ctest --preset "$preset" -j "$jobs" || { status=1; failed+=("$preset (tests)"); }
  else
    status=1
    failed+=("$preset (build)")
  fi
  echo "== $preset: $((SECONDS - started)) s"
done
if [ "$status" -ne 0 ]; then
  echo "== failed: ${failed[*]}"
fi
exit $status
