#!/usr/bin/env bash
# Formats the project's C++ sources with .clang-format (Debian's clang-format 14, which
# scripts/setup.sh installs; other versions format some constructs differently).
#   scripts/format.sh           rewrites every tracked source file in place
#   scripts/format.sh --check   changes nothing; lists the files that differ and exits 1 if any do
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$tool" ]; then
  echo "format: clang-format is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' ':!:third_party/**')
if [ "${1:-}" = "--check" ]; then
  differ=()
  for f in "${files[@]}"; do
    if ! "$tool" --style=file "$f" | cmp -s - "$f"; then
      differ+=("$f")
    fi
  done
  if [ "${#differ[@]}" -gt 0 ]; then
    echo "format: ${#differ[@]} file(s) differ from .clang-format (run scripts/format.sh):" >&2
    printf '  %s\n' "${differ[@]}" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files as .clang-format gives them"
else
  "$tool" --style=file -i "${files[@]}"
fi
