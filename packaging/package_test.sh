#!/usr/bin/env bash
# Drives scripts/package.sh for the packaging tests (packaging/CMakeLists.txt) and checks what it
# made. Every step works in WORK (a folder of the Linux build) and prints what it checks.
#   package_test.sh release WORK LOGDATA  package with a throwaway certificate and a recipient key
#                                       made by LOGDATA (velmora-logdata) into WORK/a; check it
#   package_test.sh reproducible WORK   package again into WORK/b; same bytes before signing
#   package_test.sh consumers WORK      build an embedding program against each installed package
set -euo pipefail
step=$1 work=$2 logdata=${3:-}
tree=$(cd "$(dirname "$0")/.." && pwd)
mingw=i686-w64-mingw32-
wine_prefix="$work/wineprefix"

# Both runs use the same settings, so that they can give the same bytes.
export SOURCE_DATE_EPOCH=1700000000
build_number=042
package() {  # package <run> [package.sh options]
  local run=$1; shift
  "$tree/scripts/package.sh" --no-setup --out "$work/$run/out" --build-root "$work/$run/build" \
    --recipient-key "$(cat "$work/recipient.pub")" --build-number "$build_number" "$@"
}
fail() { echo "FAILED: $*" >&2; exit 1; }
check() { echo "ok: $*"; }
# The value of "name: value" in a BUILD-INFO.txt.
info() { sed -n "s/^$2: //p" "$1"; }

release() {
  rm -rf "$work/a" "$work/cert" "$work/devkey"
  mkdir -p "$work/cert"
  # A throwaway code-signing certificate, made for this run only.
  local cert="$work/cert"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$cert/key.pem" -out "$cert/cert.pem" -days 2 \
    -subj "/CN=Velmora Throwaway Signing/O=Velmora Tests" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
  openssl rand -hex 16 >"$cert/password"
  openssl pkcs12 -export -in "$cert/cert.pem" -inkey "$cert/key.pem" -out "$cert/signing.p12" \
    -passout "file:$cert/password"
  "$logdata" keygen "$work/cert/recipient.key" >"$work/recipient.pub"

  # A release build refuses the development key (the configure step stops at once).
  local output
  if output=$("$tree/scripts/package.sh" --no-setup --platforms linux --out "$work/devkey/out" \
      --build-root "$work/devkey/build" --recipient-key 9f113a2ef574f27e0b1d6fb9ecfe85360c235f649f8f7faf790d96b32119fc07 2>&1); then
    fail "package.sh accepted the development key"
  fi
  grep -q "VELMORA_RECIPIENT_PUBLIC_KEY must be set for a VELMORA_RELEASE build" <<<"$output" ||
    fail "the refusal of the development key does not say why: $output"
  rm -rf "$work/devkey"
  check "a release build refuses the development recipient key"

  package a --pkcs12 "$cert/signing.p12" --password-file "$cert/password" --ca-file "$cert/cert.pem"

  local out="$work/a/out/windows" exe="$work/a/out/windows/NativeUpdater.exe"
  local headers
  headers=$("${mingw}objdump" -p "$exe")
  grep -q "file format pei-i386" <<<"$headers" && grep -q "^Magic[[:space:]]*010b" <<<"$headers" ||
    fail "NativeUpdater.exe is not a 32-bit PE"
  grep -q "^Subsystem[[:space:]]*00000003" <<<"$headers" || fail "NativeUpdater.exe is not a console program"
  check "NativeUpdater.exe is a PE32 console program for i386"
  local sections
  sections=$("${mingw}objdump" -h "$exe")
  ! grep -q " \.debug_" <<<"$sections" || fail "NativeUpdater.exe still holds debug data"
  [ -z "$("${mingw}nm" "$exe" 2>/dev/null)" ] || fail "NativeUpdater.exe still holds symbols"
  check "NativeUpdater.exe is stripped (no debug sections, no symbols)"

  # The size, and where it goes.
  local size limit=$((1024 * 1024))
  size=$(stat -c %s "$exe")
  echo "NativeUpdater.exe: $size bytes; its sections:"
  local index name bytes rest
  while read -r index name bytes rest; do
    [[ "$index" =~ ^[0-9]+$ ]] && printf "  %-10s %8d bytes\n" "$name" "$((16#$bytes))"
  done <<<"$sections"
  [ "$size" -le "$limit" ] || fail "NativeUpdater.exe is $size bytes, more than the $limit allowed"
  check "NativeUpdater.exe is $size bytes (at most $limit)"

  local verified
  verified=$(osslsigncode verify -in "$exe" -CAfile "$cert/cert.pem" 2>&1) || fail "osslsigncode verify: $verified"
  grep -q "Signature verification: ok" <<<"$verified" || fail "osslsigncode verify: $verified"
  grep -q "signed by CN=Velmora Throwaway Signing,O=Velmora Tests\|signed by O=Velmora Tests,CN=Velmora Throwaway Signing" "$out/BUILD-INFO.txt" ||
    fail "BUILD-INFO.txt does not name the signer: $(cat "$out/BUILD-INFO.txt")"
  check "osslsigncode verify accepts the signature"

  # The version resource, read back from the signed program.
  local resource
  resource=$("${mingw}windres" -i "$exe" -O rc) || fail "windres cannot read the resources"
  for want in "FILEVERSION 1, 0, 0, 42" "PRODUCTVERSION 1, 0, 0, 42" '"FileVersion", "1.0.0.42"' \
              '"ProductVersion", "1.0.0.42"' '"OriginalFilename", "NativeUpdater.exe"' \
              '"CompanyName", "Velmora"' '"ProductName", "Velmora Launcher"' \
              '"FileDescription", "Native updater for Velmora applications."'; do
    grep -qF "$want" <<<"$resource" || fail "the version resource lacks $want: $resource"
  done
  grep -q "RT_MANIFEST" <<<"$resource" || fail "the manifest is gone"
  check "the version resource carries build number $build_number (1.0.0.42) and the names"

  # The debug data is a separate file the program names, and it resolves wmain to its line.
  "${mingw}objdump" -s -j .gnu_debuglink "$exe" | grep -q "NativeUpdater.de" ||
    fail "NativeUpdater.exe does not name its debug file"
  local address line resolved
  address=$("${mingw}nm" "$out/NativeUpdater.debug" | awk '$3 == "_wmain" { print $1 }')
  [ -n "$address" ] || fail "no wmain in NativeUpdater.debug"
  line=$(grep -n "^int wmain(" "$tree/NativeUpdater/windows/main_win.cpp" | cut -d: -f1)
  resolved=$("${mingw}addr2line" -f -e "$out/NativeUpdater.debug" "0x$address")
  grep -q "NativeUpdater/windows/main_win.cpp:$line\$" <<<"$resolved" ||
    fail "0x$address resolves to \"$resolved\", not main_win.cpp:$line"
  check "NativeUpdater.debug resolves 0x$address (wmain) to main_win.cpp:$line"

  # The standard streams and locales (over half a megabyte with their unwind tables) stay out:
  # log text is formatted without them.
  local streams
  streams=$("${mingw}nm" -C "$out/NativeUpdater.debug" | grep -E "std::(basic_ostream|basic_ios|locale::locale|ios_base::Init)" | head -5 || true)
  [ -z "$streams" ] || fail "NativeUpdater.exe links the standard streams: $streams"
  check "NativeUpdater.exe links no standard stream or locale code"

  # The identity file.
  [ "$(info "$out/BUILD-INFO.txt" build_number)" = "$build_number" ] || fail "BUILD-INFO.txt: build number"
  [ "$(info "$out/BUILD-INFO.txt" build_time)" = "2023-11-14T22:13:20Z" ] || fail "BUILD-INFO.txt: build time"
  if commit=$(git -C "$tree" rev-parse HEAD 2>/dev/null); then
    [ "$(info "$out/BUILD-INFO.txt" commit_id)" = "$commit" ] || fail "BUILD-INFO.txt: commit id"
  fi
  (cd "$out" && sed -n 's/^sha256 \([0-9a-f]*\)  \([^ ]*\)$/\1  \2/p' BUILD-INFO.txt | sha256sum --quiet -c) ||
    fail "BUILD-INFO.txt: the SHA-256 sums do not match the files"
  check "BUILD-INFO.txt names build $build_number, the commit, the build time and each file's SHA-256"

  # The signed program still runs: a simulated update under Wine touches no file.
  local log="$wine_prefix/drive_c/users/$(id -un)/AppData/Roaming/.brickwold/updateLog.txt" status=0
  rm -f "$log"
  "$tree/cmake/wine-run.sh" --prefix "$wine_prefix" "$exe" 'C:\Game\launcher.exe' \
    'C:\Downloads\launcher-new.exe' --simulate_COMPLETE_SUCCESS || status=$?
  [ "$status" = 0 ] || fail "the signed program exited with $status"
  grep -q "Simulation successful, result matched the expected result." "$log" ||
    fail "the simulated update did not succeed: $(cat "$log" 2>/dev/null)"
  check "the signed program runs a simulated update under Wine"

  # The Linux port: stripped, its debug data linked and resolving main, and it runs.
  local port="$work/a/out/linux"
  [ -z "$(nm "$port/native-updater" 2>/dev/null)" ] || fail "native-updater still holds symbols"
  objdump -s -j .gnu_debuglink "$port/native-updater" | grep -q "native-updater.d" ||
    fail "native-updater does not name its debug file"
  address=$(nm "$port/native-updater.debug" | awk '$3 == "main" { print $1 }')
  line=$(grep -n "^int main(" "$tree/NativeUpdater/windows/main_posix.cpp" | cut -d: -f1)
  resolved=$(addr2line -e "$port/native-updater.debug" "0x$address")
  grep -q "NativeUpdater/windows/main_posix.cpp:$line\$" <<<"$resolved" ||
    fail "main resolves to \"$resolved\", not main_posix.cpp:$line"
  mkdir -p "$work/a/home"
  status=0
  HOME="$work/a/home" XDG_RUNTIME_DIR="$work/a/home" "$port/native-updater" /nowhere/launcher /nowhere/new \
    --simulate_COMPLETE_SUCCESS || status=$?
  [ "$status" = 0 ] || fail "native-updater exited with $status"
  grep -q "Simulation successful" "$work/a/home/.brickwold/updateLog.txt" || fail "native-updater: no simulated update"
  check "the Linux port is stripped, its debug data resolves main, and it runs a simulated update"
}

reproducible() {
  rm -rf "$work/b"
  # Other build and output folders, no certificate.
  package b --platforms windows
  local first="$work/a/build/windows-release/ship" second="$work/b/out/windows"
  cmp "$first/NativeUpdater.exe" "$second/NativeUpdater.exe" ||
    fail "two builds of one commit differ before signing"
  cmp "$first/NativeUpdater.debug" "$second/NativeUpdater.debug" || fail "the debug data of two builds differs"
  grep -q "^signature: none" "$second/BUILD-INFO.txt" || fail "an unsigned package does not say so"
  local sum
  sum=$(sha256sum "$second/NativeUpdater.exe" | cut -d' ' -f1)
  grep -q "^sha256 $sum  NativeUpdater.exe (before signing)\$" "$work/a/out/windows/BUILD-INFO.txt" ||
    fail "the first package does not list the unsigned program's SHA-256 $sum"
  check "two packaging runs in different folders give the same program ($sum) and debug data"
}

consumers() {
  local run
  for run in linux windows; do
    rm -rf "$work/consumer-$run"
    mkdir -p "$work/consumer-$run"
    # A copy, so the project sees nothing of the tree, only the installed package.
    cp "$tree/packaging/consumer/CMakeLists.txt" "$tree/packaging/consumer/consumer.cpp" "$work/consumer-$run/"
  done
  cmake -S "$work/consumer-linux" -B "$work/consumer-linux/build" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/a/out/linux/sdk"
  cmake --build "$work/consumer-linux/build"
  check "an embedding program builds against the installed Linux package"

  # The cross toolchain re-roots package searches under its own root; Velmora_DIR names the package.
  cmake -S "$work/consumer-windows" -B "$work/consumer-windows/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/toolchain-mingw-i686.cmake" \
    -DVelmora_DIR="$work/a/out/windows/sdk/lib/cmake/Velmora"
  cmake --build "$work/consumer-windows/build"
  local output status=0
  output=$("$tree/cmake/wine-run.sh" --prefix "$wine_prefix" "$work/consumer-windows/build/velmora-consumer.exe" \
    http://127.0.0.1:9/api/1234567/store/ 00112233445566778899aabbccddeeff | tr -d '\r') || status=$?
  echo "$output"
  # Nothing listens on port 9, so the event is not sent; the program must link the package's
  # libcurl, start, log through the installed libraries and end with its verdict.
  grep -q "] consumer: started, build $build_number\$" <<<"$output" && grep -q "^outcome: " <<<"$output" ||
    fail "the Windows embedding program did not run (exit $status)"
  check "the Windows embedding program, cross-built against the installed package, runs under Wine"
}

"$step"
