#!/bin/bash
# The systemd boot test's checks, inside the emulated Pi. /etc/boot-check
# holds the phase ("installed": the package installed and enabled as the
# README says; "purged": installed, enabled, then purged) and the host's time
# when the root was packed. Reports "BOOT CHECK pass|fail NAME" lines, what a
# check measured as "BOOT FIGURE" lines, and "BOOT RESULT pass=N fail=M" on
# the console.
set -u
phase=$(cat /etc/boot-check/phase)
packed=$(cat /etc/boot-check/packed)
passed=0 failed=0

check() {
  local name=$1
  shift
  # The boot's uptime when the check ends, to see where a slow boot spent its time.
  local at
  if "$@" >/tmp/check.out 2>&1; then
    at=$(cut -d. -f1 /proc/uptime)
    passed=$((passed + 1)) && echo "BOOT CHECK pass $name (at $at s)"
  else
    at=$(cut -d. -f1 /proc/uptime)
    failed=$((failed + 1)) && echo "BOOT CHECK fail $name (at $at s)" && grep -v '^BOOT FIGURE' /tmp/check.out | sed 's/^/  | /'
  fi
  grep '^BOOT FIGURE' /tmp/check.out
}

prop() { systemctl show -P "$2" "$1"; }
is() { [ "$1" = "$2" ] || { echo "got '$1', wanted '$2'"; return 1; }; }
journal_has() { journalctl -b -o cat -u "$1" | tee /dev/stderr | grep -Eq "$2"; }
chip_year() { i2ctransfer -f -y 1 w1@0x68 0x00 r7 | awk '{ print substr($7, 3) }'; }
no_files() { ! find /etc /var -name '*rtcsync*' | grep .; }

restore_set_the_clock() {
  is "$(prop rtcsync-restore.service Result)/$(prop rtcsync-restore.service ExecMainStatus)" success/0 &&
    journal_has rtcsync-restore.service \
      '^rtcsync-restore: system clock set to [0-9-]+ [0-9:]+ UTC from the clock chip, on its tick to within [0-9.]+ ms; it was [0-9a-z ]+ behind$' &&
    [ "$(date +%s)" -ge "$packed" ] && [ "$(date +%s)" -lt $((packed + 86400)) ]
}

# The restore ends before time-set.target is reached. How long it held the boot is shown, not
# judged: an emulated Pi on a busy host takes seconds to start any program (its own waits are
# bounded by the restore's tests, and the unit's start timeout bounds the rest).
restore_before_time_set() {
  local started ended reached
  started=$(prop rtcsync-restore.service ExecMainStartTimestampMonotonic)
  ended=$(prop rtcsync-restore.service ExecMainExitTimestampMonotonic)
  reached=$(prop time-set.target ActiveEnterTimestampMonotonic)
  echo "restore ${started}..${ended} us, time-set.target at ${reached} us"
  [ "$ended" -gt 0 ] && [ "$ended" -le "$reached" ] &&
    echo "BOOT FIGURE restore: ran $(((ended - started) / 1000)) ms, before time-set.target"
}

# set_run_done: waits until the set service's run, if one is going, is done: systemctl was seen to
# return while a run on a loaded emulated Pi 2 was still in its condition.
# A job of the timer's queued but not yet activating counts too: a start then would merge into it.
set_run_done() {
  while [ "$(prop rtcsync-set-time.service ActiveState)" = activating ] ||
    [ -n "$(systemctl list-jobs --no-legend rtcsync-set-time.service)" ]; do sleep 1; done
}

set_skipped_unsynchronised() {
  local before=$(chip_year) waited
  # The timer's first run, a minute or two after boot, would reset the result these checks judge:
  # let it come and go first (up to 5 min).
  for ((waited = 0; waited < 300; waited += 2)); do
    [ "$(prop rtcsync-set-time.timer LastTriggerUSecMonotonic)" = 0 ] || break
    sleep 2
  done
  set_run_done
  systemctl start rtcsync-set-time.service
  set_run_done
  is "$(prop rtcsync-set-time.service Result)" exec-condition && is "$(chip_year)" "$before"
}

# Three years on, and synchronised as an NTP client would leave it: the next run writes the chip,
# measured before and after in the drift history.
set_writes_synchronised() {
  # The clock's jump would fire the hourly timer at once, a run beside this check's own that the
  # emulated Pi 2 takes minutes over: the timer stops for the rest of the checks (it was seen enabled
  # and active), and any run of it ends first.
  systemctl stop rtcsync-set-time.timer && set_run_done || return 1
  local later=$(($(date +%s) + 3 * 365 * 86400))
  board-helper settime-exec "$later" /bin/true && board-helper sync || return 1
  local since
  since=$(date '+%Y-%m-%d %H:%M:%S')
  # A set that meets the bus more than 10 ms into its second fails and says
  # to run it again, as a slow emulated board's can: so do that, a few times
  # (on the emulated Pi 2 each try takes a minute or more).
  # Each try that fails must be one more late set, not another failure.
  local try
  for try in 1 2 3; do
    systemctl start rtcsync-set-time.service
    set_run_done
    [ "$(prop rtcsync-set-time.service Result)" = success ] && break
    is "$(journalctl -b --since "$since" -o cat -u rtcsync-set-time.service | grep -c ' ms into the second it was set to, ')" "$try" || return 1
  done
  # An emulated Pi on a busy host can be too slow for any of them to meet its 10 ms: each late set
  # still wrote the chip and says so, and it is not measured; a set that met it checks the measured path.
  if [ "$(prop rtcsync-set-time.service ExecMainStatus)" = 255 ]; then
    set_late=1
    echo "BOOT FIGURE set: each of $try sets met the bus more than 10 ms into its second"
    is "$(prop rtcsync-set-time.service Result)" exit-code && is "$(chip_year)" "$(date -u +%y)"
    return
  fi
  is "$(prop rtcsync-set-time.service Result)/$(prop rtcsync-set-time.service ExecMainStatus)" success/0 &&
    is "$(chip_year)" "$(date -u +%y)" &&
    journal_has rtcsync-set-time.service '^rtcsync-drift: the clock chip was [0-9a-z ]+ (ahead|behind); ' &&
    is "$(grep -cE '^20[^ ]* [+-][0-9.]+ [+-][0-9.]+ no ' /var/lib/rtcsync/drift)" 1 &&
    is "$(journalctl -b -p warning -o cat -u rtcsync-set-time.service | grep -c '^rtcsync-drift: ')" 0
}

# debian/tests/booted, as autopkgtest runs it on a testbed that is a machine: its lines, then its status.
booted_autopkgtest() {
  /usr/local/sbin/rtcsync-booted-test 2>&1 | sed 's/^/  /'
  [ "${PIPESTATUS[0]}" = 0 ]
}

# The status by hand on the bus a drop-in names, as the README runs it: a transient unit with the drop-in's
# properties, whose private /dev holds only that node.
status_on_the_services_bus() {
  # systemd-run talks to systemd through D-Bus, which a Pi runs and this root masks for a faster boot.
  systemctl unmask dbus.socket dbus.service >/dev/null 2>&1 && systemctl start dbus.service || return 1
  local waited=0
  until busctl --system --no-pager list 2>/dev/null | grep -q '^org.freedesktop.systemd1 ' || [ $waited -ge 60 ]; do
    sleep 1
    waited=$((waited + 1))
  done
  systemd-run --quiet --wait --pipe -p PrivateDevices=yes -p BindPaths=/dev/i2c-1 -p 'DeviceAllow=char-i2c rw' \
    rtcsync-status >/tmp/bus-status.out 2>&1
  systemctl stop dbus.service dbus.socket && systemctl mask dbus.socket dbus.service >/dev/null 2>&1
  cat /tmp/bus-status.out
  grep -q '^chip: *20.* UTC (.* local), running, on /dev/i2c-1 at 0x68$' /tmp/bus-status.out
}

# The status command, as a Pi owner runs it after the set: a running chip, the boot's restore, the set;
# after a late set, the set that failed, and status 1.
set_late=0
status_says_healthy() {
  rtcsync-status >/tmp/status.out 2>&1
  local rc=$?
  cat /tmp/status.out
  local want=(0 'measured after: ' 'healthy$')
  [ "$set_late" = 1 ] && want=(1 'not measured after$' 'the last timed set failed (status 255): journalctl -u rtcsync-set-time says why$')
  is "$rc" "${want[0]}" && grep -q '^chip: *20.* UTC (.* local), running, on /dev/i2c-1 at 0x68$' /tmp/status.out &&
    grep -q '^battery: *good' /tmp/status.out &&
    grep -q '^last restore: *20.*: rtcsync-restore: system clock set to ' /tmp/status.out &&
    grep -q "^last set: *20.* UTC, .* ago, ${want[1]}" /tmp/status.out &&
    grep -q "^verdict: *${want[2]}" /tmp/status.out
}

# The shutdown's check: started by the restore, ordered after the NTP client so that it stops before it, and its
# stop command, run in its sandbox, reads the chip against the synchronised clock, says a line and records
# nothing for a chip its history expects.
shutdown_check_checks_the_chip() {
  local records=$(grep -c '^20' /var/lib/rtcsync/drift)
  is "$(prop rtcsync-check.service ActiveState)" active &&
    prop rtcsync-check.service After | tr ' ' '\n' | grep -qx systemd-timesyncd.service &&
    systemctl stop rtcsync-check.service &&
    journal_has rtcsync-check.service '^rtcsync-drift: the clock chip is [0-9a-z ]+ (ahead of|behind) the synchronised clock, as its drift history expects; nothing recorded$' &&
    is "$(grep -c '^20' /var/lib/rtcsync/drift)" "$records" && systemctl start rtcsync-check.service
}

# Another tool's set (i2ctransfer writes 0x00 to 0x06 and leaves rtcsync's mark), an hour ahead of the clock as
# no crystal drifts, is what the check a clean shutdown runs finds: it records the chip as set by another hand and
# clears the mark, so that no restore corrects from the set before it. A timed set then writes the chip again.
hand_set_caught_at_shutdown() {
  if [ "$set_late" = 1 ]; then
    echo "BOOT FIGURE hand: no set was measured after, so none can be judged"
    return 0
  fi
  local s m h d mo y
  read -r s m h d mo y < <(date -u -d "@$(($(date +%s) + 3600))" '+%S %M %H %d %m %y')
  i2ctransfer -f -y 1 w8@0x68 0x00 "0x$s" "0x$m" "0x$h" 0x01 "0x$d" "0x$mo" "0x$y" &&
    systemctl stop rtcsync-check.service &&
    journal_has rtcsync-check.service 'it was set since by another hand, or its drift changed, so this interval does not count; its base is dropped' &&
    is "$(i2ctransfer -f -y 1 w1@0x68 0x08 r3)" "0x00 0x00 0x00" &&
    is "$(tail -n 1 /var/lib/rtcsync/drift | awk '{ print $6 }')" hand || return 1
  systemctl start rtcsync-check.service && systemctl start rtcsync-set-time.service
  set_run_done
  is "$(chip_year)" "$(date -u +%y)"
}

# A controller whose driver comes after the restore gave up: its node starts the restore again.
late_controller_restores() {
  local day_ago=$(($(date +%s) - 86400)) waited
  systemctl stop rtcsync-restore.service && modprobe -r i2c_bcm2835 && ! ls /dev/i2c-* 2>/dev/null &&
    board-helper settime-exec "$day_ago" /bin/true || return 1
  systemctl start rtcsync-restore.service
  is "$(prop rtcsync-restore.service Result)" exit-code &&
    journalctl -b -p err -o cat -u rtcsync-restore.service | grep -q '^rtcsync-restore: no I2C controller appeared within 5 s' ||
    return 1
  modprobe i2c_bcm2835 || return 1
  for ((waited = 0; waited < 90; waited++)); do
    [ "$(prop rtcsync-restore.service ActiveState)" = active ] && break
    sleep 1
  done
  is "$(prop rtcsync-restore.service ActiveState)/$(prop rtcsync-restore.service Result)" active/success &&
    [ "$(date +%s)" -gt $((day_ago + 86000)) ]
}

# The follower, enabled as the quick start says for an offline board, follows the restored clock and leaves it
# unsynchronised for the set's condition.
follower_follows() {
  local waited
  for ((waited = 0; waited < 120; waited++)); do
    [ -s /run/rtcsync/follow ] && break
    sleep 1
  done
  cat /run/rtcsync/follow
  is "$(prop rtcsync-follow.service ActiveState)" active && grep -q '^20[^ ]* following - ' /run/rtcsync/follow &&
    ! /usr/libexec/rtcsync/clock-synced
}

# Offline, the board's crystal 50 ppm fast: the follower's service, as the quick start enables it, brings the
# clock to the chip and holds it there through a restart, which goes on from its last reading, the kernel's
# frequency set to +100 ppm just before it (a crystal 100 ppm fast, nothing learned), never a step back.
# Each of its readings (its record in /run/rtcsync/follow) gives the chip minus the clock; a reading the busy host
# held up past its bracket is left out, as the follower says, and any other refusal fails.
follower_service_holds() {
  local seen="" fields offsets="" left=0 start restarted=0 within
  systemctl stop rtcsync-follow.service && board-helper offline 50 || return 1
  board-helper forward 510 >/tmp/forward &
  local forward=$!
  systemctl start rtcsync-follow.service || { kill "$forward"; return 1; }
  start=$SECONDS
  while [ $((SECONDS - start)) -lt 505 ]; do
    if [ "$restarted" = 0 ] && [ $((SECONDS - start)) -ge 250 ]; then
      board-helper offline 100 && systemctl restart rtcsync-follow.service || break
      restarted=$SECONDS offsets+="restart "
    fi
    fields=$(grep -m1 '^20' /run/rtcsync/follow 2>/dev/null) || fields=""
    if [ -n "$fields" ] && [ "$fields" != "$seen" ]; then
      seen=$fields
      read -r _ mode refusal offset _ <<<"$fields"
      # How well the reading knew the chip's tick, from its line: the offset is no surer than that.
      within=$(sed -n "s/.*the chip's tick was read to within \([0-9.]*\) ms$/\1/p" /run/rtcsync/follow)
      case "$mode/$refusal" in
      following/-) offsets+="$(awk -v s="$offset" -v w="${within:-10}" -v t=$((SECONDS - (restarted > 0 ? restarted : start))) \
        'BEGIN { printf "%d:%+.1f:%.1f", t, s * 1000, w }') " ;;
      refused/unsure) left=$((left + 1)) ;;
      *) echo "a reading neither followed nor left out as held up: $fields"; kill "$forward"; return 1 ;;
      esac
    fi
    sleep 1
  done
  wait "$forward"
  echo "BOOT FIGURE follow service, crystal +50 ppm from the start, +100 ppm from a restart at 250 s; each reading's seconds since the start or the restart, the chip minus the clock and how well the tick was known (ms): $offsets($left held up and left out)"
  echo "BOOT FIGURE follow service: $(follow_summary <<<"$offsets")"
  echo "BOOT FIGURE follow service: $(cat /tmp/forward)"
  # Restarted, and after the restart three readings followed, the last within 5 ms; and no reading, in
  # either part, past the chip (against the part's first offset) by more than 5 ms. Each as far as the
  # reading knew the chip's tick: a busy host reads it less surely.
  grep -q 'never went back' /tmp/forward && ! /usr/libexec/rtcsync/clock-synced && [ "$restarted" -gt 0 ] &&
    follow_holds <<<"$offsets"
}

# follow_holds: of "SECONDS:MS:WITHIN ... restart ..." on standard input, whether both parts stay on
# their side of the chip but for 5 ms and their reading's uncertainty, and the part after the restart
# has three readings, the last within 5 ms and its uncertainty.
follow_holds() {
  awk '
    function past(n, i) {
      for (i = 1; i <= n; i++) if (-sign[0] * ms[i] - within[i] > 5) { print "swung past the chip at " t[i] " s: " ms[i] " ms"; bad = 1 }
    }
    {
      for (i = 1; i <= NF; i++) {
        if ($i == "restart") { past(n); n = 0; restarted = 1; continue }
        split($i, f, ":"); n++; t[n] = f[1]; ms[n] = f[2] + 0; within[n] = f[3] + 0
        if (n == 1) sign[0] = ms[1] < 0 ? -1 : 1
      }
      past(n)
    }
    END {
      if (!restarted || n < 3) { print "after the restart, " n " readings followed"; exit 1 }
      if (ms[n] > 5 + within[n] || ms[n] < -5 - within[n]) { print "the last reading " ms[n] " ms from the chip"; exit 1 }
      exit bad
    }'
}

# follow_summary: of "SECONDS:MS ... restart SECONDS:MS ..." on standard input, for each part the
# worst distance once within 5 ms for good, when that began, and the largest swing past the chip
# (against the part's first offset).
follow_summary() {
  awk '
    function part(name, n,   i, s, past, from, worst) {
      if (n == 0) return name ": no reading"
      s = ms[1] < 0 ? -1 : 1; past = 0; from = -1; worst = 0
      for (i = 1; i <= n; i++) if (-s * ms[i] > past) past = -s * ms[i]
      for (i = n; i >= 1 && ms[i] <= 5 && ms[i] >= -5; i--) from = i
      if (from < 0) return sprintf("%s: not within 5 ms at the end; the largest swing past the chip %.1f ms", name, past)
      for (i = from; i <= n; i++) if ((ms[i] < 0 ? -ms[i] : ms[i]) > worst) worst = ms[i] < 0 ? -ms[i] : ms[i]
      return sprintf("%s: within 5 ms from %d s on, worst then %.1f ms; the largest swing past the chip %.1f ms", name, t[from], worst, past)
    }
    {
      for (i = 1; i <= NF; i++) {
        if ($i == "restart") { before = part("from the start", n); n = 0; continue }
        split($i, f, ":"); n++; t[n] = f[1]; ms[n] = f[2] + 0
      }
      print before "; " part("after the restart", n)
    }'
}

# Any exit status but rtcsync's own 255 (a late set, which says so) is a refusal of the sandbox or a failure.
# nothing_blocked [SINCE]: in this boot, or since SINCE (journalctl's --since).
nothing_blocked() {
  ! journalctl -b ${1:+--since "$1"} -o cat |
    grep -E 'rtcsync.*(SIGSYS|Operation not permitted|Permission denied|status=([1-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-4])/)'
}

# A broken install that only a booted system shows: a restore unit whose sandbox blocks its file calls
# (a drop-in in /run) fails its start, and the hardening check sees it; without the drop-in again, the
# restore starts as before.
blocked_sandbox_is_caught() {
  local dir=/run/systemd/system/rtcsync-restore.service.d since broken
  since=$(date '+%Y-%m-%d %H:%M:%S')
  printf '[Service]\nSystemCallFilter=~@file-system\n' >"$dir/broken.conf" && systemctl daemon-reload || return 1
  systemctl restart rtcsync-restore.service
  broken=$(prop rtcsync-restore.service Result)
  rm "$dir/broken.conf" && systemctl daemon-reload && systemctl restart rtcsync-restore.service || return 1
  echo "with the file calls blocked, the restore's result: $broken"
  [ "$broken" != success ] && ! nothing_blocked "$since" >/dev/null && is "$(prop rtcsync-restore.service Result)" success
}

purge_stops_and_cleans() {
  dpkg --purge rtcsync &&
    is "$(prop rtcsync-set-time.timer ActiveState)/$(prop rtcsync-set-time.timer LoadState)" inactive/not-found &&
    no_files
}

nothing_ran() {
  ! journalctl -b -o cat | grep -i rtcsync && ! systemctl list-units --all --plain --no-legend 'rtcsync*' | grep . &&
    [ "$(date +%s)" -lt "$packed" ]
}

# systemd-timesyncd runs, offline: nothing of rtcsync may keep the boot from finishing.
state=$(systemctl is-system-running --wait)
boot_finished() {
  is "$(prop systemd-timesyncd.service ActiveState)" active && { is "$state" running || systemctl --failed --no-legend; }
}
case $phase in
installed)
  check "the offline boot with systemd-timesyncd finished (running)" boot_finished
  check "restore set the clock from the chip at boot" restore_set_the_clock
  check "restore finished before time-set.target" restore_before_time_set
  check "timer enabled and active" is "$(systemctl is-enabled rtcsync-set-time.timer)/$(prop rtcsync-set-time.timer ActiveState)" enabled/active
  check "the follower follows the restored clock, unsynchronised" follower_follows
  check "set skipped while the clock is not synchronised" set_skipped_unsynchronised
  check "set wrote the chip once synchronised" set_writes_synchronised
  check "the status command says the module is healthy, or names the late set" status_says_healthy
  check "the status by hand on the services' bus, in a transient unit with the drop-in's properties" status_on_the_services_bus
  # The emulated board runs many times slower than a real one, on a host busy with other lanes: the restore's
  # start again, its sandbox set up under emulation, gets more than the 60 s a board gives it (at boot it took
  # 3 s; one start on the emulated Pi 2 took 45 s). A drop-in in /run, gone with this boot.
  # The shutdown check's 20 s stop likewise: its sandbox and a few ticks of the chip take longer there.
  mkdir -p /run/systemd/system/rtcsync-restore.service.d /run/systemd/system/rtcsync-check.service.d &&
    printf '[Service]\nTimeoutStartSec=300s\n' >/run/systemd/system/rtcsync-restore.service.d/emulated.conf &&
    printf '[Service]\nTimeoutStopSec=300s\n' >/run/systemd/system/rtcsync-check.service.d/emulated.conf && systemctl daemon-reload
  check "the shutdown's check, before the NTP client stops, reads the chip against the synchronised clock" shutdown_check_checks_the_chip
  check "another tool's set, found by the shutdown's check, drops the base" hand_set_caught_at_shutdown
  check "hardening blocked nothing" nothing_blocked
  # The emulated Pi 2 takes minutes for each: its purged boot checks what purge leaves.
  if [ "$(uname -m)" = aarch64 ]; then
    check "the follower's service holds a clock 50 ppm fast within 5 ms of the chip through a restart" follower_service_holds
    check "a late controller's node restores the clock" late_controller_restores
    check "a restore whose sandbox blocks its file calls fails, and the hardening check sees it" blocked_sandbox_is_caught
    check "the package's autopkgtest for a booted machine passes" booted_autopkgtest
    check "purge stops the timer and leaves nothing" purge_stops_and_cleans
  fi
  ;;
purged)
  check "nothing of rtcsync runs after purge" nothing_ran
  check "nothing of rtcsync in /etc or /var" no_files
  ;;
esac
echo "BOOT RESULT pass=$passed fail=$failed"
