#!/usr/bin/env bash
# A real update on Linux, end to end, in a scratch folder:
#   1. sets this machine up (scripts/setup.sh) and builds the Linux updater (native-updater);
#   2. compiles a small launcher, version 1 and version 2;
#   3. runs version 1, which, like the real launcher, holds the launcher lock while it runs,
#      starts the updater with its own path, the downloaded version 2 and its arguments, and
#      exits a moment later;
#   4. the updater waits for the lock, replaces the launcher and starts version 2 with the
#      arguments; the script shows the log and the arguments the restarted launcher received.
# Then it prints how to run the Windows program under Wine.
#   scripts/demo.sh            (KEEP=1 keeps the scratch folder; VELMORA_DEMO_BUILD_DIR=dir builds
#                               somewhere else than build/linux)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

./scripts/setup.sh
echo "== building the Linux updater (preset linux, target native-updater)"
build="${VELMORA_DEMO_BUILD_DIR:-$root/build/linux}"
cmake --preset linux -B "$build" >/dev/null
cmake --build "$build" --target native-updater
updater="$build/NativeUpdater/native-updater"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmora-demo.XXXXXX")
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/Game" "$scratch/Downloads" "$scratch/home" "$scratch/run"
# The updater's log folder is $HOME/.brickwold and the launcher lock lives in $XDG_RUNTIME_DIR:
# both are pointed into the scratch folder so the demo leaves nothing behind.
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"

cat > "$scratch/launcher.c" <<'EOF'
/* A stand-in launcher. Version 1 holds the launcher lock, starts the updater as the real
 * launcher does and exits after a second; version 2 writes down the arguments it got. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>
extern char **environ;
int main(int argc, char **argv) {
#if VERSION == 1
    char lock[4096];
    snprintf(lock, sizeof lock, "%s/VelmoraLauncher.lock", getenv("XDG_RUNTIME_DIR"));
    /* O_CLOEXEC: a lock handed down to the updater would keep the launcher "running". */
    int fd = open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    flock(fd, LOCK_EX);
    printf("launcher v1: running, holding %s\n", lock);
    char *updater_argv[] = {getenv("UPDATER"), argv[0], getenv("NEW_VERSION"),
                            "--profile", "Main Profile", "--lang=en", NULL};
    pid_t pid;
    posix_spawn(&pid, updater_argv[0], NULL, NULL, updater_argv, environ);
    printf("launcher v1: started the updater (pid %d), closing in a second\n", (int)pid);
    fflush(stdout);
    sleep(1);
    printf("launcher v1: exiting\n");
    return 0;
#else
    char out[4096];
    snprintf(out, sizeof out, "%s.arguments.txt", argv[0]);
    FILE *f = fopen(out, "w");
    for (int i = 0; i < argc; ++i) fprintf(f, "argv[%d] = [%s]\n", i, argv[i]);
    fclose(f);
    return 0;
#endif
}
EOF
cc -DVERSION=1 -o "$scratch/Game/launcher" "$scratch/launcher.c"
cc -DVERSION=2 -o "$scratch/Downloads/launcher-v2" "$scratch/launcher.c"

echo
echo "== scratch folder: $scratch"
echo "== running launcher v1 (it starts the updater and exits)"
UPDATER="$updater" NEW_VERSION="$scratch/Downloads/launcher-v2" "$scratch/Game/launcher"

# The updater runs on in the background; wait (at most a minute) for the restarted launcher.
for _ in $(seq 600); do
  [ -f "$scratch/Game/launcher.arguments.txt" ] && break
  sleep 0.1
done

echo
echo "== $HOME/.brickwold/updateLog.txt"
cat "$HOME/.brickwold/updateLog.txt" | tr -d '\r'
echo
echo "== files in $scratch/Game"
ls -l "$scratch/Game"
echo
echo "== the restarted launcher (v2) received"
cat "$scratch/Game/launcher.arguments.txt" 2>/dev/null || echo "(the launcher was not restarted)"

cat <<'EOF'

== the Windows program under Wine
Build the 32-bit Windows updater (and the stand-in launcher of its tests) and create the Wine
prefix the tests use (WINEPREFIX must be an absolute path):
  cmake --preset windows && cmake --build --preset windows --target NativeUpdater updater_test_launcher
  P=$PWD/build/windows/wineprefix; U=$PWD/build/windows/NativeUpdater
  cmake/wine-run.sh --prefix "$P" --init
A simulated run (touches no file; under a headless Wine the message box returns at once):
  cmake/wine-run.sh --prefix "$P" "$U/NativeUpdater.exe" 'C:\Game\launcher.exe' 'C:\Downloads\launcher-new.exe' \
      --simulate_ROLLED_BACK -x; echo "exit $?"
A real run: C:\Game\launcher.exe is replaced by C:\Downloads\launcher-new.exe and started again;
the stand-in launcher writes the arguments it received (UTF-16) to launcher.exe.args beside itself:
  mkdir -p "$P/drive_c/Game" "$P/drive_c/Downloads"
  cp "$U/updater_test_launcher.exe" "$P/drive_c/Game/launcher.exe"
  cp "$U/updater_test_launcher.exe" "$P/drive_c/Downloads/launcher-new.exe"
  cmake/wine-run.sh --prefix "$P" "$U/NativeUpdater.exe" 'C:\Game\launcher.exe' 'C:\Downloads\launcher-new.exe' \
      -x "a b"; echo "exit $?"
  sleep 1; iconv -f UTF-16LE -t UTF-8 "$P/drive_c/Game/launcher.exe.args" | tr '\0' '\n'
The log is in the prefix's roaming application-data folder:
  tr -d '\r' < "$P/drive_c/users/$(id -un)/AppData/Roaming/.brickwold/updateLog.txt"
EOF
