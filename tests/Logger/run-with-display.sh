#!/usr/bin/env bash
# Runs a command with Windows programs that need a real display: an X server
# of its own (Xvfb, 1280x1024 at 24 bits), and a Wine prefix and session of
# their own whose display driver is x11 (the test prefix has none, and the
# driver of a session cannot change while it runs). The session is ended
# after the command, whatever it did.
#   run-with-display.sh WINE_SH PREFIX COMMAND [ARGS...]
# COMMAND runs with WINEPREFIX set to PREFIX; it starts Windows programs
# through WINE_SH run.
set -euo pipefail
wine_sh=$1 prefix=$2
shift 2
export WINEPREFIX=$prefix
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEDEBUG="${WINEDEBUG:-fixme-all}"
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64

"$wine_sh" prefix
# The driver is set once, under a lock, and written to the prefix when the
# server that set it ends.
exec 9>"$prefix.display.lock"
flock 9
if [ ! -f "$prefix/.ostrel-display" ]; then
  "$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d x11,null /f </dev/null >/dev/null 2>&1 9>&-
  "$WINESERVER" -w </dev/null >/dev/null 2>&1 9>&- || true
  touch "$prefix/.ostrel-display"
fi

# One run at a time per prefix: the lock is held until the session is over.
status=0
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  "$0" -k </dev/null >/dev/null 2>&1 || true
  "$0" -p </dev/null >/dev/null 2>&1
  status=0
  "$@" || status=$?
  "$0" -k </dev/null >/dev/null 2>&1 || true
  exit $status' "$WINESERVER" "$@" 9>&- || status=$?
exit $status
