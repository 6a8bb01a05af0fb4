#!/usr/bin/env bash
# The words kept true: the README's install table names what the install
# puts in place and nothing else, and so do the man pages' FILES; the metrics the docs name are those the
# code writes; the README and rtcsync-status(1) name every
# alert rule the rules file holds, and the README counts them; the man pages
# as built carry no placeholder; no man page tells to enable an NTP client's
# wait unit (with one, an offline boot never finishes).
#   tests/docs.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
failed=0
fail() { echo "docs: $*" >&2; failed=1; }

DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
# The table: from "It installs" to the first line after it that is no row.
table=$(awk '/^It installs/ { on = 1; next } on && /^\|/ { print; seen = 1; next } on && seen { exit }' "$src/README.md")
# Each backticked name, a brace list spelt out.
expand() { grep -o '`[^`]*`' | tr -d '`' | while read -r name; do
  if [[ $name == *'{'* ]]; then eval "printf '%s\n' $name"; else printf '%s\n' "$name"; fi
done; }
# What the table names in its first column, and anywhere in it.
names=$(grep -o '^| [^|]*' <<<"$table" | expand)
mentioned=$(expand <<<"$table")
# What the package adds that the install does not: Debian's documents and overrides, and the state directory.
package_only='^(copyright|changelog\.gz|/usr/share/lintian/overrides/rtcsync|/var/lib/rtcsync)$'
while IFS= read -r file; do
  case $file in
  /usr/lib/systemd/* | /usr/lib/udev/*) name=${file#/usr} ;;
  /usr/share/man/man*/*.gz) base=${file##*/} base=${base%.gz} name="${base%.*}(${base##*.})" ;;
  *) name=$file ;;
  esac
  grep -qxF "$name" <<<"$mentioned" || fail "the README's install table lacks $name (installed as $file)"
done < <(cd "$stage" && find . -type f | sed 's|^\.||' | sort)
while IFS= read -r name; do
  [[ $name =~ $package_only ]] && continue
  case $name in
  *'('*')') base=${name%(*} section=${name##*(} section=${section%)} path=/usr/share/man/man$section/$base.$section.gz ;;
  *) path=$name ;;
  esac
  # Units and rules under /lib or /usr/lib, as the build was configured (Debian's build names /lib).
  [ -e "$stage$path" ] || { [[ $path == /lib/* ]] && [ -e "$stage/usr$path" ]; } || fail "the README's install table names $name, which the install does not put in place"
done <<<"$names"

# The man pages' FILES: each path of the package's own they name is installed,
# and each unit, program, rule and example installed is named in one of them.
man_files() { awk '/^\.SH FILES/ { on = 1; next } /^\.SH/ { on = 0 } on' "$1" | sed 's/\\-/-/g' |
  grep -o '\(^\|[ ,(]\)/\(usr\|lib\)/[A-Za-z0-9_./-]*' | sed 's/^[ ,(]//; s/[.,]$//'; }
in_files=$(for page in "$src"/man/*; do man_files "$page" | sed "s|^|${page##*/} |"; done)
while read -r page path; do
  [[ $path == /usr/share/zoneinfo ]] && continue
  [ -e "$stage$path" ] || { [[ $path == /lib/* ]] && [ -e "$stage/usr$path" ]; } ||
    fail "$page's FILES names $path, which the install does not put in place"
done <<<"$in_files"
while IFS= read -r file; do
  grep -qE " (/usr)?${file#/usr}\$" <<<"$in_files" || fail "no man page's FILES names $file, which the install puts in place"
done < <(cd "$stage" && find . -type f | sed 's|^\.||' | grep -E '^/usr/(lib/systemd|lib/udev|libexec|share/doc/rtcsync/examples)/' | sort)

rules=$(grep -o '^ *- alert: [A-Za-z0-9]*' "$src/packaging/rtcsync-alerts.yml" | awk '{ print $3 }')
count=$(wc -l <<<"$rules")
words=(zero one two three four five six seven eight nine ten eleven twelve)
grep -qi "^${words[$count]} alert rules" "$src/README.md" || fail "the README does not say ${words[$count]} alert rules"
for rule in $rules; do
  grep -q "^| \`$rule\` |" "$src/README.md" || fail "the README's alert table lacks $rule"
  grep -qx "\.B $rule" "$src/man/rtcsync-status.1" || fail "rtcsync-status(1)'s ALERTS lacks $rule"
done
# The metrics, from the code that writes them: each in the README's table and
# in a man page's METRICS (the follower's in its own), and neither naming one
# the code does not write; each metric the alert rules read is one it writes.
written=$(grep -o '"rtcsync_[a-z_]*' "$src/timekeeping/Metrics.cpp" | tr -d '"' | sort -u)
metrics_table=$(awk '/^\| metric \| what \|/ { on = 1; next } on && /^\|/ { print; next } on { exit }' "$src/README.md")
man_metrics() { awk '/^\.SH METRICS/ { on = 1; next } /^\.SH/ { on = 0 } on' "$1"; }
in_pages=$(for page in "$src"/man/*; do man_metrics "$page"; done)
for name in $written; do
  grep -q "\`$name[\`{]" <<<"$metrics_table" || fail "the README's metrics table lacks $name, which the code writes"
  case $name in
  rtcsync_follow_*) page=$src/man/rtcsync-follow.service.8 ;;
  *) page=$src/man/rtcsync-set-time.service.8 ;;
  esac
  man_metrics "$page" | grep -qw -- "$name" || fail "${page##*/}'s METRICS lacks $name, which the code writes"
done
for name in $(grep -o 'rtcsync_[a-z_]*' <<<"$metrics_table$in_pages" | sort -u) \
  $(grep -o 'rtcsync_[a-z_]*' "$src/packaging/rtcsync-alerts.yml" | sort -u); do
  grep -qx "$name" <<<"$written" || fail "the docs or the alert rules name $name, which the code does not write"
done
for page in "$build"/man/*; do
  ! grep -n '@[A-Z_]*@' "$page" || fail "$page carries a placeholder"
done
! grep -n -i -E 'wait-sync|chrony.?.?wait|ntpsec.?.?wait|wait unit' "$src"/man/* | grep -v -i -E '\bno\b|\bnot\b|\bnever\b' ||
  fail "a man page speaks of an NTP client's wait unit but not to say none is needed"
# With a wait unit an offline boot stays starting until the network or the unit gives up: it does finish.
! grep -n -i 'never finishes' "$src"/man/* "$src/README.md" || fail "the docs say a boot never finishes, which it does"
[ "$failed" = 0 ] && echo "docs: the README and the man pages say what the install and the rules hold"
exit "$failed"
