#!/usr/bin/env bash
# The long rows of the updater's fault matrix, as real runs of the built Linux program
# (build/linux/NativeUpdater/native-updater; build it first). The short rows are tests
# (NativeUpdater/tests/program_test*.cpp). For each row it prints the exit code, the log lines
# from the first check on, what is on disk afterwards, the restarted launcher's arguments and
# the longest time the launcher's path held no file, sampled every millisecond.
# With "windows" rows it runs the Windows program under Wine (build the windows preset first),
# in the build tree's prefix, with a second drive S: mapped to a folder on /dev/shm.
#   scripts/updater-fault-matrix.sh [ROW...]
#   Linux rows:   missing held-by-rollback copy-300mb copy-300mb-signal install-fails
#                 install-fails-moved killed-in-retries bind-mount-300mb (the default)
#   Windows rows: win-missing win-held-40s win-copy-300mb win-install-fails
# Rows that make renames fail or stop a run at a chosen call use strace(1)'s fault injection;
# bind-mount-300mb needs root (mount --bind).
set -uo pipefail
cd "$(dirname "$0")/.."
updater=$PWD/build/linux/NativeUpdater/native-updater
[ -x "$updater" ] || { echo "build the linux preset first" >&2; exit 2; }
rows=("${@:-missing held-by-rollback copy-300mb copy-300mb-signal install-fails install-fails-moved killed-in-retries bind-mount-300mb}")

scratch=$(mktemp -d)
trap 'chattr -i "$scratch"/download/* 2>/dev/null; umount -l "$scratch/game2" 2>/dev/null; rm -rf "$scratch" /dev/shm/velmora-matrix-*' EXIT
export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run PATH=/usr/bin:/bin LANG=C.UTF-8
launcher='#!/bin/sh
printf "%s " "$@" > "$0.args"'

watch_path() {  # FILE STOPFILE: prints the longest missing stretch in ms
  python3 - "$1" "$2" <<'PY'
import os, stat, sys, time
path, stop = sys.argv[1], sys.argv[2]
longest = 0.0; since = None
while not os.path.exists(stop):
    now = time.monotonic()
    try:
        present = stat.S_ISREG(os.lstat(path).st_mode)  # a folder in its place is no launcher
    except FileNotFoundError:
        present = False
    if present:
        if since is not None: longest = max(longest, now - since); since = None
    elif since is None:
        since = now
    time.sleep(0.001)
if since is not None: longest = max(longest, time.monotonic() - since)
print(f"{longest*1000:.1f}")
PY
}

setup() {
  rm -rf "$scratch"/{home,run,game,download}; mkdir -p "$scratch"/{home,run,game,download}
  current=$scratch/game/launcher; fresh=$scratch/download/launcher-new
  printf '%s\n# old\n' "$launcher" > "$current"; printf '%s\n# new\n' "$launcher" > "$fresh"; chmod +x "$current" "$fresh"
}

report() {  # NAME EXIT WATCHED
  echo "== $1"
  echo "exit code: $2"
  echo "longest empty: $3 ms"
  echo "log:"; sed -n '/Checking new version/,$p' "$HOME/.brickwold/updateLog.txt" | cut -d']' -f2- | sed 's/^ /  /' \
    | awk '/going for attempt/ {n++; if (n>2) {skipped++; next}} {if (skipped) {print "  ... (" skipped " more retry lines)"; skipped=0}; n=(/going for attempt/)?n:0; print}'
  echo "disk:"; (cd "$scratch" && for f in game/* download/* /dev/shm/velmora-matrix-*; do [ -e "$f" ] || continue;
      if [ -d "$f" ]; then echo "  $f/ (folder)"; else echo "  $f: $(tail -c 6 "$f" | tr -d '\n' | tr -c '[:print:]' '.')  $(stat -c %s "$f") bytes"; fi; done)
  sleep 0.3
  if [ -e "$current.args" ]; then echo "restarted with: $(cat "$current.args")"; else echo "restarted: no"; fi
  echo
}

run_row() {  # NAME then the updater's arguments; ACTION (a function) runs beside the updater;
            # PREFIX (an array, e.g. strace with injections) goes before the program
  local name=$1; shift
  local stop=$scratch/stop; rm -f "$stop"
  watch_path "$current" "$stop" > "$scratch/watched" &
  local watcher=$!
  "${prefix[@]}" "$updater" "${target:-$current}" "$@" 2>/dev/null &
  local pid=$!
  action "$pid"
  wait "$pid"; local code=$?
  touch "$stop"; wait "$watcher"
  report "$name" "$code" "$(cat "$scratch/watched")"
}

wait_log() { for _ in $(seq 600); do grep -q -- "$1" "$HOME/.brickwold/updateLog.txt" 2>/dev/null && return 0; sleep 0.05; done; return 1; }

prefix=()
traced() { prefix=(strace -qq -o /dev/null); for i in "$@"; do prefix+=(-e "inject=$i"); done; }

# ---- Windows, under Wine ----
windows_row() {
  local wbuild=$PWD/build/windows/NativeUpdater prefix=$PWD/build/windows/wineprefix
  [ -f "$wbuild/NativeUpdater.exe" ] || { echo "== $1: build the windows preset first"; return; }
  cmake/wine-run.sh --prefix "$prefix" --init
  local c=$prefix/drive_c/velmora-matrix
  rm -rf "$c"; mkdir -p "$c/game" "$c/download"
  local user; user=$(id -un)
  local log=$prefix/drive_c/users/$user/AppData/Roaming/.brickwold/updateLog.txt
  rm -f "$log"
  cp "$wbuild/updater_test_launcher.exe" "$c/game/launcher.exe"
  cp "$wbuild/updater_test_launcher.exe" "$c/download/new.exe"
  local new='C:\velmora-matrix\download\new.exe' name=$1
  current=$c/game/launcher.exe
  case $1 in
    win-missing) rm "$c/download/new.exe"; name="new file missing (never appears)" ;;
    win-held-40s)
      cp "$wbuild/updater_test_launcher.exe" "$c/holder.exe"
      cmake/wine-run.sh --prefix "$prefix" 'C:\velmora-matrix\holder.exe' --hold-file "$new" 40000 &
      for _ in $(seq 400); do [ -e "$c/holder.exe.holding" ] && break; sleep 0.05; done
      name="new file held without delete sharing for 40 s" ;;
    win-install-fails)
      # The launcher held open sharing everything for 40 s: it is linked as the backup, but its
      # name cannot be replaced, so all 30 install attempts fail and the run rolls back.
      cp "$wbuild/updater_test_launcher.exe" "$c/holder.exe"
      cmake/wine-run.sh --prefix "$prefix" 'C:\velmora-matrix\holder.exe' --hold-file-shared 'C:\velmora-matrix\game\launcher.exe' 40000 &
      for _ in $(seq 400); do [ -e "$c/holder.exe.holding" ] && break; sleep 0.05; done
      name="launcher held open (sharing everything) for 40 s: every install attempt fails" ;;
    win-copy-300mb)
      mkdir -p /dev/shm/velmora-matrix-drive; ln -sfn /dev/shm/velmora-matrix-drive "$prefix/dosdevices/s:"
      { cat "$wbuild/updater_test_launcher.exe"; head -c 300M /dev/zero; } > /dev/shm/velmora-matrix-drive/new.exe
      new='S:\new.exe'; name="300 MB new file on another drive (S: on /dev/shm)" ;;
  esac
  local stop=$scratch/stop; rm -f "$stop"
  watch_path "$current" "$stop" > "$scratch/watched" &
  local watcher=$!
  cmake/wine-run.sh --prefix "$prefix" "$wbuild/NativeUpdater.exe" 'C:\velmora-matrix\game\launcher.exe' "$new" -x
  local code=$?
  touch "$stop"; wait "$watcher"
  wait 2>/dev/null
  echo "== $name (Windows, Wine)"
  echo "exit code: $code"
  echo "longest empty: $(cat "$scratch/watched") ms"
  echo "log:"; tr -d '\r' < "$log" | sed -n '/Checking new version/,$p' | cut -d']' -f2- | sed 's/^ /  /' \
    | awk '/going for attempt/ {n++; if (n>2) {skipped++; next}} {if (skipped) {print "  ... (" skipped " more retry lines)"; skipped=0}; n=(/going for attempt/)?n:0; print}'
  echo "disk:"; (cd "$c" && for f in game/* download/* /dev/shm/velmora-matrix-drive/*; do [ -e "$f" ] || continue; echo "  $f: $(stat -c %s "$f") bytes"; done)
  sleep 1
  if [ -e "$current.args" ]; then
    echo "restarted with: $(iconv -f UTF-16LE -t UTF-8 "$current.args" | tr '\0\n' ' ' | sed 's/^[0-9]* //')"
  else echo "restarted: no"; fi
  echo
  rm -rf "$c" /dev/shm/velmora-matrix-drive "$prefix/dosdevices/s:"
}

for row in ${rows[*]}; do
  setup
  case $row in
    win-*) windows_row "$row"; continue ;;
    missing)
      rm "$fresh"; action() { :; }
      run_row "new file missing (never appears)" "$fresh" -x ;;
    held-by-rollback)
      # The install cannot move an immutable new file; during its retries a folder takes the
      # launcher's place, so the rollback retries too, until the folder goes and SIGTERM comes.
      chattr +i "$fresh" || { echo "== $row: skipped, needs chattr +i"; continue; }
      action() {
        wait_log "Installing new version" && mkdir -p "$current/inside"
        wait_log "Restoring the old version" && sleep 2.5
        rm -rf "$current/inside"; rmdir "$current"; kill -TERM "$1"; }
      run_row "SIGTERM during the rollback" "$fresh" -x
      chattr -i "$fresh" ;;
    copy-300mb)
      big=/dev/shm/velmora-matrix-new; { printf '%s\n# new\n' "$launcher"; head -c 300M /dev/zero; } > "$big"; chmod +x "$big"
      action() { :; }
      run_row "300 MB new file on another file system (/dev/shm)" "$big" -x ;;
    install-fails)
      # Every install rename fails (an immutable new file passes the check): 30 attempts, 29 s.
      chattr +i "$fresh" || { echo "== $row: skipped, needs chattr +i"; continue; }
      action() { :; }
      run_row "every install attempt fails (backup: a second name)" "$fresh" -x
      chattr -i "$fresh" ;;
    install-fails-moved)
      # As above where the volume has no hard links (refused as FAT refuses them): the launcher
      # is moved aside and put back in every attempt. Renames: aside, install (fails), back.
      command -v strace >/dev/null || { echo "== $row: skipped, needs strace"; continue; }
      traced link:error=EPERM rename:error=EPERM:when=2+3; action() { :; }
      run_row "every install attempt fails (backup: the launcher moved aside)" "$fresh" -x
      prefix=() ;;
    killed-in-retries)
      # SIGKILL during the install retries (moved aside), then a second run.
      command -v strace >/dev/null || { echo "== $row: skipped, needs strace"; continue; }
      traced link:error=EPERM rename:error=EPERM:when=2+3
      action() { wait_log "going for attempt 4" && kill -KILL "$(cat /proc/"$1"/task/"$1"/children)"; }
      run_row "SIGKILL during the install retries (moved aside)" "$fresh" -x
      prefix=(); action() { :; }
      run_row "the run after it" "$fresh" -x ;;
    bind-mount-300mb)
      # The launcher reached through a bind mount: same device, yet rename(2) says EXDEV.
      mkdir -p "$scratch/game2" && mount --bind "$scratch/game" "$scratch/game2" \
        || { echo "== $row: skipped, needs mount --bind (root)"; continue; }
      { printf '%s\n# new\n' "$launcher"; head -c 300M /dev/zero; } > "$fresh"; chmod +x "$fresh"
      target=$scratch/game2/launcher; action() { :; }
      run_row "300 MB new file, the launcher through a bind mount (rename says EXDEV)" "$fresh" -x
      target=; umount -l "$scratch/game2" ;;
    copy-300mb-signal)
      big=/dev/shm/velmora-matrix-new; { printf '%s\n# new\n' "$launcher"; head -c 300M /dev/zero; } > "$big"; chmod +x "$big"
      action() { for _ in $(seq 2000); do [ -e "$current.partial" ] && break; sleep 0.001; done; kill -TERM "$1"; }
      run_row "SIGTERM during a 300 MB copy from /dev/shm" "$big" -x ;;
  esac
done
