#!/usr/bin/env bash
# Includes between the library folders point down only (Logger -> HSMS ->
# Socket -> Utility), and no include anywhere climbs out of its folder with
# "..": such a path would reach a header past the include view that the build
# gives each library.
#   check-include-layering.sh SOURCE_ROOT
set -uo pipefail
root=$1
layers=(Utility Socket HSMS Logger)
status=0

# Every #include line of the given files, as "file:line:text".
includes() { grep -rnH -E '^[[:space:]]*#[[:space:]]*include' "$@" --include='*.h' --include='*.cpp' --include='*.rc' || true; }

dirs=()
for d in Source tests examples tools; do [ -d "$root/$d" ] && dirs+=("$root/$d"); done
[ ${#dirs[@]} -gt 0 ] || { echo "no source folders under $root"; exit 1; }
all=$(includes "${dirs[@]}")
[ -n "$all" ] || { echo "no includes found under $root"; exit 1; }

relative=$(grep -E '#[[:space:]]*include[[:space:]]*["<][^">]*\.\.[/\\]' <<<"$all" || true)
if [ -n "$relative" ]; then
  echo "includes that climb out of their folder:"; echo "$relative"; status=1
fi

for i in "${!layers[@]}"; do
  above=("${layers[@]:$((i + 1))}")
  [ ${#above[@]} -gt 0 ] || continue
  pattern=$(IFS='|'; echo "${above[*]}")
  folder="$root/Source/${layers[$i]}"
  [ -d "$folder" ] || { echo "missing folder $folder"; status=1; continue; }
  up=$(includes "$folder" | grep -E "#[[:space:]]*include[[:space:]]*[\"<]($pattern)/" || true)
  if [ -n "$up" ]; then
    echo "${layers[$i]} includes a header of a library above it:"; echo "$up"; status=1
  fi
done

[ $status -ne 0 ] || echo "$(wc -l <<<"$all") includes checked: none climbs out of its folder or points up"
exit $status
