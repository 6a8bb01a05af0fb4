#!/usr/bin/env bash
# Board test: boots two emulated 32-bit ARM boards (AST2600 with i2c-aspeed,
# i.MX6 SABRE Lite with i2c-imx) under qemu-system-arm with Debian's armhf
# kernel, loads the real I2C controller driver and i2c-dev, attaches clock
# chips at 0x68, and runs the cross-built static rtcsync inside against the
# cases in guest/cases.sh. Exits 0 only if every case passed on both.
#   tests/board/run.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(mkdir -p "${1:-$root/build}" && cd "${1:-$root/build}" && pwd)
cache=${BOARD_CACHE:-$build/board-cache}
work=$build/board

"$here/fetch.sh" "$cache"
cmake -S "$root" -B "$build/armhf" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DRTCSYNC_STATIC=ON -DRTCSYNC_BOARD_HELPER=ON >/dev/null
cmake --build "$build/armhf" -j"$(nproc)" >/dev/null

kernel=$(cat "$cache/kernel-package")
version=${kernel#linux-image-}
modules=$cache/root/lib/modules/$version/kernel/drivers/i2c
qemu=$cache/root/usr/bin/qemu-system-arm

# initramfs DIR MODULE NOACK: busybox, the tools, zones, the cases, one controller driver.
initramfs() {
  local fs=$1/initramfs
  mkdir -p "$fs"/{bin,devall,dev,proc,sys,tmp,etc,lib/modules}
  cp "$cache/root/bin/busybox" "$build/armhf/rtcsync" "$build/armhf/board-helper" "$fs/bin/"
  cp "$modules/busses/$2.ko" "$modules/i2c-dev.ko" "$fs/lib/modules/"
  for zone in UTC Europe/Berlin Asia/Kolkata America/New_York; do
    mkdir -p "$fs/usr/share/zoneinfo/$(dirname "$zone")"
    cp -L "/usr/share/zoneinfo/$zone" "$fs/usr/share/zoneinfo/$zone"
  done
  echo "$3" >"$fs/etc/noack"
  cp "$here/guest/init.sh" "$fs/init"
  cp "$here/guest/cases.sh" "$fs/cases.sh"
  chmod +x "$fs/init"
  (cd "$fs" && find . | cpio -o -H newc --quiet | gzip -1) >"$1/initrd.gz"
}

# boot NAME MACHINE DTB CONSOLE BUS-PREFIX: runs the cases, leaves the console in $work/NAME.log.
boot() {
  local dir=$work/$1 log=$work/$1.log
  cp "$cache/root/usr/lib/$kernel/$3" "$dir/board.dtb"
  [ "$2" = ast2600-evb ] && fdtput -t u "$dir/board.dtb" /timer clock-frequency 1000000000
  "$qemu" -M "$2" -m 1G -nographic -no-reboot -monitor none -L "$cache/root/usr/share/qemu" \
    -kernel "$cache/root/boot/vmlinuz-$version" -initrd "$dir/initrd.gz" -dtb "$dir/board.dtb" \
    -append "console=$4,115200 panic=-1 quiet" \
    -device "at24c-eeprom,bus=${5}1,address=0x68,rom-size=256" -device "ds1338,bus=${5}2,address=0x68" \
    -rtc base=utc,clock=host </dev/null >"$dir/console" 2>&1 &
  local pid=$!
  # Some boards cannot reset themselves: stop QEMU once the cases have reported.
  for ((waited = 0; waited < 600; waited++)); do
    [ -e "$dir/console" ] && grep -q '^BOARD RESULT' "$dir/console" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  sleep 1
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  tr -d '\r' <"$dir/console" >"$log"
  echo "== $1 ($2)"
  grep '^BOARD\|^  std' "$log" || true
  grep -q '^BOARD RESULT pass=[0-9]* fail=0$' "$log"
}

rm -rf "$work"
failed=0
# name, QEMU machine, device tree, console, QEMU's I2C bus prefix, controller driver, errno of no answer
while read -r name machine dtb console prefix driver noack; do
  mkdir -p "$work/$name"
  initramfs "$work/$name" "$driver" "$noack"
  boot "$name" "$machine" "$dtb" "$console" "$prefix" || { echo "board test failed on $name; see $work/$name.log" >&2; failed=1; }
done <<'BOARDS'
ast2600 ast2600-evb aspeed-ast2600-evb.dtb ttyS4 aspeed.i2c.bus. i2c-aspeed ENXIO
sabrelite sabrelite imx6q-sabrelite.dtb ttymxc0 i2c-bus. i2c-imx ETIMEDOUT
BOARDS
exit "$failed"
