#!/usr/bin/env bash
# Board test: boots emulated ARM boards side by side under QEMU with Debian's
# kernels, loads each board's real I2C controller driver and i2c-dev,
# attaches a plain register file (bus 1) and a DS1338-compatible clock (bus 2)
# at 0x68, and runs the rtcsync that ships, taken out of the .deb for the
# board's architecture, against guest/cases.sh. The Raspberry Pi boards boot a
# second time as Raspberry Pi OS sets them up (only the header bus, which is
# /dev/i2c-1) for guest/pi-cases.sh. Exits 0 only if every case passed on
# every board.
#   tests/board/run.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(mkdir -p "${1:-$root/build}" && cd "${1:-$root/build}" && pwd)
cache=${BOARD_CACHE:-$build/board-cache}
work=$build/board

"$here/fetch.sh" "$cache"
version=$(cat "$cache/kernel-version")
rm -rf "$work"
mkdir -p "$work"

# package ARCH: the package that ships for ARCH, built with its preset and
# unpacked in $work/ARCH/root, and the guest helper beside it.
package() {
  local arch=$1
  (cd "$root" && cmake --preset "$arch" >/dev/null && cmake --build --preset "$arch" -j"$(nproc)" >/dev/null &&
    cd "build-$arch" && cpack >/dev/null)
  mkdir -p "$work/$arch/root"
  dpkg-deb -x "$(ls "$root/build-$arch"/rtcsync_*_"$arch".deb)" "$work/$arch/root"
  cmake -S "$root" -B "$build/board-helper-$arch" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DRTCSYNC_BUILD_TESTS=OFF -DRTCSYNC_BOARD_HELPER=ON >/dev/null
  cmake --build "$build/board-helper-$arch" --target board-helper -j"$(nproc)" >/dev/null
}

flavour() { [ "$1" = armhf ] && echo armmp || echo arm64; }

# initramfs DIR ARCH DRIVER NOACK LAYOUT: busybox, the package, the helper,
# zones, the cases and one controller driver.
initramfs() {
  local fs=$1/initramfs arch=$2 kernel=$version-$(flavour "$2")
  local modules=$cache/$arch/lib/modules/$kernel/kernel/drivers/i2c
  mkdir -p "$fs"/{bin,devall,dev,proc,sys,tmp,etc,lib/modules}
  cp -a "$work/$arch/root/." "$fs/"
  cp "$cache/$arch/bin/busybox" "$build/board-helper-$arch/board-helper" "$fs/bin/"
  cp "$modules/busses/$3.ko" "$modules/i2c-dev.ko" "$fs/lib/modules/"
  for zone in UTC Europe/Berlin Asia/Kolkata America/New_York; do
    mkdir -p "$fs/usr/share/zoneinfo/$(dirname "$zone")"
    cp -L "/usr/share/zoneinfo/$zone" "$fs/usr/share/zoneinfo/$zone"
  done
  echo "$4" >"$fs/etc/noack"
  cp "$here/guest/init.sh" "$fs/init"
  cp "$here/guest/cases.sh" "$here/guest/pi-cases.sh" "$here/guest/expect.sh" "$fs/"
  [ "$5" = pi ] && mv "$fs/pi-cases.sh" "$fs/cases.sh"
  chmod +x "$fs/init"
  (cd "$fs" && find . | cpio -o -H newc --quiet | gzip -1) >"$1/initrd.gz"
}

# devicetree DIR ARCH DTB MACHINE LAYOUT: the board's tree, patched for the test.
devicetree() {
  local dtb=$1/board.dtb
  cp "$cache/$2/usr/lib/linux-image-$version-$(flavour "$2")/$3" "$dtb"
  case $4 in
  ast2600-evb) fdtput -t u "$dtb" /timer clock-frequency 1000000000 ;;
  raspi*)
    # The BSC controllers, numbered as Raspberry Pi OS numbers them rather
    # than in probe order; only the header bus (1) in its layout.
    local -a bsc=(/soc/i2c@7e205000 /soc/i2c@7e804000 /soc/i2c@7e805000)
    for n in 0 1 2; do fdtput -t s "$dtb" /aliases "i2c$n" "${bsc[n]}"; done
    if [ "$5" = pi ]; then
      for n in 0 2; do fdtput -t s "$dtb" "${bsc[n]}" status disabled; done
    fi
    ;;
  esac
}

# boot NAME ARCH MACHINE DTB CONSOLE BUS-PREFIX DRIVER NOACK LAYOUT: runs the
# cases, leaves the console in $work/NAME.log and "pass" or "fail" in $work/NAME.result.
boot() {
  local name=$1 arch=$2 machine=$3 console=$5 prefix=$6 layout=$9
  local dir=$work/$name kernel=$version-$(flavour "$2") qemu=qemu-system-arm serial=(-serial stdio) append=""
  mkdir -p "$dir"
  initramfs "$dir" "$arch" "$7" "$8" "$layout"
  devicetree "$dir" "$arch" "$4" "$machine" "$layout"
  [ "$arch" = arm64 ] && qemu=qemu-system-aarch64
  # The Pi 3 tree gives the PL011 to Bluetooth: its console is the mini UART, QEMU's second port.
  [ "$machine" = raspi3b ] && serial=(-serial null -serial stdio)
  # A long TLB flush after boot slows every later case on raspi2b without it.
  [ "$machine" = raspi2b ] && append=" rodata=off"
  "$cache/qemu/usr/bin/$qemu" -M "$machine" -m 1G -display none -monitor none "${serial[@]}" -no-reboot \
    -L "$cache/qemu/usr/share/qemu" -kernel "$cache/$arch/boot/vmlinuz-$kernel" -initrd "$dir/initrd.gz" \
    -dtb "$dir/board.dtb" -append "console=$console,115200 panic=-1 quiet$append" \
    -device "at24c-eeprom,bus=${prefix}1,address=0x68,rom-size=256" -device "ds1338,bus=${prefix}2,address=0x68" \
    -rtc base=utc,clock=host </dev/null >"$dir/console" 2>&1 &
  local pid=$!
  # Some boards cannot reset themselves: stop QEMU once the cases have reported.
  for ((waited = 0; waited < 900; waited++)); do
    grep -q '^BOARD RESULT' "$dir/console" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  sleep 1
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  tr -d '\r' <"$dir/console" >"$work/$name.log"
  if grep -q '^BOARD RESULT pass=[0-9]* fail=0$' "$work/$name.log"; then echo pass; else echo fail; fi >"$work/$name.result"
}

package armhf
package arm64

# name, architecture, QEMU machine, device tree, console, QEMU's I2C bus
# prefix, controller driver, errno of no answer, bus layout
boards=()
while read -r name arch machine dtb console prefix driver noack layout; do
  boot "$name" "$arch" "$machine" "$dtb" "$console" "$prefix" "$driver" "$noack" "$layout" &
  boards+=("$name")
done <<'BOARDS'
ast2600 armhf ast2600-evb aspeed-ast2600-evb.dtb ttyS4 aspeed.i2c.bus. i2c-aspeed ENXIO all
sabrelite armhf sabrelite imx6q-sabrelite.dtb ttymxc0 i2c-bus. i2c-imx ETIMEDOUT all
raspi2b armhf raspi2b bcm2836-rpi-2-b.dtb ttyAMA0 i2c-bus. i2c-bcm2835 EREMOTEIO all
raspi2b-pi-os armhf raspi2b bcm2836-rpi-2-b.dtb ttyAMA0 i2c-bus. i2c-bcm2835 EREMOTEIO pi
raspi3b arm64 raspi3b broadcom/bcm2837-rpi-3-b.dtb ttyS1 i2c-bus. i2c-bcm2835 EREMOTEIO all
raspi3b-pi-os arm64 raspi3b broadcom/bcm2837-rpi-3-b.dtb ttyS1 i2c-bus. i2c-bcm2835 EREMOTEIO pi
BOARDS
wait

failed=0
for name in "${boards[@]}"; do
  echo "== $name"
  grep '^BOARD\|^  std' "$work/$name.log" || true
  if [ "$(cat "$work/$name.result" 2>/dev/null)" != pass ]; then
    echo "board test failed on $name; see $work/$name.log" >&2
    failed=1
  fi
done
exit "$failed"
