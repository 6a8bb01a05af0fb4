#!/usr/bin/env bash
# Whole-process cost of one rtcsync read and one set-time against the
# simulated chip, side by side with i2c-tools' i2ctransfer on the same chip:
# instructions (callgrind), system calls (strace), wall time, bytes on the bus
# and the bus time they take at 100 kHz, and how many controllers each run
# opens with 1 and with 64 controllers present. Every program runs under
# i2csim-run, which simulates the chip from outside the process, so the
# figures are the program's own; rtcsync is measured as built in BUILD_DIR
# (dynamic C library) and fully static (built here in BUILD_DIR/bench-static).
#   bench/run.sh [BUILD_DIR]      needs valgrind, strace and i2c-tools
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
for tool in valgrind strace i2ctransfer; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (apt-get install valgrind strace i2c-tools)" >&2; exit 1; }
done
runner=$build/tests/i2csim-run
static=$build/bench-static
cmake -S "$root" -B "$static" -DRTCSYNC_STATIC=ON -DRTCSYNC_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$static" -j"$(nproc)" >/dev/null
sim=$(mktemp -d)
trap 'rm -rf "$sim"' EXIT
mkdir -p "$sim/dev"
export I2CSIM_DIR=$sim I2CSIM_TIME=946717503.999 TZ=UTC
runs=${BENCH_RUNS:-300}
frame="0x00 0x03 0x05 0x09 0x06 0x01 0x01 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00"

controllers() {
  rm -f "$sim"/dev/*
  for ((n = 0; n < $1; n++)); do : >"$sim/dev/i2c-$n"; done
  printf '\060\005\011\006\001\001\000' >"$sim/regs"
}

instructions() {
  I2CSIM_LOG=off "$runner" valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

syscalls() {
  I2CSIM_LOG=off "$runner" strace -o "$sim/strace" "$@" >/dev/null 2>&1 || true
  grep -cv '^[0-9]* *+++\|^[0-9]* *---' "$sim/strace"
}

microseconds() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do I2CSIM_LOG=off "$runner" "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

# From the simulator's log: transactions, controllers opened, data bytes, bus microseconds at 100 kHz
# (each message: its address byte and data bytes at 9 clocks each, a start; one stop per transaction).
bus() {
  : >"$sim/log"
  "$runner" "$@" >/dev/null 2>&1 || true
  awk '
    /^open \/dev\/i2c-/ { opens++ }
    /^rdwr / || /^smbus-/ { transactions++
      for (i = 3; i <= NF; i++) if ($i ~ /^[rw]@/) {
        split($i, part, ":"); n = (part[1] ~ /^r/) ? part[2] + 0 : 1
        while (i < NF && $(i + 1) ~ /^[0-9a-f][0-9a-f]$/) { n++; i++ }
        bytes += n; clocks += 9 * (n + 1) + 1
      }
      clocks += 1 }
    END { printf "%d %d %d %d\n", transactions, opens, bytes, clocks * 10 }' "$sim/log"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b ? a / b : 0 }'; }

row() { # name count command...
  local name=$1 count=$2
  shift 2
  controllers "$count"
  local ins sys us
  ins=$(instructions "$@")
  sys=$(syscalls "$@")
  us=$(microseconds "$@")
  read -r tx opens bytes busus < <(bus "$@")
  printf '%-34s %6s %11s %9s %9s %6s %6s %6s %8s\n' "$name" "$count" "$ins" "$sys" "$us" "$tx" "$opens" "$bytes" "$busus"
  echo "$ins $sys $us" >"$sim/last"
}

peer=$(command -v i2ctransfer)
printf '%-34s %6s %11s %9s %9s %6s %6s %6s %8s\n' run ctrls instr syscalls wall-us trans opens bytes bus-us
for count in 1 64; do
  row "i2ctransfer w1@0x68 0x00 r7" "$count" "$peer" -y 0 w1@0x68 0x00 r7; read -r pi ps pw <"$sim/last"
  # shellcheck disable=SC2086
  row "i2ctransfer w18@0x68 (same frame)" "$count" "$peer" -y 0 w18@0x68 $frame; read -r wi ws ww <"$sim/last"
  for variant in dynamic static; do
    binary=$build/rtcsync
    [ "$variant" = static ] && binary=$static/rtcsync
    row "rtcsync, $variant (read)" "$count" "$binary"; read -r ri rs rw <"$sim/last"
    row "rtcsync, $variant set-time" "$count" "$binary" set-time; read -r si ss sw <"$sim/last"
    printf '  %s, %d controllers, ratio to the peer: read instructions %s, system calls %s, wall %s; set-time %s, %s, %s\n' \
      "$variant" "$count" "$(ratio "$ri" "$pi")" "$(ratio "$rs" "$ps")" "$(ratio "$rw" "$pw")" \
      "$(ratio "$si" "$wi")" "$(ratio "$ss" "$ws")" "$(ratio "$sw" "$ww")"
  done
done
