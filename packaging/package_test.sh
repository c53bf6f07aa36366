#!/usr/bin/env bash
# Drives scripts/package.sh for the packaging tests (packaging/CMakeLists.txt) and checks what it
# made. Every step works in WORK (a folder of the Linux build) and prints what it checks.
#   package_test.sh release WORK LOGDATA  package with a throwaway certificate and a recipient key
#                                       made by LOGDATA (velmora-logdata) into WORK/a; check it
#   package_test.sh reproducible WORK   package again into WORK/b; same bytes before signing
#   package_test.sh consumers WORK      build the embedding programs (packaging/consumer) against
#                                       each installed package alone, and ask find_package for
#                                       what the packages do not have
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

  local usage
  usage=$("$tree/scripts/package.sh" --help) || fail "package.sh --help exits with $?"
  grep -q "^  scripts/package.sh --out DIR --recipient-key HEX" <<<"$usage" || fail "package.sh --help: $usage"
  check "package.sh --help prints the usage and exits 0"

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

  # The build id: a CodeView record that the stripped program and its debug file share.
  local build_id
  build_id=$("${mingw}objdump" -p "$exe" | sed -n 's/^(format RSDS signature \([0-9a-f]*\) .*/\1/p')
  [ -n "$build_id" ] || fail "NativeUpdater.exe has no CodeView (build id) record"
  "${mingw}objdump" -p "$out/NativeUpdater.debug" | grep -q "^(format RSDS signature $build_id " ||
    fail "NativeUpdater.debug does not carry the program's build id $build_id"
  [ "$(info "$out/BUILD-INFO.txt" build_id)" = "$build_id (CodeView record of NativeUpdater.exe)" ] ||
    fail "BUILD-INFO.txt does not name the build id $build_id"
  check "NativeUpdater.exe and its debug file carry the build id $build_id"
  local toolchain
  toolchain=$(info "$out/BUILD-INFO.txt" toolchain)
  for want in "g++-mingw-w64-i686-posix $(dpkg-query -W -f='${Version}' g++-mingw-w64-i686-posix)" \
              "mingw-w64-i686-dev $(dpkg-query -W -f='${Version}' mingw-w64-i686-dev)" "curl " "jsoncpp "; do
    grep -qF "$want" <<<"$toolchain" || fail "BUILD-INFO.txt's toolchain line lacks \"$want\": $toolchain"
  done
  check "BUILD-INFO.txt names the toolchain's packages and versions: $toolchain"

  # The operator tool, for both platforms: stripped, its debug data linked, and it reads the key.
  [ -z "$("${mingw}nm" "$out/velmora-logdata.exe" 2>/dev/null)" ] || fail "velmora-logdata.exe still holds symbols"
  "${mingw}objdump" -s -j .gnu_debuglink "$out/velmora-logdata.exe" | grep -q "velmora-logdat" ||
    fail "velmora-logdata.exe does not name its debug file"
  [ -z "$(nm "$work/a/out/linux/velmora-logdata" 2>/dev/null)" ] || fail "velmora-logdata still holds symbols"
  objdump -s -j .gnu_debuglink "$work/a/out/linux/velmora-logdata" | grep -q "velmora-logdat" ||
    fail "velmora-logdata does not name its debug file"
  [ "$("$work/a/out/linux/velmora-logdata" public-key "$cert/recipient.key")" = "$(cat "$work/recipient.pub")" ] ||
    fail "the packaged velmora-logdata does not read the recipient key"
  [ "$("$tree/cmake/wine-run.sh" --prefix "$wine_prefix" "$out/velmora-logdata.exe" public-key "Z:$cert/recipient.key" | tr -d '\r')" = \
    "$(cat "$work/recipient.pub")" ] || fail "the packaged velmora-logdata.exe does not read the recipient key"
  check "both packages hold velmora-logdata, stripped, with its debug file, and it reads the key"

  # The licence and the notices of every component shipped or linked statically, in each package.
  local package titles
  for package in windows windows/sdk linux linux/sdk; do
    case "$package" in
      windows) titles="utfcpp|date|mingw-w64 runtime and winpthreads|GCC Runtime Library Exception" ;;
      windows/sdk) titles="jsoncpp|curl|zlib|utfcpp|date|mingw-w64 runtime and winpthreads|GCC Runtime Library Exception" ;;
      *) titles="utfcpp|date|GCC Runtime Library Exception" ;;
    esac
    local dir="$work/a/out/$package"
    grep -q "^Copyright (c) [0-9]* The Velmora authors$" "$dir/LICENSE" && grep -q "^MIT License$" "$dir/LICENSE" ||
      fail "$package has no MIT LICENSE of the Velmora authors"
    local title
    while IFS= read -r title; do
      grep -q "^==== .*$title" "$dir/THIRD-PARTY-NOTICES.txt" || fail "$package/THIRD-PARTY-NOTICES.txt does not name $title"
    done < <(tr '|' '\n' <<<"$titles")
    check "$package holds LICENSE and THIRD-PARTY-NOTICES.txt naming ${titles//|/, }"
  done
  grep -q "Permission to use, copy, modify, and distribute this software for any purpose" \
    "$work/a/out/windows/sdk/THIRD-PARTY-NOTICES.txt" || fail "the Windows SDK's notices lack curl's licence text"
  grep -q "You have permission to propagate a work of Target Code" "$work/a/out/linux/THIRD-PARTY-NOTICES.txt" ||
    fail "the Linux notices lack the text of the GCC Runtime Library Exception"

  # A failed step leaves no partial package: here the time-stamp service cannot be reached.
  local failed="$work/failed"
  rm -rf "$failed"
  if "$tree/scripts/package.sh" --no-setup --platforms windows --out "$failed" --build-root "$work/a/build" \
      --recipient-key "$(cat "$work/recipient.pub")" --build-number "$build_number" \
      --pkcs12 "$cert/signing.p12" --password-file "$cert/password" --timestamp-url http://127.0.0.1:9/ >"$work/failed.log" 2>&1; then
    fail "package.sh succeeded with an unreachable time-stamp service"
  fi
  [ ! -e "$failed/windows" ] || fail "a failed time-stamp left $(find "$failed/windows" | head -5)"
  grep -q "removed the partial" "$work/failed.log" || fail "package.sh does not say it removed the partial package"
  rm -rf "$failed"
  check "a failed signing step removes what it wrote for the platform"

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
  line=$(grep -n "^int main(" "$tree/NativeUpdater/posix/main_posix.cpp" | cut -d: -f1)
  resolved=$(addr2line -e "$port/native-updater.debug" "0x$address")
  grep -q "NativeUpdater/posix/main_posix.cpp:$line\$" <<<"$resolved" ||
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
  # Other build and output folders, no certificate: every file of both packages is the same,
  # the SDKs included, except what signing changes (the Windows program, compared with the
  # first run's before signing, and its lines in BUILD-INFO.txt).
  package b
  local platform file differing=()
  for platform in windows linux; do
    local first="$work/a/out/$platform" second="$work/b/out/$platform"
    while IFS= read -r file; do
      case "$platform/$file" in
        windows/NativeUpdater.exe)
          cmp -s "$work/a/build/windows-release/ship/NativeUpdater.exe" "$second/$file" || differing+=("$platform/$file") ;;
        */BUILD-INFO.txt)
          local unsigned='^signature: \|  NativeUpdater.exe$\|  NativeUpdater.exe (before signing)$'
          cmp -s <(grep -v "$unsigned" "$first/$file") <(grep -v "$unsigned" "$second/$file") ||
            differing+=("$platform/$file") ;;
        *) cmp -s "$first/$file" "$second/$file" || differing+=("$platform/$file") ;;
      esac
    done < <(cd "$first" && find . -type f | sed 's|^\./||' | sort)
    local listed
    listed=$(diff <(cd "$first" && find . | sort) <(cd "$second" && find . | sort)) ||
      fail "the $platform packages hold different files: $listed"
  done
  [ ${#differing[@]} = 0 ] || fail "two packagings of one commit differ in: ${differing[*]}"
  grep -q "^signature: none" "$work/b/out/windows/BUILD-INFO.txt" || fail "an unsigned package does not say so"
  local sum
  sum=$(sha256sum "$work/b/out/windows/NativeUpdater.exe" | cut -d' ' -f1)
  grep -q "^sha256 $sum  NativeUpdater.exe (before signing)\$" "$work/a/out/windows/BUILD-INFO.txt" ||
    fail "the first package does not list the unsigned program's SHA-256 $sum"
  check "two packaging runs in different folders give the same files, SDKs included ($(cd "$work/b/out" && find . -type f | wc -l) files)"
}

# expect_configure_fails <name> <what it must say> <cmake arguments...>: configures a project whose
# only line of substance is the find_package call in FIND (below) and checks that it stops with
# the message.
expect_configure_fails() {
  local name=$1 message=$2; shift 2
  local dir="$work/probe-$name" output
  rm -rf "$dir"
  mkdir -p "$dir"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(probe LANGUAGES CXX)\n%s\n' "$FIND" >"$dir/CMakeLists.txt"
  if output=$(cmake -S "$dir" -B "$dir/build" -G Ninja "$@" 2>&1); then
    fail "$name: the configure step accepted $FIND"
  fi
  # (CMake wraps its messages at spaces)
  tr -s ' \n' '  ' <<<"$output" | grep -qF "$message" ||
    fail "$name: the configure step failed without saying \"$message\": $output"
  rm -rf "$dir"
  check "$name: $FIND stops with \"$message\""
}

consumers() {
  local run sdk_linux="$work/a/out/linux/sdk" sdk_windows="$work/a/out/windows/sdk"
  for run in linux windows; do
    rm -rf "$work/consumer-$run"
    mkdir -p "$work/consumer-$run"
    # A copy, so the project sees nothing of the tree, only the installed package.
    cp "$tree"/packaging/consumer/{CMakeLists.txt,consumer.cpp,main.cpp,loader.cpp} "$work/consumer-$run/"
  done
  # The compiler's default standard; every installed header is also compiled alone.
  cmake -S "$work/consumer-linux" -B "$work/consumer-linux/build" -G Ninja \
    -DCMAKE_PREFIX_PATH="$sdk_linux" -DVELMORA_CONSUMER_HEADERS=ON
  cmake --build "$work/consumer-linux/build" -j "${JOBS:-2}"
  check "an embedding program and a shared library build against the installed Linux package"

  # The same program built with the package's pkg-config files instead of CMake.
  local flags output status=0
  flags=$(PKG_CONFIG_PATH="$sdk_linux/lib/pkgconfig" pkg-config --cflags --libs velmora-sentry velmora-serialization) ||
    fail "pkg-config does not know the Linux package's libraries"
  # shellcheck disable=SC2086
  g++ -std=c++20 -o "$work/consumer-linux/velmora-consumer-pkg-config" "$work/consumer-linux/main.cpp" \
    "$work/consumer-linux/consumer.cpp" $flags || fail "the embedding program does not build with pkg-config's flags: $flags"
  output=$("$work/consumer-linux/velmora-consumer-pkg-config" http://127.0.0.1:9/api/1234567/store/ \
    00112233445566778899aabbccddeeff) || status=$?
  grep -q "] consumer: started, build $build_number\$" <<<"$output" && grep -q "^outcome: " <<<"$output" ||
    fail "the program built with pkg-config's flags did not run (exit $status): $output"
  check "an embedding program builds with pkg-config --cflags --libs velmora-sentry velmora-serialization and runs"

  # The toolchain file the package installs, and the package found through CMAKE_PREFIX_PATH.
  local toolchain="$sdk_windows/lib/cmake/Velmora/toolchain-mingw-i686.cmake"
  cmake -S "$work/consumer-windows" -B "$work/consumer-windows/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$sdk_windows" -DVELMORA_CONSUMER_HEADERS=ON
  cmake --build "$work/consumer-windows/build" -j "${JOBS:-2}"
  local exe="$work/consumer-windows/build/velmora-consumer.exe" imports
  imports=$("${mingw}objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')
  ! grep -qiE "libwinpthread|libgcc|libstdc|libcurl|zlib|jsoncpp" <<<"$imports" ||
    fail "velmora-consumer.exe needs a DLL beside it: $imports"
  [ -z "$(find "$work/consumer-windows/build" -maxdepth 1 -iname '*.dll')" ] || fail "a DLL lies beside velmora-consumer.exe"
  check "the Windows embedding program builds with the installed toolchain file and imports only system DLLs: $imports"

  # What find_package says about what the package does not have.
  FIND='find_package(Velmora 2.0 REQUIRED)'
  expect_configure_fails linux-version 'requested version "2.0"' -DCMAKE_PREFIX_PATH="$sdk_linux"
  FIND='find_package(Velmora 1.0 REQUIRED COMPONENTS logging nosuchlib)'
  expect_configure_fails linux-component "Velmora has no component nosuchlib" -DCMAKE_PREFIX_PATH="$sdk_linux"
  FIND='find_package(Velmora 2.0 REQUIRED)'
  expect_configure_fails windows-version 'requested version "2.0"' -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVelmora_DIR="$sdk_windows/lib/cmake/Velmora"
  FIND='find_package(Velmora 1.0 REQUIRED COMPONENTS net nosuchlib)'
  expect_configure_fails windows-component "Velmora has no component nosuchlib" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_PREFIX_PATH="$sdk_windows"
}

"$step"
