#!/usr/bin/env bash
# The trim: a month of hourly timed sets on a model DS3231 (six native rates,
# the SN's step and the M's, a Pi's reading noise, a room that swings 2
# degrees a day), the trim chosen by rtcsync's own code: how soon the chip's
# own rate comes within 0.1 ppm and within a step, what it runs at after 7
# and 30 days, what 30 days offline then cost the chip alone, trimmed and
# not, and the restore's error through every change of trim. Writes the
# figures into bench/RESULTS.md.
#   bench/trim.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
build=$(cd "${1:-$root/build}" && pwd)
section=$(mktemp)
trap 'rm -f "$section"' EXIT
{
  echo "Measured by \`bench/trim.sh\` on $(nproc) cores of this machine's kind, $(date -u +%Y-%m-%d)."
  echo
  echo "A month of hourly timed sets on a model DS3231, each reading within 0.5 ms (a Pi's), the room swinging 2 degrees a"
  echo "day; \"native\" is the chip's rate with no aging offset, the rates after are the chip's own, with no software"
  echo "correction. A native rate beyond 127 steps stays at the offset's end:"
  echo
  "$build/tests/trim-month"
} >"$section"
cat "$section"
write_section "$(results_file)" trim "$section"
