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

. "$here/boards.sh"
prepare "$build/board"

package armhf
package arm64

start ast2600 ast2600-evb all
start sabrelite sabrelite all
start raspi2b raspi2b all
start raspi2b-pi-os raspi2b pi
start raspi3b raspi3b all
start raspi3b-pi-os raspi3b pi
finish
