#!/usr/bin/env bash
# The benchmark on the ARM packages: boots the emulated Raspberry Pi 2 B
# (armhf) and 3 B (arm64) with Debian's kernels and the real i2c-bcm2835 and
# i2c-dev, and inside each measures the rtcsync its .deb ships beside
# Debian's i2ctransfer for that architecture, with Debian's valgrind
# (instructions) and strace (system calls), at 1 and 64 controllers. A static
# and a dynamic C hello world, cross-built here, show the floor. Needs root
# (it fetches Debian packages), like the board test. Fails if a run failed in
# the guest, or if rtcsync takes more than half the peer's instructions or
# more system calls than the peer.
#   bench/boards.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:-$root/build}" && cd "${1:-$root/build}" && pwd)

. "$root/bench/common.sh"
. "$root/tests/board/boards.sh"
prepare "$build/board-bench" bench

declare -A triple=([armhf]=arm-linux-gnueabihf [arm64]=aarch64-linux-gnu)
for arch in armhf arm64; do
  package "$arch"
  mkdir -p "$work/$arch/bench/bin"
  floors "${triple[$arch]}-gcc" "$work/$arch/bench/bin"
done
start raspi2b raspi2b bench
start raspi3b raspi3b bench
finish >"$work/summary" || { cat "$work/summary" >&2; exit 1; }

over=0

# table BOARD: its figures, and rtcsync's to the peer's.
table() {
  local -A ins sys
  local run count i s
  while read -r _ run count i s; do
    ins[$run.$count]=$i sys[$run.$count]=$s
    printf '    %-8s %-14s %6s %10s %9s\n' "$1" "$run" "$count" "$i" "$s"
  done < <(grep '^BENCH ' "$work/$1.log")
  for count in 1 64; do
    for run in read set; do
      local byIns bySys
      byIns=$(ratio "${ins[$run.$count]}" "${ins[peer-$run.$count]}")
      bySys=$(ratio "${sys[$run.$count]}" "${sys[peer-$run.$count]}")
      printf '      %s, %s at %s controllers to the peer: instructions %s, system calls %s\n' "$1" "$run" "$count" "$byIns" "$bySys"
      if awk -v i="$byIns" -v s="$bySys" 'BEGIN { exit !(i > 0.5 || s > 1.0) }'; then over=1; fi
    done
  done
}

printf '    %-8s %-14s %6s %10s %9s\n' board run ctrls instr syscalls
table raspi2b
table raspi3b
[ "$over" = 0 ] || { echo "bench: rtcsync is over half the peer's instructions or over its system calls" >&2; exit 1; }
