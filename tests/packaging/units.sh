#!/usr/bin/env bash
# The systemd units as installed (here naming the build tree): they must
# pass systemd-analyze verify, the set service's and the shutdown check's
# sandboxes must score an exposure of 2.0 or less, and the bus drop-in
# example must apply to every service and give it a private /dev.
#   tests/packaging/units.sh UNIT_DIR DROP_IN
set -euo pipefail
dir=$1
command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze is missing (apt-get install systemd)"; exit 77; }
units=("$dir"/rtcsync-set-time.service "$dir"/rtcsync-set-time.timer "$dir"/rtcsync-restore.service "$dir"/rtcsync-check.service
  "$dir"/rtcsync-follow.service "$dir"/rtcsync-controller.target)
systemd-analyze verify --man=no "${units[@]}"
echo "units: systemd-analyze verify passes"
cd "$dir"
for unit in rtcsync-set-time.service rtcsync-check.service; do
  systemd-analyze security --offline=yes --threshold=20 "./$unit" | tail -n 1
done

with=$(mktemp -d)
trap 'rm -rf "$with"' EXIT
mkdir "$with/rtcsync-.service.d"
cp "${units[@]}" "$with/"
cp "$2" "$with/rtcsync-.service.d/"
cd "$with"
systemd-analyze verify --man=no ./rtcsync-set-time.service ./rtcsync-restore.service ./rtcsync-check.service \
  ./rtcsync-follow.service
for unit in rtcsync-set-time.service rtcsync-restore.service rtcsync-check.service rtcsync-follow.service; do
  # Read whole first: grep -q would stop early, and pipefail count the writer's SIGPIPE.
  report=$(SYSTEMD_UNIT_PATH="$with:" systemd-analyze security --offline=yes "$unit")
  grep -q '✓ PrivateDevices=' <<<"$report" || { echo "units: the bus drop-in does not reach $unit"; exit 1; }
done
echo "units: the bus drop-in gives every service a private /dev"
