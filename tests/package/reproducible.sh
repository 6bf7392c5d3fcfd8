#!/usr/bin/env bash
# Two builds of the package that differ in what Debian's reproducible builds
# vary must be bit-identical: time (faketime, over a year ahead), build path,
# locale, time zone, umask, user and home, host name, kernel version, and the
# number of jobs. The second runs as nobody from a copy of the tree of its
# own, under the temporary directory (nobody might not reach into the
# checkout). scripts/build-deb runs the tests of the native one. diffoscope
# shows where they differ. Root: the second build changes user and host name.
#   tests/package/reproducible.sh ARCH   the builds in build-qa/repro-ARCH/1 and 2
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/debian-machine.sh
arch=${1:?usage: tests/package/reproducible.sh ARCH}
dir=$PWD/build-qa/repro-$arch
second_root=$(mktemp -d "${TMPDIR:-/tmp}/scale-reader-second-build.XXXXXX")
trap 'rm -rf "$second_root"' EXIT

# Debug files are named by build id, so diffoscope does not pair them up
# inside the packages: compared here apart, they show what changed the id.
debug_files() {  # package, package
  local one two
  mkdir "$second_root/debug"
  dpkg-deb -x "$1" "$second_root/debug/1"
  dpkg-deb -x "$2" "$second_root/debug/2"
  one=$(find "$second_root/debug/1" -name '*.debug')
  two=$(find "$second_root/debug/2" -name '*.debug')
  if [[ -n "$one" && -n "$two" && "$one" != *$'\n'* && "$two" != *$'\n'* ]]; then
    echo "the debug files, apart:"
    diffoscope --text - "$one" "$two" | head -n 200 || true
  fi
  rm -rf "$second_root/debug"
}

rm -rf "$dir"
mkdir -p "$dir"
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C TZ=UTC \
  DEB_BUILD_OPTIONS=parallel=1 \
  sh -c 'umask 022 && exec "$@"' sh \
  scripts/build-deb "$arch" "$dir/1" >/dev/null
chmod 755 "$second_root"
machine_copy_source "$second_root/tree"
mkdir "$second_root/a-longer-build-path"
chown -R nobody:nogroup "$second_root/tree" "$second_root/a-longer-build-path"
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/nonexistent/second-home \
  LC_ALL=C.UTF-8 LANGUAGE=fr:de TZ=Etc/GMT-14 DEB_BUILD_OPTIONS="parallel=$(nproc)" \
  unshare --uts sh -c 'hostname second-builder && umask 002 && exec "$@"' sh \
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
  setarch "$(uname -m)" --uname-2.6 \
  faketime -f +400d \
  "$second_root/tree/scripts/build-deb" "$arch" "$second_root/a-longer-build-path/out" \
  >/dev/null
mkdir "$dir/2"
cp "$second_root/a-longer-build-path/out"/{*.deb,build.log} "$dir/2/"
one=$dir/1 two=$dir/2 status=0
if [[ "$(cd "$one" && ls -- *.deb)" != "$(cd "$two" && ls -- *.deb)" ]]; then
  echo "the builds made different packages:" "$one"/*.deb "$two"/*.deb
  exit 1
fi
for first in "$one"/*.deb; do
  second=$two/$(basename "$first")
  if ! cmp -s "$first" "$second"; then
    echo "$(basename "$first") differs between the builds:"
    diffoscope --text - "$first" "$second" || true
    debug_files "$first" "$second"
    status=1
  else
    echo "$(basename "$first"): bit-identical ($(sha256sum <"$first" | cut -c1-16))"
  fi
done
exit $status
