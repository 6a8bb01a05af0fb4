#!/usr/bin/env bash
# How close to the system clock's second the chip is written, and how close
# to the chip's tick the restore sets the system clock, on the simulated chip
# that keeps time, with the host's real clock. The set lag is stamped where
# the frame meets the simulated bus (the second the chip starts when its
# seconds register is written) minus the second written, over N sets started
# at random phases, with standard output going to a file, a pipe and
# /dev/null, for the static rtcsync under i2csim-run (as every package ships
# it). The restore phase is the program's clock minus the chip's after a
# restore from a clock put years behind; it runs the dynamic build with the
# preloaded simulator, whose clock step sets a simulated clock, never the
# host's. Writes the figures into bench/RESULTS.md.
#   bench/accuracy.sh [BUILD_DIR]      BENCH_SETS=N sets the number of runs (20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
build=$(cd "${1:-$root/build}" && pwd)
runs=${BENCH_SETS:-20}
static=$(static_rtcsync "$build")
sim=$(mktemp -d)
trap 'rm -rf "$sim"' EXIT
mkdir -p "$sim/dev"
: >"$sim/dev/i2c-0"
echo ticks >"$sim/config"
# The runs' whole environment: the simulator, and no state directory, so that
# a simulated set never reaches the machine's own drift history.
simulated=(env -i "I2CSIM_DIR=$sim" I2CSIM_LOG=off "STATE_DIRECTORY=$sim/no-state" "RTCSYNC_TEXTFILE_DIR=$sim/no-state")

# The simulator's stamp of the chip's current second (ns), and the second its registers name.
began() { od -An -t d8 -j 257 -N 8 "$sim/regs" | tr -d ' '; }
named() {
  local r
  read -r -a r < <(od -An -t x1 -N 7 "$sim/regs")
  date -u -d "20${r[6]}-${r[5]}-${r[4]} ${r[2]}:${r[1]}:${r[0]}" +%s
}

# summary: median and maximum of the microsecond figures on standard input, in ms.
summary() { sort -n | awk '{ v[NR] = $1 } END { printf "median %.3f ms, maximum %.3f ms (%d runs)", v[int((NR + 1) / 2)] / 1000, v[NR] / 1000, NR }'; }

# lags OUTPUT: the set lag of each run, in microseconds.
lags() {
  for ((i = 0; i < runs; i++)); do
    sleep "0.$(printf '%03d' $((RANDOM % 1000)))"
    case $1 in
    file) "${simulated[@]}" "$build/tests/i2csim-run" "$static/rtcsync" set-time >"$sim/out" ;;
    pipe) "${simulated[@]}" "$build/tests/i2csim-run" "$static/rtcsync" set-time | cat >/dev/null ;;
    null) "${simulated[@]}" "$build/tests/i2csim-run" "$static/rtcsync" set-time >/dev/null ;;
    esac
    echo $((($(began) - $(named) * 1000000000) / 1000))
  done
}

phases() {
  for ((i = 0; i < runs; i++)); do
    printf '\000\000\022\002\050\002\100' >"$sim/regs" # 2040-02-28 12:00:00, not yet ticking
    echo "-$(date +%s%N)" >"$sim/clock"                # the program's clock at 1970
    sleep "0.$(printf '%03d' $((RANDOM % 1000)))"
    "${simulated[@]}" LD_PRELOAD="$build/tests/libi2csim.so" "$build/libexec/restore" 2>/dev/null
    local offset
    offset=$(cat "$sim/clock")
    local phase=$(((offset + $(began) - $(named) * 1000000000) / 1000))
    echo "${phase#-}"
  done
}

section=$(mktemp)
{
  echo "Measured by \`bench/accuracy.sh\` on $(nproc) cores of this machine's kind, $(date -u +%Y-%m-%d):"
  echo
  echo "| what | figure |"
  echo "|---|---|"
  for output in file pipe null; do
    echo "| set lag, standard output to $([ "$output" = null ] && echo /dev/null || echo "a $output") | $(lags "$output" | summary) |"
  done
  echo "| restore phase, \|system clock − chip\| after the tick | $(phases | summary) |"
} >"$section"
cat "$section"
write_section "$(results_file)" accuracy "$section"
