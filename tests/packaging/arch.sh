#!/usr/bin/env bash
# The package's architecture is what the compiler builds, as dpkg names it,
# whatever the kernel's machine says: under linux32 (an i686 machine around
# this 64-bit userland) the label must still be dpkg's.
#   tests/packaging/arch.sh SOURCE_DIR
set -euo pipefail
command -v linux32 >/dev/null && command -v dpkg >/dev/null || { echo "arch: linux32 or dpkg is missing"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
linux32 cmake -S "$1" -B "$dir" -DRTCSYNC_BUILD_TESTS=OFF >/dev/null
label=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$dir/CPackConfig.cmake")
machine=$(linux32 uname -m)
[ "$label" = "$(dpkg --print-architecture)" ] || { echo "arch: labelled $label on a $machine machine, dpkg says $(dpkg --print-architecture)"; exit 1; }
echo "arch: labelled $label on a $machine machine, as dpkg says"
