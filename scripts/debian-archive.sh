#!/usr/bin/env bash
# Prints the Debian archive this machine's apt takes bookworm's main from
# (its sources.list or deb822 .sources, through apt itself), so that what
# the tests fetch comes from the same mirror or proxy as everything else.
#   scripts/debian-archive.sh
set -euo pipefail
uri=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' |
  awk '$2 == "bookworm" && $3 == "main" { sub(/\/$/, "", $1); print $1; exit }')
[ -n "$uri" ] || { echo "debian-archive.sh: apt has no source for bookworm main; add one to /etc/apt/sources.list.d" >&2; exit 1; }
echo "$uri"
