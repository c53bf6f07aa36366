#!/usr/bin/env bash
# Installs everything the two builds and their tests need, from Debian's archive only.
# Safe to run again: packages already present are skipped by apt, and source packages that
# were already unpacked under third_party/.src are reused.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev
  libjsoncpp-dev libcurl4-openssl-dev libutfcpp-dev libhowardhinnant-date-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev libspdlog-dev
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev
  wine wine32:i386 xz-utils
  clang libclang-rt-14-dev libssl-dev openssl xvfb xauth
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
# Source packages (jsoncpp for the Windows build, curl's headers) need deb-src entries.
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  $sudo tee /etc/apt/sources.list.d/velmora-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  need_update=1
fi
if [ "${#missing[@]}" -gt 0 ] || [ "$need_update" -eq 1 ] || [ ! -d "$here/third_party/.src/jsoncpp" ] || [ ! -d "$here/third_party/.src/curl" ]; then
  $sudo apt-get update -q
fi
if [ "${#missing[@]}" -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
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

echo "setup: done"
