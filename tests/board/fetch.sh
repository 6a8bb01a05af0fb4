#!/usr/bin/env bash
# Fetches what the board test boots, from Debian's archive, into a cache
# folder (default build/board-cache): the armhf kernel with its device trees
# and modules, armhf busybox, and qemu-system-arm from bookworm-backports
# (its at24c model keeps the register pointer right). Nothing is installed
# system-wide except the packages named in .ci/run; the backports list lives
# in the cache, not in /etc/apt.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cache=${1:-$root/build/board-cache}
mkdir -p "$cache/debs" "$cache/apt/lists/partial" "$cache/root"
cache=$(cd "$cache" && pwd)

if [ -e "$cache/ready" ]; then exit 0; fi

# armhf packages come from the machine's own sources.
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
apt-get update -qq

cat >"$cache/apt/sources.list" <<'LIST'
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-backports main
LIST
backports=(-o "Dir::Etc::SourceList=$cache/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
           -o "Dir::State::Lists=$cache/apt/lists" -o APT::Architectures::=amd64)
apt-get "${backports[@]}" update -qq

kernel=$(apt-cache depends linux-image-armmp:armhf | sed -n 's/.*Depends: \(linux-image-[0-9].*-armmp\).*/\1/p' | head -n1)
[ -n "$kernel" ] || { echo "fetch.sh: no armmp kernel package found" >&2; exit 1; }

cd "$cache/debs"
rm -f ./*.deb
apt-get download "$kernel:armhf" busybox-static:armhf
apt-get "${backports[@]}" download qemu-system-arm qemu-system-data
for deb in ./*.deb; do dpkg-deb -x "$deb" "$cache/root"; done
# The backports QEMU runs on the machine's own libraries.
mapfile -t libs < <(dpkg-deb -f qemu-system-arm_*.deb Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | grep -v '^qemu-\|^$')
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${libs[@]}" >/dev/null
echo "$kernel" >"$cache/kernel-package"
touch "$cache/ready"
