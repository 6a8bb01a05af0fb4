#!/usr/bin/env bash
# The boot-time restore script and the sync condition, against the simulated
# chip. A stub timedatectl gives the sync answer; a stub date refuses to set
# the clock, so nothing here can change this machine's time.
#   tests/packaging/restore.sh SCRIPT_DIR LIBI2CSIM
set -uo pipefail
scripts=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/sim/dev"
: >"$work/sim/dev/i2c-0"
cat >"$work/bin/timedatectl" <<'STUB'
#!/bin/sh
[ "$*" = "show -p NTPSynchronized --value" ] || exit 2
case "${SYNCED:-}" in yes | no) echo "$SYNCED" ;; *) echo "Failed to connect to bus" >&2; exit 1 ;; esac
STUB
cat >"$work/bin/date" <<'STUB'
#!/bin/sh
for word in "$@"; do
  case "$word" in -s | --set*) echo "stub date: setting the clock is refused in a test" >&2; exit 99 ;; esac
done
exec /bin/date "$@"
STUB
chmod +x "$work/bin/timedatectl" "$work/bin/date"
export PATH="$work/bin:$PATH" LD_PRELOAD=$2 I2CSIM_DIR=$work/sim

pass=0
fail=0
# regs HEX...: registers 0x00 to 0x06 of the simulated chip.
regs() { printf "$(printf '\\x%s' "$@")" >"$work/sim/regs"; }

# expect NAME STATUS STDOUT STDERR-PATTERN COMMAND...: an empty pattern wants no stderr at all.
expect() {
  local name=$1 status=$2 out=$3 err=$4 got
  shift 4
  "$@" >"$work/out" 2>"$work/err"
  got=$?
  local errOk=no
  if [ -z "$err" ]; then [ ! -s "$work/err" ] && errOk=yes; else grep -q -- "$err" "$work/err" && errOk=yes; fi
  if [ "$got" = "$status" ] && [ "$(cat "$work/out")" = "$out" ] && [ "$errOk" = yes ]; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "FAIL $name: status $got (want $status), stdout [$(cat "$work/out")] (want [$out]), stderr [$(cat "$work/err")] (want /$err/)"
  fi
}

for answer in yes no failing; do
  want=1
  [ "$answer" = yes ] && want=0
  expect "condition, $answer" "$want" "" "" env SYNCED="$answer" "$scripts/clock-synced"
done

# Every shape of the read line: one- and two-digit fields, the padded hour, 12-hour registers.
while read -r image line; do
  regs ${image//,/ }
  expect "restore --print, $line" 0 "$line" "" env SYNCED=no TZ=Asia/Kolkata "$scripts/restore" --print
done <<'CASES'
00,00,12,02,28,02,40 2040-02-28 12:00:00
59,59,23,04,31,12,99 2099-12-31 23:59:59
05,04,03,03,02,01,41 2041-01-02 03:04:05
09,08,71,02,10,10,45 2045-10-10 23:08:09
00,00,52,01,01,01,50 2050-01-01 00:00:00
CASES

regs 05 04 03 03 02 01 41
expect "timedatectl cannot tell: restore" 0 "2041-01-02 03:04:05" "" env -u SYNCED "$scripts/restore" --print
expect "synchronised: left alone" 0 "" "synchronised already" env SYNCED=yes "$scripts/restore" --print
expect "would set: only through date -s" 1 "" "cannot set the system clock to 2041-01-02 03:04:05 UTC" \
  env SYNCED=no "$scripts/restore"
regs 30 05 09 06 01 01 00
expect "chip behind the system clock" 0 "" "earlier than the system clock; left as it is" \
  env SYNCED=no "$scripts/restore" --print
regs 00 00 00 00 01 01 a5
expect "chip past 2099" 1 "" "reads 2105-01-01 00:00:00 UTC, past 2099, which no set writes" \
  env SYNCED=no "$scripts/restore" --print
regs 00 00 00 00 00 00 00
expect "chip holds no date" 1 "" "could not be read (status 255): The clock chip holds no valid date" \
  env SYNCED=no "$scripts/restore" --print
echo "chip-bus none" >"$work/sim/config"
expect "no chip" 1 "" "could not be read (status 255): The I2C read from address 0x68" \
  env SYNCED=no "$scripts/restore" --print

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
