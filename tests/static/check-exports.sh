#!/usr/bin/env bash
# Two deliverables export exactly the same names.
set -euo pipefail
objdump=$1 first=$2 second=$3
exports() {
  # The export name table: lines "[ordinal] name" after "[Ordinal/Name Pointer] Table".
  "$objdump" -p "$1" | awk '/\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && /^[[:space:]]*\[/ {print $NF; next} on {on=0}' | sort
}
a=$(exports "$first"); b=$(exports "$second")
[ -n "$a" ] || { echo "no exports read from $first"; exit 1; }
if [ "$a" != "$b" ]; then
  echo "exports differ between $(basename "$first") and $(basename "$second"):"
  diff <(echo "$a") <(echo "$b") || true
  exit 1
fi
echo "$(wc -l <<<"$a") exports alike in $(basename "$first") and $(basename "$second")"
