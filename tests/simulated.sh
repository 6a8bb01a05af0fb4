#!/usr/bin/env bash
# The README's commands for a machine without I2C hardware, as a newcomer runs
# them: a set, a read back, the status, all on the simulated chip, and every
# directory the programs read is the simulation's own (a follower's record
# planted there is the one the status shows).
#   tests/simulated.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=$1 SIM_DIR
SIM_DIR=$(mktemp -d)
trap 'rm -rf "$SIM_DIR"' EXIT
fail() { echo "simulated: $*" >&2; exit 1; }
# A set that a loaded machine held up past its 10 ms has still written its
# frame, and says so: either outcome is the set the README's command makes.
"$root/scripts/try-simulated.sh" set-time >"$SIM_DIR/out" 2>"$SIM_DIR/err" ||
  grep -q '^The clock chip was written [0-9]* ms into the second it was set to, .* so run "rtcsync set-time" again\.$' "$SIM_DIR/out" ||
  fail "set-time failed: $(cat "$SIM_DIR/out" "$SIM_DIR/err")"
grep -q "^try-simulated: a simulated chip and its state in $SIM_DIR, not this machine's" "$SIM_DIR/err" || fail "not marked as simulated"
read=$("$root/scripts/try-simulated.sh" 2>/dev/null) || fail "the read failed"
[ -n "$read" ] || fail "the read printed nothing"
mkdir -p "$SIM_DIR/run"
printf '# rtcsync follow, version 1\n2030-01-01T00:00:00Z refused power-lost 0 0 - - - - -\nrtcsync-follow: planted\n' >"$SIM_DIR/run/follow"
status=$("$root/scripts/try-simulated.sh" --status 2>/dev/null) && rc=0 || rc=$?
grep -q '^chip: .*running, on /dev/i2c-0 at 0x68$' <<<"$status" || fail "no chip line: $status"
grep -q '^following: *2030-01-01 00:00:00 UTC: rtcsync-follow: planted$' <<<"$status" || fail "the status read another runtime directory: $status"
grep -q '^last set: *20.* UTC, ' <<<"$status" || fail "the set was not kept in the simulation: $status"
[ "$rc" = 1 ] || fail "a refusing follower is something to do, status $rc: $status"
grep -q '^verdict: *the follower left the system clock to run on its own: journalctl -u rtcsync-follow says why$' <<<"$status" ||
  fail "the verdict does not name the refusing follower: $status"
echo "simulated: the README's simulated commands work, on the simulation's own directories"
