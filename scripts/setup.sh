#!/usr/bin/env bash
# Installs everything the two builds and their tests need, from Debian's archive only.
# Safe to run again: packages already present are skipped by apt, and source packages that
# were already unpacked under third_party/.src are reused.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# Several checkouts may set up at once; apt waits for the package lock instead of failing.
apt_opts=(-o DPkg::Lock::Timeout=900 -q)

packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev
  libjsoncpp-dev libcurl4-openssl-dev libutfcpp-dev libhowardhinnant-date-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev libspdlog-dev
  libsodium-dev zlib1g-dev
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev binutils-mingw-w64-i686
  libz-mingw-w64-dev
  wine wine32:i386 xz-utils
  clang clang-format libclang-rt-14-dev libssl-dev openssl osslsigncode xvfb xauth python3
  strace e2fsprogs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
  need_update=1
fi

# The source packages (jsoncpp, curl, Google Benchmark and cpp-httplib for the Windows build)
# need deb-src entries. They are taken from the machine's own binary entries for its Debian
# release (the same archives, type deb-src), so this script names no archive host of its own.
release_source_entries() {
  local code=$1 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v code="$code" '
      BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; suites = ""; enabled = 1; body = ""
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          if (line ~ /^Types:/) { types = line; sub(/^Types:[ \t]*/, "", types); continue }
          if (line ~ /^Suites:/) { suites = line; sub(/^Suites:[ \t]*/, "", suites); continue }
          if (line ~ /^Enabled:[ \t]*[Nn]o/) enabled = 0
          body = body line "\n"
        }
        if (!enabled || (" " types " ") !~ / deb /) next
        n = split(suites, s, /[ \t]+/); keep = ""
        for (j = 1; j <= n; j++)
          if (s[j] == code || s[j] == code "-updates" || s[j] == code "-security")
            keep = keep (keep == "" ? "" : " ") s[j]
        if (keep == "") next
        printf "Types: deb-src\nSuites: %s\n%s\n", keep, body
      }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    # One-line form: deb [options] URI suite components...
    awk -v code="$code" '
      $1 == "deb" {
        k = 3; if ($2 ~ /^\[/) { while (k <= NF && $(k - 1) !~ /\]$/) k++; k++ }
        if ($(k) == code || $(k) == code "-updates" || $(k) == code "-security") {
          sub(/^deb/, "deb-src"); print
        }
      }' "$f"
  done
}
have_sources=0
grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && have_sources=1
grep -qs '^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/*.list && have_sources=1
if [ "$have_sources" -eq 0 ]; then
  code=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  entries=$(release_source_entries "$code")
  if [ -z "$entries" ]; then
    echo "setup: no binary package entry for Debian '$code' to derive source entries from" >&2
    exit 1
  fi
  # One-line entries and deb822 stanzas go to files of their own kind.
  if grep -q '^deb-src ' <<<"$entries"; then
    grep '^deb-src ' <<<"$entries" | $sudo tee /etc/apt/sources.list.d/velmora-src.list >/dev/null
  fi
  if grep -q '^Types:' <<<"$entries"; then
    grep -v '^deb-src ' <<<"$entries" | $sudo tee /etc/apt/sources.list.d/velmora-src.sources >/dev/null
  fi
  need_update=1
fi
if [ "${#missing[@]}" -gt 0 ] || [ "$need_update" -eq 1 ] || [ ! -d "$here/third_party/.src/jsoncpp" ] || [ ! -d "$here/third_party/.src/curl" ] || [ ! -d "$here/third_party/.src/benchmark" ] || [ ! -d "$here/third_party/.src/cpp-httplib" ]; then
  $sudo apt-get "${apt_opts[@]}" update
fi
if [ "${#missing[@]}" -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get "${apt_opts[@]}" install -y --no-install-recommends "${missing[@]}"
fi

# Debian's source packages for what the Windows build compiles or includes itself.
src="$here/third_party/.src"
mkdir -p "$src"
fetch_source() {
  local pkg=$1 dir=$2
  [ -d "$src/$dir" ] && return 0
  local tmp
  tmp=$(mktemp -d "$src/.fetch.XXXXXX")
  (cd "$tmp" && apt-get source -q --download-only "$pkg" >/dev/null && dpkg-source -x --no-check ./*.dsc unpacked >/dev/null)
  mv "$tmp/unpacked" "$src/$dir"
  rm -rf "$tmp"
}
fetch_source libjsoncpp jsoncpp
fetch_source curl curl
# Google Benchmark, cross-built for the benchmarks that also run under Wine.
fetch_source benchmark benchmark
# The whole of cpp-httplib (Debian's binary package splits it into a library): the Windows
# tests compile their local servers from it.
fetch_source cpp-httplib cpp-httplib

echo "setup: done"
