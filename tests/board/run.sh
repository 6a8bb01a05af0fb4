#!/usr/bin/env bash
# Board test: boots an emulated AST2600 board (32-bit ARM) under qemu-system-arm
# with Debian's armhf kernel, loads its real I2C controller driver and i2c-dev,
# attaches clock chips at 0x68, and runs the cross-built static rtcsync inside
# against the cases in guest/cases.sh. Exits 0 only if every case passed.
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
rm -rf "$work"
fs=$work/initramfs
mkdir -p "$fs"/{bin,devall,dev,proc,sys,tmp,lib/modules}
cp "$cache/root/bin/busybox" "$build/armhf/rtcsync" "$build/armhf/board-helper" "$fs/bin/"
cp "$cache/root/lib/modules/$version/kernel/drivers/i2c/busses/i2c-aspeed.ko" \
   "$cache/root/lib/modules/$version/kernel/drivers/i2c/i2c-dev.ko" "$fs/lib/modules/"
for zone in UTC Europe/Berlin Asia/Kolkata America/New_York; do
  mkdir -p "$fs/usr/share/zoneinfo/$(dirname "$zone")"
  cp -L "/usr/share/zoneinfo/$zone" "$fs/usr/share/zoneinfo/$zone"
done
cp "$here/guest/init.sh" "$fs/init"
cp "$here/guest/cases.sh" "$fs/cases.sh"
chmod +x "$fs/init"
(cd "$fs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# Without the real timer frequency the guest clock runs at 8/9 speed.
cp "$cache/root/usr/lib/$kernel/aspeed-ast2600-evb.dtb" "$work/board.dtb"
fdtput -t u "$work/board.dtb" /timer clock-frequency 1000000000

log=$work/console.log
timeout 600 "$cache/root/usr/bin/qemu-system-arm" -M ast2600-evb -nographic -no-reboot -monitor none \
  -L "$cache/root/usr/share/qemu" \
  -kernel "$cache/root/boot/vmlinuz-$version" -initrd "$work/initrd.gz" -dtb "$work/board.dtb" \
  -append "console=ttyS4,115200 panic=-1 quiet" \
  -device at24c-eeprom,bus=aspeed.i2c.bus.1,address=0x68,rom-size=256 \
  -device ds1338,bus=aspeed.i2c.bus.2,address=0x68 \
  -rtc base=utc,clock=host </dev/null | tr -d '\r' >"$log" || true

grep '^BOARD\|^  std' "$log" || true
if ! grep -q '^BOARD RESULT pass=[0-9]* fail=0$' "$log"; then
  echo "board test failed; the console is in $log" >&2
  exit 1
fi
