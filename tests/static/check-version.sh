#!/usr/bin/env bash
# A deliverable carries a VERSIONINFO resource with the library's version 1.0.0.0.
set -euo pipefail
dll=$2
# VS_FIXEDFILEINFO: signature 0xFEEF04BD, structure version 0x00010000, then the
# file version words MS 0x00010000 and LS 0, little-endian.
if ! LC_ALL=C grep -q -a -P '\xbd\x04\xef\xfe\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00' "$dll"; then
  echo "$(basename "$dll") has no VS_FIXEDFILEINFO with file version 1.0.0.0"; exit 1
fi
echo "$(basename "$dll") carries file version 1.0.0.0"
