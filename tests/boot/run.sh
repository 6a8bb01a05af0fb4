#!/usr/bin/env bash
# Systemd boot test: a Debian 12 root with the package installed the Debian
# way (dpkg, units enabled as the README says), booted whole as an initramfs
# by Debian's kernel and systemd on an emulated Pi, laid out as Raspberry Pi
# OS has it (only the header bus, /dev/i2c-1, with a DS1338-compatible clock
# on it): the arm64 package on the Pi 3, the armhf one on the Pi 2. The
# controller and i2c-dev come up through udev and modules-load as on a Pi.
# The guest checks the journal, the units and the chip (guest/check.sh). The
# root is then purged on the host and booted again: nothing of rtcsync may
# run or remain. Before all that, the package users have today (0.1.0, made
# by CPack) is installed, enabled and upgraded to this one. Exits 0 only if
# every boot passes and the package's install, upgrade, remove and purge
# leave what Debian's rules say.
#   tests/boot/run.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(mkdir -p "${1:-$root/build}" && cd "${1:-$root/build}" && pwd)

. "$root/tests/board/boards.sh"
prepare "$build/boot"

fail() { echo "boot test: failed: $*" >&2; exit 1; }

# The package users have today, 0.1.0, made by CPack with maintainer scripts
# written by hand: built from the commit that shipped it, to upgrade from.
shipped=dacf8d06f27ac62a12e21afe3493073fc1eb5133
# old_package ARCH: that package for ARCH, its path printed; nothing where
# this clone lacks the commit (a shallow one).
old_package() {
  local arch=$1 src=$build/shipped-src
  [ -d "$src" ] || return 0
  # Its old compiler's notes go to a log, shown only if the build fails.
  (cd "$src" && cmake --preset "$arch" && cmake --build --preset "$arch" -j"$(nproc)" && cd "build-$arch" && cpack) \
    >"$build/shipped-$arch.log" 2>&1 || { tail -n 20 "$build/shipped-$arch.log" >&2; return 1; }
  ls "$src/build-$arch"/rtcsync_*_"$arch".deb
}

# rooted ARCH: the root for ARCH in $work/ARCH-root, the package installed,
# enabled and upgraded, packed as $work/ARCH-installed.cpio, then removed and
# purged, packed as $work/ARCH-purged.cpio.
rooted() {
  local arch=$1 dir=$work/$1-root kernel=$version-$(flavour "$1")
  in_root() { chroot "$dir" "$@"; }
  links() { find "$dir/etc/systemd/system" -name 'rtcsync*' -printf '%P\n' | sort | tr '\n' ' '; }
  leftovers() { find "$dir/etc" "$dir/var" -name '*rtcsync*' -printf '%P\n'; }
  "$here/root.sh" "$cache" "$arch"
  package "$arch"
  local old
  old=$(old_package "$arch")
  mkdir -p "$dir"
  tar -C "$dir" -xf "$cache/systemd-root-$arch.tar"
  # The board's modules: the I2C controllers and i2c-dev, found by udev through modules.alias.
  mkdir -p "$dir/lib/modules/$kernel/kernel/drivers"
  cp -a "$cache/$arch/lib/modules/$kernel/kernel/drivers/i2c" "$dir/lib/modules/$kernel/kernel/drivers/"
  cp "$cache/$arch/lib/modules/$kernel"/modules.{order,builtin,builtin.modinfo} "$dir/lib/modules/$kernel/"
  in_root depmod "$kernel"
  cp "$build/board-helper-$arch/board-helper" "$dir/usr/local/sbin/"
  cp "$here/guest/check.sh" "$dir/usr/local/sbin/boot-check"
  # The package's own autopkgtest that needs a booted machine, run by the checks.
  cp "$root/debian/tests/booted" "$dir/usr/local/sbin/rtcsync-booted-test"
  cp "$here/guest/boot-check.service" "$dir/etc/systemd/system/"
  in_root systemctl enable boot-check.service 2>/dev/null

  local enabled="rtcsync-controller.target.wants rtcsync-controller.target.wants/rtcsync-restore.service "
  enabled+="sysinit.target.wants/rtcsync-restore.service timers.target.wants/rtcsync-set-time.timer "
  enable() {
    in_root sh -c 'echo i2c-dev | tee /etc/modules-load.d/i2c-dev.conf' >/dev/null
    in_root systemctl enable rtcsync-restore.service 2>/dev/null
    in_root systemctl enable rtcsync-set-time.timer 2>/dev/null
    [ "$(links)" = "$enabled" ] || fail "enable made: $(links)"
  }
  # Every file the package lists is there (none lost moving /usr/lib to /lib).
  whole() {
    local missing
    missing=$(in_root dpkg -L rtcsync | while read -r f; do [ -e "$dir$f" ] || echo "$f"; done)
    [ -z "$missing" ] || fail "$1 lost: $missing"
  }
  if [ -n "$old" ]; then
    # Today's package, enabled as its README says, then upgraded to this one: what was enabled stays, nothing is lost.
    cp "$old" "$dir/tmp/rtcsync-old.deb"
    in_root dpkg -i /tmp/rtcsync-old.deb >/dev/null
    enable
    cp "$deb" "$dir/tmp/rtcsync.deb"
    in_root dpkg -i /tmp/rtcsync.deb >/dev/null
    [ "$(links)" = "$enabled" ] || fail "the upgrade from $(basename "$old") changed what was enabled: $(links)"
    whole "the upgrade from $(basename "$old")"
    in_root dpkg -P rtcsync >/dev/null
    [ -z "$(leftovers)" ] || fail "purge after the upgrade left: $(leftovers)"
    echo "boot test: $arch: $(basename "$old") upgraded to $(basename "$deb"), what was enabled kept"
  else
    echo "boot test: this clone lacks the commit of the package users have today ($shipped): no upgrade from it checked"
  fi

  # Install, enable as the README says, upgrade: nothing enabled until asked, and what was asked survives.
  cp "$deb" "$dir/tmp/rtcsync.deb"
  in_root dpkg -i /tmp/rtcsync.deb >/dev/null
  [ -z "$(links)" ] || fail "the package enabled units at install: $(links)"
  [ -d "$dir/var/lib/rtcsync" ] || fail "the package did not make /var/lib/rtcsync"
  enable
  # An offline board's follower, as the quick start enables it (0.1.0 had none).
  in_root systemctl enable rtcsync-follow.service 2>/dev/null
  enabled="$enabled""multi-user.target.wants/rtcsync-follow.service "
  enabled=$(tr ' ' '\n' <<<"$enabled" | grep . | sort | tr '\n' ' ')
  [ "$(links)" = "$enabled" ] || fail "enabling the follower made: $(links)"
  in_root dpkg -i /tmp/rtcsync.deb >/dev/null
  [ "$(links)" = "$enabled" ] || fail "the upgrade changed what was enabled: $(links)"
  whole "the reinstall"

  pack "$arch" installed
  # Remove keeps what the administrator enabled (as configuration); purge leaves nothing.
  in_root dpkg -r rtcsync >/dev/null
  [ -e "$dir/usr/libexec/rtcsync" ] && fail "remove left the programs"
  in_root dpkg -P rtcsync >/dev/null
  [ -z "$(leftovers)" ] || fail "purge left: $(leftovers)"
  pack "$arch" purged
}

# pack ARCH PHASE: the root as an uncompressed initramfs (the kernel unpacks it faster than it inflates one).
pack() {
  local dir=$work/$1-root
  mkdir -p "$dir/etc/boot-check"
  echo "$2" >"$dir/etc/boot-check/phase"
  date +%s >"$dir/etc/boot-check/packed"
  (cd "$dir" && find . | cpio -o -H newc --quiet) >"$work/$1-$2.cpio"
}

# boot_pi ARCH PHASE: boots the Pi of ARCH with that root; its console in $work/ARCH-PHASE.log.
boot_pi() {
  local arch=$1 name=$1-$2 kernel=$version-$(flavour "$1")
  local dir=$work/$name qemu=qemu-system-aarch64 machine=raspi3b dtb=broadcom/bcm2837-rpi-3-b.dtb console=ttyS1
  local serial=(-serial null -serial stdio) append=""
  if [ "$arch" = armhf ]; then
    qemu=qemu-system-arm machine=raspi2b dtb=bcm2836-rpi-2-b.dtb console=ttyAMA0 serial=(-serial stdio) append=" rodata=off"
  fi
  mkdir -p "$dir"
  devicetree "$dir" "$arch" "$dtb" "$machine" pi
  guest_slot
  "$cache/qemu/usr/bin/$qemu" -M "$machine" -m 1G -display none -monitor none "${serial[@]}" \
    -no-reboot -L "$cache/qemu/usr/share/qemu" -kernel "$cache/$arch/boot/vmlinuz-$kernel" -initrd "$work/$name.cpio" \
    -dtb "$dir/board.dtb" -append "console=$console,115200 rdinit=/lib/systemd/systemd panic=-1 quiet$append systemd.journald.forward_to_console=1" \
    -device ds1338,bus=i2c-bus.1,address=0x68 -rtc base=utc,clock=host </dev/null >"$dir/console" 2>&1 &
  local started=$SECONDS
  # The emulated Pi 2's installed boot takes about 20 min on a 15-core host running the other lanes.
  reported $! "$dir/console" "BOOT RESULT" 2700 "$work/$name.log"
  exec {slot}>&-
  echo "== $name ($((SECONDS - started)) s)"
  grep '^BOOT\|^  |' "$work/$name.log" || true
  # A boot that never reported: where it stood.
  grep -q '^BOOT RESULT' "$work/$name.log" || tail -n 15 "$work/$name.log" | sed 's/^/  > /' 
  grep -q '^BOOT RESULT pass=[1-9][0-9]* fail=0$' "$work/$name.log"
}

# The shipped commit's source, once for both architectures.
if git -C "$root" cat-file -e "$shipped^{commit}" 2>/dev/null; then
  rm -rf "$build/shipped-src" && mkdir -p "$build/shipped-src" && git -C "$root" archive "$shipped" | tar -x -C "$build/shipped-src"
fi

# board ARCH: its root made, then its installed and purged boots; 1 if any failed.
board() {
  local arch=$1 phase failed=0
  rooted "$arch"
  for phase in installed purged; do
    boot_pi "$arch" "$phase" || { echo "boot test: the $arch $phase boot failed; see $work/$arch-$phase.log" >&2; failed=1; }
  done
  return "$failed"
}

# The two Pis side by side, each saying what it did once it is done.
for arch in arm64 armhf; do
  board "$arch" >"$work/$arch.out" 2>&1 &
  eval "pid_$arch=$!"
done
status=0
for arch in arm64 armhf; do
  pid=pid_$arch
  wait "${!pid}" || status=1
  cat "$work/$arch.out"
done

# The follower's figures on the Pi 3's real kernel, into RTCSYNC_RESULTS where that names a copy of
# bench/RESULTS.md (CI's), beside the model's.
if [ -n "${RTCSYNC_RESULTS:-}" ] && grep -q '^BOOT FIGURE follow' "$work/arm64-installed.log" 2>/dev/null; then
  . "$root/bench/common.sh"
  {
    echo "From one boot of the emulated Raspberry Pi 3 B (Debian's arm64 kernel and systemd), $(date -u +%F):"
    echo
    echo '```'
    sed -n 's/^BOOT FIGURE //p' "$work/arm64-installed.log"
    echo '```'
  } >"$work/follow-kernel"
  write_section "$RTCSYNC_RESULTS" follow-kernel "$work/follow-kernel"
fi
exit "$status"
