#!/usr/bin/env bash
# The package built on this machine, on another stable Debian release, in
# scripts/in-debian's chroot: it installs with apt, runs, and passes the
# package test there.
#   tests/package/on-release.sh SUITE
set -euo pipefail
cd "$(dirname "$0")/../.."
suite=${1:?usage: tests/package/on-release.sh SUITE}
. tests/testbed/testbed.sh
. tests/package/package.sh
testbed_as_root "$0" "$@"
root=$PWD/build-debian-$suite/root
in_chroot() { scripts/in-debian "$suite" --run "$@"; }
host=$(dpkg --print-architecture)
deb=$(package_deb "$host")
testbed_newer_than_sources "$deb" || scripts/build-deb "$host" "build-deb-$host" >/dev/null
echo "the package built here ($(cat /etc/debian_version)) on $suite: $(basename "$deb")"
rm -rf "$root/work/host-deb"
mkdir -p "$root/work/host-deb"
cp "$deb" "$(dirname "$deb")"/scale-reader-dbgsym_*_"$host".*deb "$root/work/host-deb/"
package=/work/host-deb/$(basename "$deb")
in_chroot apt-get -o DPkg::Lock::Timeout=600 install -y -qq "$package" >/dev/null
status=0
output=$(in_chroot scale-reader </dev/null) || status=$?
in_chroot apt-get -o DPkg::Lock::Timeout=600 purge -y -qq scale-reader >/dev/null
package_not_found "the installed package" "$status" "$output"
echo "installed with apt, ran ($output), removed"
package_ctest build "$package" in_chroot
