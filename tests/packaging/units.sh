#!/usr/bin/env bash
# The systemd units as installed (here naming the build tree): they must
# pass systemd-analyze verify, and the set service's sandbox must score an
# exposure of 2.0 or less.
#   tests/packaging/units.sh UNIT_DIR
set -euo pipefail
dir=$1
command -v systemd-analyze >/dev/null || { echo "units: systemd-analyze is missing (apt-get install systemd)"; exit 77; }
units=("$dir"/rtcsync-set-time.service "$dir"/rtcsync-set-time.timer "$dir"/rtcsync-restore.service)
systemd-analyze verify --man=no "${units[@]}"
echo "units: systemd-analyze verify passes"
cd "$dir"
systemd-analyze security --offline=yes --threshold=20 ./rtcsync-set-time.service | tail -n 1
