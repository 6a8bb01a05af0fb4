#!/usr/bin/env bash
# Fetches what the board test boots, from Debian's archive, into a cache
# folder (default build/board-cache): Debian's armhf (armmp) and arm64
# kernels of one release with their device trees and modules, busybox for
# both, and qemu-system-arm (with qemu-system-aarch64) from bookworm-backports.
# Nothing is installed system-wide except that QEMU's libraries and the
# packages named in .ci/run; the backports list lives in the cache, not in
# /etc/apt.
#   tests/board/fetch.sh [CACHE]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cache=${1:-$root/build/board-cache}
mkdir -p "$cache/debs" "$cache/apt/lists/partial"
cache=$(cd "$cache" && pwd)

# The layout this script makes; an older cache is fetched anew.
if [ -e "$cache/ready-2" ]; then exit 0; fi

for arch in armhf arm64; do
  grep -qx "$arch" <<<"$(dpkg --print-foreign-architectures)" || dpkg --add-architecture "$arch"
done
apt-get update -qq

cat >"$cache/apt/sources.list" <<'LIST'
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-backports main
LIST
backports=(-o "Dir::Etc::SourceList=$cache/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
           -o "Dir::State::Lists=$cache/apt/lists" -o APT::Architectures::=amd64)
apt-get "${backports[@]}" update -qq

armmp=$(apt-cache depends linux-image-armmp:armhf | sed -n 's/.*Depends: \(linux-image-[0-9].*-armmp\).*/\1/p' | head -n1)
[ -n "$armmp" ] || { echo "fetch.sh: no armmp kernel package found" >&2; exit 1; }
version=${armmp#linux-image-}
version=${version%-armmp}

cd "$cache/debs"
rm -f ./*.deb
apt-get download "$armmp:armhf" "linux-image-$version-arm64:arm64" busybox-static:armhf busybox-static:arm64
apt-get "${backports[@]}" download qemu-system-arm qemu-system-data
rm -rf "$cache/armhf" "$cache/arm64" "$cache/qemu"
for deb in ./*.deb; do
  case "$deb" in
  *_armhf.deb) dest=$cache/armhf ;;
  *_arm64.deb) dest=$cache/arm64 ;;
  *) dest=$cache/qemu ;;
  esac
  dpkg-deb -x "$deb" "$dest"
done
# The backports QEMU runs on the machine's own libraries.
mapfile -t libs < <(dpkg-deb -f qemu-system-arm_*.deb Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | grep -v '^qemu-\|^$')
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${libs[@]}" >/dev/null
echo "$version" >"$cache/kernel-version"
touch "$cache/ready-2"
