#!/bin/sh
# Runs the built rtcsync against a simulated I2C controller and clock chip,
# for machines without I2C hardware. The chip's registers persist in
# build/sim, so "set-time" followed by a plain run reads back what was set.
#   scripts/try-simulated.sh             read the simulated chip
#   scripts/try-simulated.sh set-time    write the system time into it
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
sim=$build/sim
for built in "$build/rtcsync" "$build/tests/libi2csim.so"; do
  [ -e "$built" ] && continue
  echo "try-simulated: $built is missing; build first (the simulator is part of the tests, which need GoogleTest: apt-get install libgtest-dev), e.g. cmake -S . -B build && cmake --build build -j" >&2
  exit 1
done
mkdir -p "$sim/dev"
: >"$sim/dev/i2c-0"
# A fresh chip holds 2000-01-01 09:05:30 UTC.
[ -f "$sim/regs" ] || printf '\060\005\011\006\001\001\000' >"$sim/regs"
LD_PRELOAD="$build/tests/libi2csim.so" I2CSIM_DIR="$sim" "$build/rtcsync" "$@"
