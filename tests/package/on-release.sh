#!/usr/bin/env bash
# The package built on this machine, on another stable Debian release, in
# scripts/in-debian's chroot: it installs with apt, runs, and passes the
# package test there (on-release-steps.sh).
#   tests/package/on-release.sh SUITE
set -euo pipefail
cd "$(dirname "$0")/../.."
suite=${1:?usage: tests/package/on-release.sh SUITE}
. scripts/lib/debian-machine.sh
. tests/package/package.sh
machine_as_root "$0" "$@"
root=$PWD/build-debian-$suite/root
host=$(dpkg --print-architecture)
deb=$(package_deb "$host")
machine_newer_than_sources "$deb" || scripts/build-deb "$host" "build-deb-$host" >/dev/null
echo "the package built here ($(cat /etc/debian_version)) on $suite: $(basename "$deb")"
rm -rf "$root/work/host-deb"
mkdir -p "$root/work/host-deb"
cp "$deb" "$(dirname "$deb")"/scale-reader-dbgsym_*_"$host".*deb "$root/work/host-deb/"
# One entry for every step: each entry copies the tree in, checks what is
# installed and mounts again.
scripts/in-debian "$suite" --run tests/package/on-release-steps.sh "/work/host-deb/$(basename "$deb")"
