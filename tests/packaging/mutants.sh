#!/usr/bin/env bash
# Broken packages, each made from the built one by one slip a maintainer could make, must each fail the
# package's own tests (autopkgtest, as CI runs it on this machine), the one the table names with a line
# that says what is wrong: a test that passes a broken install is no test. The last run installs the
# package as built again.
#   tests/packaging/mutants.sh DSC DEB
# A sandbox that blocks the restore needs a booted system to show: the boot test breaks it so
# and sees its check fail (tests/boot/guest/check.sh).
set -euo pipefail
dsc=$(realpath "$1") deb=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The slips: a name, the test that must catch it (all: any of them), and the slip as a command on the
# unpacked package in $r (unit NAME finds a unit there).
slips=$(
  cat <<'ROWS'
drift-removed|all|rm "$r/usr/libexec/rtcsync/drift"
set-misspelt|all|sed -i 's/^ExecStart=\(.*\) set-time$/ExecStart=\1 set-tmie/' "$(unit rtcsync-set-time.service)"
udev-rule-removed|all|find "$r" -name 60-rtcsync.rules -delete
programs-false|all|for p in follow clock-synced; do cp /bin/false "$r/usr/libexec/rtcsync/$p"; done
state-directory-removed|units|sed -i '/^StateDirectory=/d; /^ReadWritePaths=/d' "$(unit rtcsync-set-time.service)"
man-pages-left-out|units|rm "$r/usr/share/man/man1/rtcsync-status.1.gz" "$r/usr/share/man/man8/rtcsync-follow.service.8.gz"
udev-rule-on-remove|units|sed -i 's/ACTION=="add"/ACTION=="remove"/' "$(find "$r" -name 60-rtcsync.rules)"
prerm-stops-nothing|units|sed -i '/deb-systemd-invoke stop/,/|| true/d' "$r/DEBIAN/prerm"
depends-libc-alone|units|sed -i 's/^Depends: .*/Depends: libc6/' "$r/DEBIAN/control"
follower-unknown-option|simulated-chip|sed -i 's|^ExecStart=\(.*/follow\)$|ExecStart=\1 --bogus|' "$(unit rtcsync-follow.service)"
restore-install-removed|units|sed -i '/^\[Install\]/,$d' "$(unit rtcsync-restore.service)"
restore-capabilities-emptied|units|sed -i 's/^CapabilityBoundingSet=.*/CapabilityBoundingSet=/' "$(unit rtcsync-restore.service)"
follower-cap-sys-admin|units|sed -i 's/^CapabilityBoundingSet=.*/& CAP_SYS_ADMIN/' "$(unit rtcsync-follow.service)"
restore-new-privileges|units|sed -i 's/^NoNewPrivileges=yes/NoNewPrivileges=no/' "$(unit rtcsync-restore.service)"
set-privileged-allowed|units|sed -i 's/^SystemCallFilter=~@privileged @resources$/SystemCallFilter=~@resources/' "$(unit rtcsync-set-time.service)"
ROWS
)

mkdir -p "$work/pristine" && dpkg-deb -R "$deb" "$work/pristine"
unit() { find "$r" -name "$1"; }
# broken NAME SLIP: the package with the slip made, in $work/NAME/debs; fails if the slip changed nothing.
broken() {
  r=$work/$1/root
  rm -rf "$work/$1" && mkdir -p "$work/$1" && cp -a "$work/pristine" "$r"
  eval "$2"
  ! diff -rq "$work/pristine" "$r" >/dev/null || { echo "mutants: the slip $1 changed nothing" >&2; return 1; }
  # md5sums as the broken files are, so dpkg itself sees nothing amiss.
  (cd "$r" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) >"$r/DEBIAN/md5sums"
  mkdir -p "$work/$1/debs" && dpkg-deb --root-owner-group -b "$r" "$work/$1/debs/$(basename "$deb")" >/dev/null
}

failed=0
while IFS='|' read -r name test slip; do
  broken "$name" "$slip" || { failed=1; continue; }
  # "all": every test this machine may run; booted restarts the units, and runs only on a booted testbed.
  only=(--test-name=simulated-chip --test-name=units)
  [ "$test" = all ] || only=(--test-name="$test")
  status=0
  autopkgtest "${only[@]}" "$dsc" "$work/$name/debs/$(basename "$deb")" -- null >"$work/$name.log" 2>&1 </dev/null || status=$?
  # 4: a test failed; anything else is autopkgtest's own trouble, or a pass.
  if [ "$status" = 4 ]; then
    caught=$(grep -m1 '^FAIL: ' "$work/$name.log" || grep -m1 ' FAIL ' "$work/$name.log")
    echo "mutants: $name is caught by the package's tests: ${caught#FAIL: }"
  else
    echo "mutants: $name was not caught${only:+ by ${test}}: autopkgtest exited $status, where a failed test gives 4" >&2
    tail -n 20 "$work/$name.log" >&2
    failed=1
  fi
done <<<"$slips"
# The package as built, installed again.
apt-get install -y --allow-downgrades --reinstall "$deb" >/dev/null 2>&1 || dpkg -i "$deb" >/dev/null
exit "$failed"
