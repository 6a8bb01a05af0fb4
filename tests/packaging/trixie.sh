#!/usr/bin/env bash
# The source package built and checked on Debian 13 (trixie), as its
# buildds build it: a fresh trixie chroot with the build dependencies, the
# package built there from what git tracks with its tests on (a compiler
# that finds a missing include fails here), lintian --pedantic on the .deb
# and the .dsc, then the package installed there and its simulated-chip
# autopkgtest run against it. Needs root and debootstrap; fetches from the
# machine's Debian mirror.
#   tests/packaging/trixie.sh [WORK_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$root/build-trixie}
chroot=$work/chroot
mirror=$("$root/scripts/debian-archive.sh")
if [ ! -e "$chroot/etc/trixie-ready" ]; then
  rm -rf "$chroot" && mkdir -p "$chroot"
  debootstrap --variant=minbase trixie "$chroot" "$mirror" >"$work/debootstrap.log"
  echo "deb $mirror trixie main" >"$chroot/etc/apt/sources.list"
  chroot "$chroot" sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    build-essential debhelper cmake pkgconf systemd-dev libgtest-dev tzdata lintian' >"$work/install.log"
  touch "$chroot/etc/trixie-ready"
fi
# The tests fork, lock and read /proc as on any build machine.
mounted=()
for fs in proc dev sys; do
  mountpoint -q "$chroot/$fs" || { mount --rbind "/$fs" "$chroot/$fs" && mount --make-rslave "$chroot/$fs" && mounted+=("$chroot/$fs"); }
done
trap 'for m in "${mounted[@]}"; do umount -R "$m"; done' EXIT
version=$(cd "$root" && dpkg-parsechangelog -S Version)
rm -rf "$chroot/build" && mkdir -p "$chroot/build/rtcsync-$version"
git -C "$root" archive HEAD | tar -x -C "$chroot/build/rtcsync-$version"
chroot "$chroot" sh -c "cd /build/rtcsync-$version && DEB_BUILD_OPTIONS='${DEB_BUILD_OPTIONS:-}' dpkg-buildpackage -us -uc" \
  >"$work/build.log" 2>&1 || { tail -n 60 "$work/build.log"; echo "trixie.sh: the build failed" >&2; exit 1; }
grep -E '^[0-9]+% tests passed' "$work/build.log"
chroot "$chroot" sh -c "cd /build && dpkg-deb -c rtcsync_${version}_*.deb | grep -E 'systemd/system/|udev/rules.d/' &&
  lintian --pedantic --fail-on error,warning --display-info rtcsync_${version}_*.deb rtcsync_${version}.dsc"
echo "trixie.sh: built and tested on trixie, lintian clean at the pedantic level"
# The autopkgtest as its testbed runs it: the package installed, the test from the unpacked source.
chroot "$chroot" sh -c "cd /build && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./rtcsync_${version}_*.deb >/dev/null &&
  cd rtcsync-$version && AUTOPKGTEST_TMP=\$(mktemp -d) sh debian/tests/simulated-chip" >"$work/autopkgtest.log" 2>&1 ||
  { status=$?; cat "$work/autopkgtest.log"; [ "$status" = 77 ] && echo "trixie.sh: simulated-chip skipped" && exit 0; echo "trixie.sh: the simulated-chip test failed" >&2; exit 1; }
grep -E '^(PASS|SKIP)' "$work/autopkgtest.log"
chroot "$chroot" sh -c "DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq rtcsync >/dev/null"
echo "trixie.sh: the simulated-chip autopkgtest passes on trixie"
