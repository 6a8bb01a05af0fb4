#!/usr/bin/env bash
# Builds, once, the Debian 12 root for ARCH (arm64, armhf) that the systemd boot test loads
# whole as an initramfs: minbase with systemd, udev, kmod, dbus and
# i2c-tools, its second stage run through qemu-user. Units that fire when the
# clock jumps, or that ask for a terminal, are masked, and so are D-Bus and
# logind, which nothing here needs (systemctl talks to systemd directly) and
# whose start under emulation can outlast the boot; documentation goes.
# Leaves CACHE/systemd-root-ARCH.tar.
#   tests/boot/root.sh CACHE ARCH
set -euo pipefail
cache=$1
arch=$2
tar=$cache/systemd-root-$arch.tar
# What goes into the root, beside minbase; a root made with another list is made again.
packages=systemd,systemd-timesyncd,udev,kmod,dbus,i2c-tools
layout=2 # the root readable by all
[ -e "$tar" ] && [ "$(cat "$tar.packages" 2>/dev/null)" = "$packages $layout" ] && exit 0

# The foreign second stage runs ARM binaries through the kernel's binfmt_misc.
handler=qemu-aarch64
[ "$arch" = armhf ] && handler=qemu-arm
[ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
update-binfmts --enable "$handler" >/dev/null 2>&1 || true
[ -e "/proc/sys/fs/binfmt_misc/$handler" ] || { echo "root.sh: no $handler binfmt handler (qemu-user-static)" >&2; exit 1; }

archive=$("$(dirname "$0")/../../scripts/debian-archive.sh")
root=$(mktemp -d "$cache/root.XXXXXX")
# The root's own mode goes into the tar: mktemp's 0700 would keep every
# service that runs as its own user (systemd-timesyncd) out of /.
chmod 0755 "$root"
# debootstrap can leave the root's /proc mounted: nothing of the host may go
# into the root, and nothing mounted may be removed with it.
unmount_inside() { awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r | xargs -r -n1 umount -l; }
trap 'unmount_inside; rm -rf "$root"' EXIT
debootstrap --arch="$arch" --variant=minbase --include="$packages" \
  bookworm "$root" "$archive" >"$cache/debootstrap-$arch.log" 2>&1 ||
  { tail -n 20 "$cache/debootstrap-$arch.log" >&2; exit 1; }

for unit in getty@tty1.service serial-getty@ttyS1.service serial-getty@ttyAMA0.service console-getty.service systemd-firstboot.service \
  apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer e2scrub_reap.service \
  fstrim.timer systemd-tmpfiles-clean.timer systemd-pstore.service dbus.service dbus.socket systemd-logind.service; do
  ln -sf /dev/null "$root/etc/systemd/system/$unit"
done
echo 0123456789abcdef0123456789abcdef >"$root/etc/machine-id"
echo pi >"$root/etc/hostname"
rm -rf "$root"/usr/share/{doc,man,info,locale}/* "$root"/var/cache/apt/*.bin "$root"/var/lib/apt/lists/*_Packages
unmount_inside
tar -C "$root" --one-file-system -cf "$tar.part" . && mv "$tar.part" "$tar" && echo "$packages $layout" >"$tar.packages"
