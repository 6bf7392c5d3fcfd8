#!/usr/bin/env bash
# Prints the Debian archive that every chroot and guest of the tests is made
# from, or with "security" the security archive: SCALE_READER_DEBIAN_MIRROR or
# SCALE_READER_DEBIAN_SECURITY_MIRROR where set, else the one this machine's
# apt sources name (one-line or deb822), else deb.debian.org's.
#   scripts/lib/debian-mirror.sh [security]
set -euo pipefail
case ${1:-main} in
  main) url=${SCALE_READER_DEBIAN_MIRROR:-} default=http://deb.debian.org/debian ;;
  security)
    url=${SCALE_READER_DEBIAN_SECURITY_MIRROR:-} default=http://deb.debian.org/debian-security ;;
  *) echo "usage: scripts/lib/debian-mirror.sh [security]" >&2; exit 2 ;;
esac
sources=/etc/apt/sources.list.d/debian.sources
[[ -f "$sources" ]] || sources=/etc/apt/sources.list
if [[ -z "$url" && -f "$sources" ]]; then
  url=$(awk -v want="${1:-main}" '
    function take(uri, suites) {
      if ((suites ~ /-security/) == (want == "security") && !(want in found)) {
        found[want] = 1; print uri
      }
    }
    $1 == "deb" { sub(/\[[^]]*\] */, ""); $0 = $0; take($2, $3); next }
    /^URIs:/ { uri = $2 }
    /^Suites:/ { suites = $0 }
    /^$/ { if (uri != "") take(uri, suites); uri = ""; suites = "" }
    END { if (uri != "") take(uri, suites) }' "$sources")
fi
echo "${url:-$default}"
