#!/usr/bin/env bash
# A library sees the headers of its own folder and of the folders below it, and
# no others. Each probe is a build target that compiles one include with the
# library's include view and flags; a probe that must not see its header has to
# fail on exactly that header, so a probe broken in some other way cannot pass.
#   check-include-view.sh CMAKE BUILD_DIR TARGET HEADER sees|blind [TARGET HEADER sees|blind]...
set -uo pipefail
cmake=$1 build=$2
shift 2
status=0
while [ $# -ge 3 ]; do
  target=$1 header=$2 expect=$3
  shift 3
  output=$("$cmake" --build "$build" --target "$target" 2>&1)
  rc=$?
  case $expect in
    sees)
      if [ $rc -eq 0 ]; then
        echo "sees  $header ($target)"
      else
        echo "FAIL: $target should compile an include of $header:"; echo "$output"; status=1
      fi ;;
    blind)
      if [ $rc -ne 0 ] && grep -q -F "$header: No such file or directory" <<<"$output"; then
        echo "blind $header ($target)"
      else
        echo "FAIL: $target should fail to find $header (exit $rc):"; echo "$output"; status=1
      fi ;;
    *) echo "unknown expectation $expect"; exit 2 ;;
  esac
done
[ $# -eq 0 ] || { echo "incomplete probe arguments: $*"; exit 2; }
exit $status
