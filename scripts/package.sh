#!/usr/bin/env bash
# Turns this checkout into the files to ship: for each platform, a release build of the updater
# (stripped, its debug data in a separate linked file, Windows: version resource and build id,
# optionally Authenticode-signed), the operator tool velmora-logdata (the same way, unsigned), a
# text file with the build's identity, the licence and the third-party notices, and the shared
# client code as an installed CMake package (find_package(Velmora)).
#
#   scripts/package.sh --out DIR --recipient-key HEX [options] [-- -DVELMORA_<SETTING>=VALUE ...]
#   scripts/package.sh --help
#
#   --out DIR               output folder; DIR/windows and DIR/linux are replaced
#   --recipient-key HEX     public key of the recipient of protected log data (64 hex digits,
#                           velmora-logdata keygen); the development key is refused
#   --build-number N        VELMORA_BUILD_NUMBER (default: the build setting's default)
#   --platforms "windows linux"   which builds to make (default: both)
#   --build-root DIR        where the release builds go (default: build/, as the presets say)
#   --pkcs12 FILE           code-signing certificate and key (PKCS#12) for the Windows program
#   --password-file FILE    file holding the PKCS#12 password (never given on the command line)
#   --timestamp-url URL     RFC 3161 time-stamp service for the signature (optional)
#   --ca-file FILE          certificates that verify the signature (default: the system's)
#   --no-setup              do not run scripts/setup.sh first
#   --help                  print this text
#   after --                further build settings, passed to the configure step as they are
#
# A platform whose step fails leaves nothing in DIR/<platform> (exit code 2, or that of the
# failed command).
#
# SOURCE_DATE_EPOCH, when set, fixes the build time: two runs of one commit with the same value
# give byte-identical programs (before signing), whatever folders they build in. Without a
# certificate the Windows program is unsigned and the identity file says so.
# Environment: JOBS (parallel build jobs, default: the number of processors).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

die() { echo "package.sh: $*" >&2; exit 2; }
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
# What a failed platform step has written is removed, so that no partial package is left.
partial=""
trap 'status=$?; if [ "$status" != 0 ] && [ -n "$partial" ]; then rm -rf "$partial"; echo "package.sh: removed the partial $partial" >&2; fi' EXIT
out="" key="" build_number="" platforms="windows linux" build_root="$here/build"
pkcs12="" password_file="" timestamp_url="" ca_file="" setup=1
settings=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=${2:?}; shift 2 ;;
    --recipient-key) key=${2:?}; shift 2 ;;
    --build-number) build_number=${2:?}; shift 2 ;;
    --platforms) platforms=${2:?}; shift 2 ;;
    --build-root) build_root=${2:?}; shift 2 ;;
    --pkcs12) pkcs12=${2:?}; shift 2 ;;
    --password-file) password_file=${2:?}; shift 2 ;;
    --timestamp-url) timestamp_url=${2:?}; shift 2 ;;
    --ca-file) ca_file=${2:?}; shift 2 ;;
    --no-setup) setup=0; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; settings=("$@"); break ;;
    *) die "unknown argument \"$1\" (see --help)" ;;
  esac
done
[ -n "$out" ] || die "--out DIR is required"
[ -n "$key" ] || die "--recipient-key HEX is required (make a pair with velmora-logdata keygen)"
if [ -n "$pkcs12" ]; then
  [ -f "$pkcs12" ] || die "no certificate file $pkcs12"
  [ -n "$password_file" ] && [ -f "$password_file" ] || die "--pkcs12 needs --password-file FILE"
fi
for p in $platforms; do
  case "$p" in windows|linux) ;; *) die "unknown platform \"$p\" (windows, linux)" ;; esac
done
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

[ "$setup" = 0 ] || "$here/scripts/setup.sh"
mkdir -p "$out" "$build_root"
out=$(cd "$out" && pwd)
build_root=$(cd "$build_root" && pwd)
[ -z "$pkcs12" ] || pkcs12=$(realpath "$pkcs12")
[ -z "$password_file" ] || password_file=$(realpath "$password_file")
[ -z "$ca_file" ] || ca_file=$(realpath "$ca_file")
cd "$here"  # the presets are read from the tree's root

configure_settings=("-DVELMORA_RECIPIENT_PUBLIC_KEY=$key")
[ -z "$build_number" ] || configure_settings+=("-DVELMORA_BUILD_NUMBER=$build_number")
configure_settings+=("${settings[@]}")

sha256() { sha256sum "$1" | cut -d' ' -f1; }
# A value of the configured build: a cache entry of <build>/CMakeCache.txt.
cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
# A value the build stamped into the program (common/src/build/BuildStamp.cpp).
stamp_value() { sed -n "s/^extern const char $2\[\] = \"\(.*\)\";$/\1/p" "$1/common/src/build/BuildStamp.cpp"; }

# split_debug <built program> <stage> <tool prefix>: <stage>/<name> without its debug data, and
# the debug data in <stage>/<name without .exe>.debug, a file the program names (.gnu_debuglink,
# with the file's checksum), so that a crash address can be resolved later.
split_debug() {
  local built=$1 stage=$2 tools=$3 program debug
  program=$(basename "$built")
  debug="${program%.exe}.debug"
  "${tools}objcopy" --only-keep-debug "$built" "$stage/$debug"
  "${tools}objcopy" --strip-all "$built" "$stage/$program.stripped"
  (cd "$stage" && "${tools}objcopy" --add-gnu-debuglink="$debug" "$program.stripped" "$program")
  rm "$stage/$program.stripped"
}

# The Debian packages of the toolchain and of the third-party code a platform's build uses, with
# their versions, and the versions of the source packages built from third_party/.src.
toolchain_packages() {
  local packages
  case "$1" in
    windows) packages="g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix-runtime binutils-mingw-w64-i686 mingw-w64-i686-dev libz-mingw-w64-dev libutfcpp-dev libhowardhinnant-date-dev" ;;
    linux) packages="g++-12 libstdc++-12-dev binutils libc6-dev libcurl4-openssl-dev libjsoncpp-dev libutfcpp-dev libhowardhinnant-date-dev" ;;
  esac
  local p version list=()
  for p in $packages; do
    version=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null) || version="not installed"
    list+=("$p $version")
  done
  if [ "$1" = windows ]; then
    for p in jsoncpp curl; do
      version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$here/third_party/.src/$p/debian/changelog" 2>/dev/null)
      list+=("$p ${version:-unknown} (source package)")
    done
  fi
  local IFS=","
  echo "${list[*]}" | sed 's/,/, /g'
}

# package_platform <platform> <preset> <program> <tool prefix> <platform name> <notice components>
package_platform() {
  local platform=$1 preset=$2 program=$3 tools=$4 name=$5 notices=$6
  local build="$build_root/$preset" dest="$out/$platform"
  local stage="$build/ship" logdata=velmora-logdata
  [ "$platform" != windows ] || logdata=velmora-logdata.exe
  partial="$dest"
  rm -rf "$dest"
  echo "== $platform: configure and build ($preset in $build)"
  cmake --preset "$preset" -B "$build" "${configure_settings[@]}" >"$build_root/$preset.configure.log" 2>&1 || {
    cat "$build_root/$preset.configure.log" >&2; die "$platform: the configure step failed"; }
  cmake --build "$build" -j "$jobs" --target all velmora-logdata

  rm -rf "$stage"
  mkdir -p "$stage" "$dest"
  split_debug "$build/NativeUpdater/$program" "$stage" "$tools"
  split_debug "$build/tools/logdata/$logdata" "$stage" "$tools"
  local debug="${program%.exe}.debug" logdata_debug="${logdata%.exe}.debug"

  cp "$stage/$debug" "$dest/$debug"
  cp "$stage/$logdata" "$stage/$logdata_debug" "$dest/"
  cp "$here/LICENSE" "$dest/LICENSE"
  cmake "-DSOURCE_DIR=$here" "-DOUTPUT=$dest/THIRD-PARTY-NOTICES.txt" "-DCOMPONENTS=$notices" \
    "-DPLATFORM=$platform" -P "$here/cmake/VelmoraNotices.cmake"
  local signature="none: this program is unsigned"
  if [ "$platform" = windows ] && [ -n "$pkcs12" ]; then
    local description
    description=$(cache_value "$build" VELMORA_FILE_DESCRIPTION)
    local sign=(osslsigncode sign -pkcs12 "$pkcs12" -readpass "$password_file" -h sha256
                -n "$description" -in "$stage/$program" -out "$dest/$program")
    [ -z "$timestamp_url" ] || sign+=(-ts "$timestamp_url")
    "${sign[@]}" >"$stage/sign.log" 2>&1 || { cat "$stage/sign.log" >&2; die "signing failed"; }
    local verify=(osslsigncode verify -in "$dest/$program")
    [ -z "$ca_file" ] || verify+=(-CAfile "$ca_file")
    [ -z "$ca_file" ] || [ -z "$timestamp_url" ] || verify+=(-TSA-CAfile "$ca_file")
    "${verify[@]}" >"$stage/verify.log" 2>&1 || {
      cat "$stage/verify.log" >&2; rm -f "$dest/$program"; die "the signature does not verify"; }
    local signer
    signer=$(openssl pkcs12 -in "$pkcs12" -passin "file:$password_file" -nokeys -clcerts 2>/dev/null \
             | openssl x509 -noout -subject -nameopt RFC2253 2>/dev/null | sed 's/^subject=//')
    signature="Authenticode (SHA-256), signed by $signer${timestamp_url:+, time-stamped by $timestamp_url}; verified with osslsigncode verify"
  else
    cp "$stage/$program" "$dest/$program"
    [ "$platform" != windows ] || echo "package.sh: no certificate given: $dest/$program is UNSIGNED" >&2
  fi

  echo "== $platform: installing the shared client code (find_package(Velmora)) into $dest/sdk"
  cmake --install "$build" --prefix "$dest/sdk" >"$stage/install.log"

  local number
  number=$(cache_value "$build" VELMORA_BUILD_NUMBER)
  {
    echo "program: $program"
    echo "platform: $name"
    echo "build_number: $number"
    echo "version: $(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt").$(cache_value "$build" VELMORA_BUILD_NUMBER_VALUE)"
    echo "commit_id: $(stamp_value "$build" commit_id_text)"
    echo "build_time: $(stamp_value "$build" build_time_text)"
    echo "source_date_epoch: ${SOURCE_DATE_EPOCH:-not set}"
    local compiler
    compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake)
    echo "compiler: $("$compiler" --version | head -n1) ($(basename "$compiler"), gcc $("$compiler" -dumpfullversion))"
    echo "toolchain: $(toolchain_packages "$platform")"
    echo "signature: $signature"
    echo "debug_data: $debug (linked from $program by .gnu_debuglink), $logdata_debug (of $logdata)"
    [ "$platform" != windows ] ||
      echo "build_id: $("${tools}objdump" -p "$stage/$program" | sed -n 's/^(format RSDS signature \([0-9a-f]*\) .*/\1/p') (CodeView record of $program)"
    echo "sha256 $(sha256 "$dest/$program")  $program"
    cmp -s "$dest/$program" "$stage/$program" ||
      echo "sha256 $(sha256 "$stage/$program")  $program (before signing)"
    local file
    for file in "$debug" "$logdata" "$logdata_debug" LICENSE THIRD-PARTY-NOTICES.txt; do
      echo "sha256 $(sha256 "$dest/$file")  $file"
    done
  } >"$dest/BUILD-INFO.txt"
  partial=""
  echo "== $platform: $dest"
  sed 's/^/   /' "$dest/BUILD-INFO.txt"
}

for p in $platforms; do
  case "$p" in
    windows) package_platform windows windows-release NativeUpdater.exe i686-w64-mingw32- "windows-i686" \
               "utfcpp;date;mingw-w64;gcc-runtime" ;;
    linux) package_platform linux linux-release native-updater "" "linux-$(uname -m)" "utfcpp;date;gcc-runtime" ;;
  esac
done
