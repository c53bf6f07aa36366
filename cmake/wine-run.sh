#!/usr/bin/env bash
# Runs a Windows program under Wine in the build tree's own prefix, without a display.
#   wine-run.sh --prefix DIR --init        create the prefix (once per build tree)
#   wine-run.sh --prefix DIR --init --null-display
#                                          the same, with Wine's null display driver: windows
#                                          can be made (none is shown), so a message box waits
#                                          for an answer that never comes; only for tests that
#                                          need windows and show no message box
#   wine-run.sh --prefix DIR program.exe [args...]
# The exit status is the program's. WINEDEBUG=-all keeps Wine's own chatter out of test output.
set -u
prefix=""
if [ "${1:-}" = "--prefix" ]; then prefix=$2; shift 2; fi
[ -n "$prefix" ] || { echo "wine-run.sh: --prefix DIR is required" >&2; exit 2; }
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win32
# No Mono/Gecko installers and no crash dialog in a headless run.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
wine=$(command -v wine || true)
[ -n "$wine" ] || { echo "wine-run.sh: wine is not installed (run scripts/setup.sh)" >&2; exit 2; }

if [ "${1:-}" = "--init" ]; then
  if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$prefix"
    "$wine" wineboot --init >/dev/null 2>&1 || true
  fi
  if [ "${2:-}" = "--null-display" ]; then
    "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
  fi
  "${wine}server" -w 2>/dev/null || true
  [ -f "$prefix/system.reg" ] || { echo "wine-run.sh: could not create the Wine prefix $prefix" >&2; exit 1; }
  exit 0
fi
exec "$wine" "$@"
