#!/usr/bin/env bash
# scripts/release numbers only a version above the current one and written
# as X.Y.Z with no leading zeros; a refusal leaves debian/changelog as it was.
# Run on a copy holding a changelog of its own at 1.0.0.
#   release_test.sh
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
. "$source_dir/scripts/lib/changelog.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/debian"
cp "$source_dir/scripts/release" "$work/scripts/"
cat >"$work/debian/changelog" <<'ENTRY'
scale-reader (1.0.0) unstable; urgency=medium

  * First release.

 -- A Maintainer <maintainer@scale-reader.invalid>  Mon, 21 Dec 2026 08:00:00 +0000
ENTRY
cp "$work/debian/changelog" "$work/changelog.before"

# version  what scripts/release does
cases='1.0.0   refuses
0.9.9   refuses
01.0.1  refuses
1.01.0  refuses
1.1     refuses
1.1.0.1 refuses
v1.1.0  refuses
1.1.0   accepts'
while read -r version expected; do
  status=0
  output=$(cd "$work" && DEBFULLNAME='' DEBEMAIL='' scripts/release "$version" "A change." 2>&1) ||
    status=$?
  top=$(changelog_version "$work/debian/changelog")
  if [[ $expected == refuses ]]; then
    [[ $status -ne 0 ]] && cmp -s "$work/debian/changelog" "$work/changelog.before" ||
      fail "$version: not refused, or the changelog changed (status $status, top $top): $output"
  else
    [[ $status -eq 0 && $top == "$version" ]] ||
      fail "$version: not taken (status $status, top $top): $output"
    grep -q '^  \* A change\.$' "$work/debian/changelog" || fail "$version: the change is not in the entry"
  fi
  echo "$version: $expected"
done <<<"$cases"
