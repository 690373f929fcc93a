#!/usr/bin/env bash
# Wine for the build and the tests: one fixed prefix (WINEPREFIX), created once
# under a lock, and a session started before the tests so that Wine's
# background services do not hold the first test's output pipes open.
#   wine.sh prefix        create the prefix if it does not exist yet
#   wine.sh start         prefix, then a persistent wineserver and services
#   wine.sh stop          end the session
#   wine.sh run PROG ...  run a Windows program (64-bit or 32-bit)
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the prefix}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEDEBUG="${WINEDEBUG:-fixme-all}"
# /usr/bin/wine may pick the 32-bit loader; the 64-bit one hands 32-bit
# programs on by itself.
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64

# The prefix's display driver. Without one, a window cannot be made and a
# message box fails at once; the null driver makes windows and message boxes
# without any X server and never looks for one, whatever DISPLAY says. It takes
# effect when a Wine session starts.
GRAPHICS_DRIVER=null

# What the prefix was made for: a prefix made before 32-bit Wine was installed
# cannot run 32-bit programs, and one made before the display driver was set
# shows no message box.
prefix_kind() {
  local arch="64-bit"
  if dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'install ok installed'; then
    arch="64-bit and 32-bit"
  fi
  echo "$arch, graphics driver $GRAPHICS_DRIVER, no crash dialog"
}

ensure_prefix() {
  [ -f "$WINEPREFIX/.ostrel-ready" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.ostrel-ready" ]; then
    # A prefix whose first start failed stays broken: always start clean.
    rm -rf "$WINEPREFIX"
    # fd 9 (the lock) must not leak into the wineserver, which outlives us.
    if ! "$WINE" wineboot -i </dev/null >/dev/null 2>&1 9>&-; then
      echo "wine.sh: creating the Wine prefix $WINEPREFIX failed" >&2
      exit 1
    fi
    if ! "$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d "$GRAPHICS_DRIVER" /f \
         </dev/null >/dev/null 2>&1 9>&-; then
      echo "wine.sh: setting the display driver in $WINEPREFIX failed" >&2
      exit 1
    fi
    # A program that crashes ends with its backtrace on standard error
    # instead of waiting in a crash dialog that nobody answers.
    if ! "$WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
         </dev/null >/dev/null 2>&1 9>&-; then
      echo "wine.sh: turning the crash dialog off in $WINEPREFIX failed" >&2
      exit 1
    fi
    # The server writes the registry to the prefix when it ends.
    "$WINESERVER" -w </dev/null >/dev/null 2>&1 9>&- || true
    prefix_kind >"$WINEPREFIX/.ostrel-ready"
  fi
  exec 9>&-
}

# Windows need the desktop process (explorer), which the first program that
# makes a window starts, handing it that program's standard error; it ends a
# second after the last other program has gone. Started by a test, it would
# hold the test's output pipe open, and CTest would wait for it. So the session
# starts it here with no output, and keeps it with one program that lives as
# long as the session and has a window of its own (notepad, shown nowhere by
# the null driver). A program that finds no desktop says so on its standard
# error; rundll32 making its window is the probe.
start_desktop() {
  local probe attempt
  "$WINE" notepad.exe </dev/null >/dev/null 2>&1 9>&- &
  probe=$(mktemp)
  for attempt in $(seq 1 30); do
    WINEDEBUG=fixme-all "$WINE" rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>"$probe" 9>&- ||
      true
    if ! grep -q 'winediag' "$probe"; then
      rm -f "$probe"
      return 0
    fi
    sleep 1
  done
  rm -f "$probe"
  echo "wine.sh: the Wine desktop did not start" >&2
  return 1
}

# A prefix made with other settings is made again.
renew_outdated_prefix() {
  if [ -f "$WINEPREFIX/.ostrel-ready" ] && [ "$(cat "$WINEPREFIX/.ostrel-ready")" != "$(prefix_kind)" ]; then
    "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
    rm -f "$WINEPREFIX/.ostrel-ready"
  fi
}

case "${1:-}" in
  prefix)
    renew_outdated_prefix
    ensure_prefix
    ;;
  start)
    renew_outdated_prefix
    ensure_prefix
    # A server left from creating the prefix would exit with its last client;
    # replace it with one that stays until "stop".
    "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
    "$WINESERVER" -w </dev/null >/dev/null 2>&1 || true
    "$WINESERVER" -p </dev/null >/dev/null 2>&1
    "$WINE" wineboot </dev/null >/dev/null 2>&1
    start_desktop
    ;;
  stop) "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true ;;
  run)
    shift
    ensure_prefix
    # Without address-space randomisation: now and then the randomised layout
    # takes the address of Wine's shared user data first, and the loader gives
    # up before the program starts ("failed to map the shared user data").
    exec setarch "$(uname -m)" -R "$WINE" "$@"
    ;;
  *) echo "usage: wine.sh prefix|start|stop|run PROG [ARGS...]" >&2; exit 2 ;;
esac
