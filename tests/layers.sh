#!/usr/bin/env bash
# Fails if a file of the tool includes a header of a floor above its own.
# The floors, top to bottom: driver, rtc, bus, platform (the vocabulary the
# tool is written against), system (Linux). A floor may include its own
# headers and those of any floor below it. The tool's own code is written
# against the vocabulary, not Linux: rtc/, the entry function and the bus
# operations' header include nothing of system/; only the bus operations'
# code and the programs' start-up do.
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
if hits=$(grep -nE '^#include "system/' rtc/*.{h,cpp} driver/Driver.{h,cpp} bus/*.h 2>/dev/null); then
  echo "written against the vocabulary, but includes the Linux layer:"
  echo "$hits"
  bad=1
fi
[ "$bad" -eq 0 ] && echo "layers: no include runs upward (${floors[*]}), and rtc/ and the entry function stay off system/"
exit "$bad"
