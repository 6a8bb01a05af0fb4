#!/usr/bin/env bash
# Whole-process cost of one rtcsync read and one set-time against the
# simulated chip, side by side with i2c-tools' i2ctransfer on the same chip,
# both Debian's (dynamic) and built static here from Debian's source (the fair
# peer of a static rtcsync):
# instructions (callgrind), system calls (strace), wall time as a ratio to the
# peer's, bytes on the bus and the bus time they take at 100 kHz, and how many
# controllers each run opens, with 1, 64 and 1024 controllers present and with
# one controller among 10,000 other /dev entries, and the system calls of a
# static read and of the static peer's, by what they are for. A static and a
# dynamic C hello world are the baseline. Every program runs under i2csim-run, which
# simulates the chip from outside the process, in an environment of only the
# variables it needs (the C library scans the environment at start-up), so the
# figures are the program's own; rtcsync is measured as built in BUILD_DIR
# (dynamic C library) and fully static (built here in BUILD_DIR/bench-static,
# as every package ships it). Writes its figures into bench/RESULTS.md.
#   bench/run.sh [BUILD_DIR]      needs valgrind, strace, i2c-tools and Debian's
#                                 archive (root: apt-get fetches the peer's source)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
build=$(cd "${1:-$root/build}" && pwd)
for tool in valgrind strace i2ctransfer; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (apt-get install valgrind strace i2c-tools)" >&2; exit 1; }
done
runner=$build/tests/i2csim-run
static=$(static_rtcsync "$build")
sim=$(mktemp -d)
trap 'rm -rf "$sim"' EXIT
mkdir -p "$sim/dev"
runs=${BENCH_RUNS:-300}
# The whole environment each measured program gets; no state directory, so
# that its sets never reach the machine's own drift history.
clean=(env -i "I2CSIM_DIR=$sim" I2CSIM_LOG=off TZ=UTC "STATE_DIRECTORY=$sim/no-state" "RTCSYNC_TEXTFILE_DIR=$sim/no-state")
baselines cc "$sim"
static_peer cc "$(peer_source "$build/bench-peer")" "$sim"
frame="0x00 0x03 0x05 0x09 0x06 0x01 0x01 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00"

# controllers COUNT [OTHER]: COUNT controllers and OTHER unrelated entries in the simulated /dev.
controllers() {
  rm -rf "$sim/dev" && mkdir "$sim/dev"
  (cd "$sim/dev" && for ((n = 0; n < $1; n++)); do : >"i2c-$n"; done &&
    for ((n = 0; n < ${2:-0}; n++)); do : >"tty$n"; done)
  printf '\060\005\011\006\001\001\000' >"$sim/regs"
}

# A set under callgrind cannot meet its 10 ms and exits 255, saying it was late: its frame went out
# all the same, and its instructions are what is counted.
instructions() {
  { "${clean[@]}" "$runner" valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null || true; } |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

syscalls() {
  "${clean[@]}" "$runner" strace -o "$sim/strace" "$@" >/dev/null 2>&1 || true
  grep -cv '^[0-9]* *+++\|^[0-9]* *---' "$sim/strace"
}

microseconds() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "${clean[@]}" "$runner" "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

# From the simulator's log: transactions, controllers opened, data bytes, bus microseconds at 100 kHz
# (each message: its address byte and data bytes at 9 clocks each, a start; one stop per transaction).
bus() {
  : >"$sim/log"
  env -i "I2CSIM_DIR=$sim" TZ=UTC "STATE_DIRECTORY=$sim/no-state" "$runner" "$@" >/dev/null 2>&1 || true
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

# row NAME COUNT OTHER COMMAND...: one program's figures; its instructions,
# system calls and wall time are left in $sim/last.
row() {
  local name=$1 count=$2 other=$3
  shift 3
  controllers "$count" "$other"
  local ins sys us
  ins=$(instructions "$@")
  sys=$(syscalls "$@")
  us=$(microseconds "$@")
  read -r tx opens bytes busus < <(bus "$@")
  printf '%-34s %6s %6s %10s %9s %6s %6s %6s %8s\n' "$name" "$count" "$other" "$ins" "$sys" "$tx" "$opens" "$bytes" "$busus"
  echo "$ins $sys $us" >"$sim/last"
}

# ratios NAME READ-FIGURES SET-FIGURES PEER-READ PEER-SET: each "instructions syscalls wall".
ratios() {
  local r=($2) s=($3) pr=($4) ps=($5)
  printf '  %s: read instructions %s, system calls %s, wall %s; set-time %s, %s, %s\n' "$1" \
    "$(ratio "${r[0]}" "${pr[0]}")" "$(ratio "${r[1]}" "${pr[1]}")" "$(ratio "${r[2]}" "${pr[2]}")" \
    "$(ratio "${s[0]}" "${ps[0]}")" "$(ratio "${s[1]}" "${ps[1]}")" "$(ratio "${s[2]}" "${ps[2]}")"
}

peer=$(command -v i2ctransfer)
declare -A one # each variant's read figures with one controller
{
printf '%-34s %6s %6s %10s %9s %6s %6s %6s %8s\n' run ctrls other instr syscalls trans opens bytes bus-us
row "baseline: static C hello world" 1 0 "$sim/hello-static"
row "baseline: dynamic C hello world" 1 0 "$sim/hello-dynamic"
for count in 1 64 1024; do
  row "i2ctransfer, Debian's, read" "$count" 0 "$peer" -y 0 w1@0x68 0x00 r7; debianRead=$(cat "$sim/last")
  # shellcheck disable=SC2086
  row "i2ctransfer, Debian's, the frame" "$count" 0 "$peer" -y 0 w18@0x68 $frame; debianSet=$(cat "$sim/last")
  row "i2ctransfer, static, read" "$count" 0 "$sim/i2ctransfer-static" -y 0 w1@0x68 0x00 r7; peerRead=$(cat "$sim/last")
  # shellcheck disable=SC2086
  row "i2ctransfer, static, the frame" "$count" 0 "$sim/i2ctransfer-static" -y 0 w18@0x68 $frame; peerSet=$(cat "$sim/last")
  for variant in static dynamic; do
    binary=$build/rtcsync
    [ "$variant" = static ] && binary=$static/rtcsync
    row "rtcsync, $variant (read)" "$count" 0 "$binary"; read=$(cat "$sim/last")
    row "rtcsync, $variant set-time" "$count" 0 "$binary" set-time; set=$(cat "$sim/last")
    ratios "$variant, $count controllers, to the static peer" "$read" "$set" "$peerRead" "$peerSet"
    ratios "$variant, $count controllers, to Debian's" "$read" "$set" "$debianRead" "$debianSet"
    [ "$count" = 1 ] && one[$variant]=$read
    if [ "$count" = 1024 ]; then
      echo "  $variant read, 1024 controllers to one: instructions $(ratio "${read%% *}" "${one[$variant]%% *}")"
    fi
  done
done
row "i2ctransfer, static, read" 1 10000 "$sim/i2ctransfer-static" -y 0 w1@0x68 0x00 r7; peerRead=$(cat "$sim/last")
for variant in static dynamic; do
  binary=$build/rtcsync
  [ "$variant" = static ] && binary=$static/rtcsync
  row "rtcsync, $variant (read)" 1 10000 "$binary"; read=$(cat "$sim/last")
  base=${one[$variant]}
  printf '  %s read among 10,000 other entries: %s instructions an entry, wall %s of the peer'"'"'s\n' "$variant" \
    "$(awk -v a="${read%% *}" -v b="${base%% *}" 'BEGIN { printf "%.1f", (a - b) / 10000 }')" \
    "$(ratio "$(echo "$read" | cut -d' ' -f3)" "$(echo "$peerRead" | cut -d' ' -f3)")"
done

# What each system call of a static read is for, beside the static peer's.
controllers 1 0
"${clean[@]}" "$runner" strace -o "$sim/ours.strace" "$static/rtcsync" >/dev/null 2>&1 || true
"${clean[@]}" "$runner" strace -o "$sim/peer.strace" "$sim/i2ctransfer-static" -y 0 w1@0x68 0x00 r7 >/dev/null 2>&1 || true
echo
printf '%-36s %8s %8s\n' "system calls of a read, for" rtcsync peer
join -t $'\t' -a1 -a2 -e 0 -o 0,1.2,2.2 <(purposes "$sim/ours.strace" | sort) <(purposes "$sim/peer.strace" | sort) |
  awk -F'\t' '{ printf "%-36s %8s %8s\n", $1, $2, $3 }'
} | tee "$sim/results"
{
  echo '```'
  cat "$sim/results"
  echo '```'
} >"$sim/section"
write_section "$(results_file)" host "$sim/section"
