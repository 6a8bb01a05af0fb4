#!/usr/bin/env bash
# The one way rtcsync's package is made: dpkg-buildpackage, on a copy of the
# source tree (so the tree stays clean), natively or cross for ARCH.
#   scripts/build-deb.sh [ARCH [OUT]]
# ARCH: the build machine's own by default, built with its source package
# and its tests; armhf or arm64 cross-build, binary only, with the cross and
# nocheck profiles. What dpkg-buildpackage makes (.deb, .dsc, .changes) lands
# in OUT, build-deb/ARCH by default; the last line printed is the .deb.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
native=$(dpkg --print-architecture)
arch=${1:-$native}
out=${2:-$src/build-deb/$arch}
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)

rm -rf "$out"
mkdir -p "$out/rtcsync-$version"
# What git knows of, and what is new beside it: never a build tree.
(cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$out/rtcsync-$version")
args=(-us -uc -Jauto)
# A cross build cannot run what it builds: no tests there.
[ "$arch" = "$native" ] || { args+=(-b -a "$arch" -Pcross,nocheck); export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }nocheck"; }
(cd "$out/rtcsync-$version" && dpkg-buildpackage "${args[@]}") >"$out/build.log" 2>&1 || {
  tail -40 "$out/build.log" >&2
  echo "build-deb: dpkg-buildpackage failed for $arch; the whole log is $out/build.log" >&2
  exit 1
}
rm -rf "$out/rtcsync-$version"
ls "$out"/rtcsync_"$version"_"$arch".deb
