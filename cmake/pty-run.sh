#!/usr/bin/env bash
# Runs a command under a pseudo-terminal and passes its exit status on. The C
# runtime's console printing (_cprintf, _cwprintf) writes nothing without a
# terminal, and only a process with a terminal gets a real Wine console whose
# screen buffer it can read back.
#   pty-run.sh [--out FILE] COMMAND [ARGS...]
# The terminal's bytes (escape sequences, CR CR LF line ends) go to standard
# output, and also to FILE when one is named.
set -euo pipefail
out=/dev/null
if [ "${1:-}" = "--out" ]; then out=$2; shift 2; fi
cmd=$(printf '%q ' "$@")
# script copies its standard input to the terminal; give it none, so that it
# never waits on a pipe that CTest or CI leaves open.
exec script -q -e -c "$cmd" "$out" </dev/null
