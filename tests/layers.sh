#!/usr/bin/env bash
# Fails if a file of the tool includes a header of a floor above its own.
# The floors, top to bottom: driver, rtc, bus, platform (the vocabulary the
# tool is written against), system (Linux). A floor may include its own
# headers and those of any floor below it.
#   tests/layers.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
floors=(driver rtc bus platform system)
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
[ "$bad" -eq 0 ] && echo "layers: no include runs upward (${floors[*]})"
exit "$bad"
