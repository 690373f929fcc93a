#!/usr/bin/env bash
# A deliverable imports only Windows system DLLs: the C++ runtime, winpthread
# and zlib are linked in.
set -euo pipefail
objdump=$1 dll=$2
allowed='^(KERNEL32|msvcrt|WS2_32|MSWSOCK|ADVAPI32|USER32|GDI32|VERSION)\.dll$'
imports=$("$objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$imports" ] || { echo "no imports read from $dll"; exit 1; }
bad=$(grep -v -i -E "$allowed" <<<"$imports" || true)
if [ -n "$bad" ]; then
  echo "$dll imports non-system DLLs:"; echo "$bad"; exit 1
fi
echo "$(basename "$dll") imports: $(tr '\n' ' ' <<<"$imports")"
