#!/usr/bin/env bash
# Fails if a file of the tool includes a header of a floor above its own, or
# if code written against the vocabulary reaches the Linux layer.
# The floors, top to bottom: programs (the restore, the drift program, the
# sync condition), driver (the tool), rtc, bus, platform (the vocabulary the
# tool is written against), system (Linux). A floor may include its own
# headers and those of any floor below it. rtc/, the programs, the tool's
# entry function and the bus operations' headers reach nothing of system/,
# through any chain of includes; only the bus operations' and the
# platform's own code, and the tool's start-up (driver/Main.cpp), do.
#   tests/layers.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
floors=(programs driver rtc bus platform system)
bad=0
for ((i = 0; i < ${#floors[@]}; i++)); do
  above=("${floors[@]:0:i}")
  [ ${#above[@]} -eq 0 ] && continue
  pattern="^#include \"($(IFS='|'; echo "${above[*]}"))/"
  if hits=$(grep -nE "$pattern" "${floors[i]}"/*.{h,cpp} 2>/dev/null); then
    echo "${floors[i]}/ includes a floor above it:"
    echo "$hits"
    bad=1
  fi
done

# reached FILE: every project header FILE includes, directly or through others.
declare -A seen
reached() {
  local header
  for header in $(sed -n 's/^#include "\([a-z]*\/[A-Za-z0-9_]*\.h\)"$/\1/p' "$1"); do
    [ -n "${seen[$header]:-}" ] && continue
    seen[$header]=1
    echo "$header"
    [ -f "$header" ] && reached "$header"
  done
}
for file in programs/*.{h,cpp} rtc/*.{h,cpp} driver/Driver.{h,cpp} bus/*.h; do
  [ -f "$file" ] || continue
  seen=()
  if linux=$(reached "$file" | grep '^system/'); then
    echo "$file is written against the vocabulary, but reaches the Linux layer: $(echo $linux)"
    bad=1
  fi
done
[ "$bad" -eq 0 ] && echo "layers: no include runs upward (${floors[*]}), and rtc/, the programs and the entry function reach nothing of system/"
exit "$bad"
