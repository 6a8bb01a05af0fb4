#!/usr/bin/env bash
# Systemd boot test: a Debian 12 arm64 root with the arm64 package installed
# the Debian way (dpkg, units enabled as the README says), booted whole as an
# initramfs by Debian's kernel and systemd on the emulated raspi3b, laid out
# as Raspberry Pi OS has it (only the header bus, /dev/i2c-1, with a
# DS1338-compatible clock on it). The controller and i2c-dev come up through
# udev and modules-load as on a Pi. The guest checks the journal, the units
# and the chip (guest/check.sh). The root is then purged on the host and
# booted again: nothing of rtcsync may run or remain. Exits 0 only if both
# boots pass and the package's install, upgrade, remove and purge leave what
# Debian's rules say.
#   tests/boot/run.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(mkdir -p "${1:-$root/build}" && cd "${1:-$root/build}" && pwd)

. "$root/tests/board/boards.sh"
prepare "$build/boot"
"$here/root.sh" "$cache"
package arm64
kernel=$version-arm64
deb=$(ls "$root/build-arm64"/rtcsync_*_arm64.deb)

fail() { echo "boot test: $*" >&2; exit 1; }
in_root() { chroot "$work/root" "$@"; }
links() { find "$work/root/etc/systemd/system" -name 'rtcsync*' -printf '%P\n' | sort | tr '\n' ' '; }
leftovers() { find "$work/root/etc" "$work/root/var" -name '*rtcsync*' -printf '%P\n'; }

mkdir -p "$work/root"
tar -C "$work/root" -xf "$cache/systemd-root-arm64.tar"
# The board's modules: the I2C controllers and i2c-dev, found by udev through modules.alias.
mkdir -p "$work/root/lib/modules/$kernel/kernel/drivers"
cp -a "$cache/arm64/lib/modules/$kernel/kernel/drivers/i2c" "$work/root/lib/modules/$kernel/kernel/drivers/"
cp "$cache/arm64/lib/modules/$kernel"/modules.{order,builtin,builtin.modinfo} "$work/root/lib/modules/$kernel/"
in_root depmod "$kernel"
cp "$build/board-helper-arm64/board-helper" "$work/root/usr/local/sbin/"
cp "$here/guest/check.sh" "$work/root/usr/local/sbin/boot-check"
cp "$here/guest/boot-check.service" "$work/root/etc/systemd/system/"
in_root systemctl enable boot-check.service 2>/dev/null

# Install, enable as the README says, upgrade: nothing enabled until asked, and what was asked survives.
cp "$deb" "$work/root/tmp/rtcsync.deb"
in_root dpkg -i /tmp/rtcsync.deb >/dev/null
[ -z "$(links)" ] || fail "the package enabled units at install: $(links)"
in_root sh -c 'echo i2c-dev | tee /etc/modules-load.d/i2c-dev.conf' >/dev/null
in_root systemctl enable rtcsync-restore.service 2>/dev/null
in_root systemctl enable rtcsync-set-time.timer 2>/dev/null
enabled="sysinit.target.wants/rtcsync-restore.service timers.target.wants/rtcsync-set-time.timer "
[ "$(links)" = "$enabled" ] || fail "enable made: $(links)"
in_root dpkg -i /tmp/rtcsync.deb >/dev/null
[ "$(links)" = "$enabled" ] || fail "the upgrade changed what was enabled: $(links)"

# pack PHASE: the root as an uncompressed initramfs (the kernel unpacks it faster than it inflates one).
pack() {
  mkdir -p "$work/root/etc/boot-check"
  echo "$1" >"$work/root/etc/boot-check/phase"
  date +%s >"$work/root/etc/boot-check/packed"
  (cd "$work/root" && find . | cpio -o -H newc --quiet) >"$work/$1.cpio"
}

# boot PHASE: boots the Pi with that root; its console in $work/PHASE.log.
boot_pi() {
  local dir=$work/$1
  mkdir -p "$dir"
  devicetree "$dir" arm64 broadcom/bcm2837-rpi-3-b.dtb raspi3b pi
  "$cache/qemu/usr/bin/qemu-system-aarch64" -M raspi3b -m 1G -display none -monitor none -serial null -serial stdio \
    -no-reboot -L "$cache/qemu/usr/share/qemu" -kernel "$cache/arm64/boot/vmlinuz-$kernel" -initrd "$work/$1.cpio" \
    -dtb "$dir/board.dtb" -append "console=ttyS1,115200 rdinit=/lib/systemd/systemd panic=-1 quiet systemd.journald.forward_to_console=1" \
    -device ds1338,bus=i2c-bus.1,address=0x68 -rtc base=utc,clock=host </dev/null >"$dir/console" 2>&1 &
  reported $! "$dir/console" "BOOT RESULT" 600 "$work/$1.log"
  grep '^BOOT\|^  |' "$work/$1.log" || true
  grep -q '^BOOT RESULT pass=[1-9][0-9]* fail=0$' "$work/$1.log"
}

pack installed
# Remove keeps what the administrator enabled (as configuration); purge leaves nothing.
in_root dpkg -r rtcsync >/dev/null
[ -e "$work/root/usr/libexec/rtcsync" ] && fail "remove left the programs"
in_root dpkg -P rtcsync >/dev/null
[ -z "$(leftovers)" ] || fail "purge left: $(leftovers)"
pack purged

status=0
boot_pi installed || { echo "boot test: the installed boot failed; see $work/installed.log" >&2; status=1; }
boot_pi purged || { echo "boot test: the purged boot failed; see $work/purged.log" >&2; status=1; }
exit "$status"
