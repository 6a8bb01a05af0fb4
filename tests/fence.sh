#!/usr/bin/env bash
# The build's fence, tried: each floor's include path (FLOORS/<floor>, links
# to the floors it may use) compiles an include of a floor it may use and
# fails on one it may not.
#   tests/fence.sh CXX FLOORS
set -euo pipefail
cxx=$1 floors=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" # so that a quoted include finds nothing beside the snippet

compiles() { echo "#include \"$2\"" | "$cxx" -std=c++20 -fsyntax-only -I "$floors/$1" -x c++ - 2>/dev/null; }

bad=0
while read -r floor header; do
  if compiles "$floor" "$header"; then echo "$floor/ compiles an include of $header, which it may not use"; bad=1; fi
done <<'LIST'
system chip/Registers.h
platform bus/I2cBus.h
chip platform/Time.h
chip bus/I2cBus.h
chip timekeeping/Drift.h
timekeeping platform/Time.h
timekeeping driver/Clock.h
timekeeping programs/Program.h
programs platform/Error.h
programs bus/I2cBus.h
programs driver/Clock.h
LIST
while read -r floor header; do
  compiles "$floor" "$header" || { echo "$floor/ fails to compile an include of $header, which it may use"; bad=1; }
done <<'LIST'
chip system/I2cDev.h
timekeeping chip/Registers.h
programs chip/Tick.h
programs timekeeping/History.h
driver bus/I2cBus.h
driver timekeeping/History.h
LIST
[ "$bad" -eq 0 ] && echo "fence: every floor compiles what it may include and nothing else"
exit "$bad"
