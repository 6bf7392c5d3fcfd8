#!/usr/bin/env bash
# A fresh Debian 12 machine publishes: in a chroot with nothing but a copy of
# the tree, scripts/install-deps --repo installs what scripts/build-repo
# needs, and the arm64 and armhf packages build. scripts/test runs this
# beside its first stages, and its packages stage checks these packages
# rather than building them again.
#   tests/package/fresh-publisher.sh
# The base tarball (remade after a week) and Debian's downloaded packages are
# kept in build-publisher-test/, and the packages, as scripts/build-deb leaves
# them, in build-publisher-test/packages/ARCH; every run starts from a fresh
# chroot.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/debian-machine.sh
machine_as_root "$0" "$@"
command -v mmdebstrap >/dev/null || scripts/install-deps --repo
dir=$PWD/build-publisher-test
root=$dir/root
started=$SECONDS
trap 'machine_unmount "$root"; rm -rf --one-file-system "$root"' EXIT
trap 'exit 1' INT TERM HUP
machine_base "$dir/base.tar" bookworm --variant=apt
machine_unpack "$dir/base.tar" "$root"
machine_mount "$root" "$dir/apt-archives"
rm -rf "$dir/packages"
mkdir -p "$root/work/scale-reader"
machine_copy_source "$root/work/scale-reader"
# shellcheck disable=SC2016 # the chroot's shell expands it
machine_run "$root" SCALE_READER_JOBS="${SCALE_READER_JOBS:-}" bash -ec 'cd /work/scale-reader
    scripts/install-deps --repo >/dev/null
    scripts/build-deb arm64 & arm64=$!
    scripts/build-deb armhf
    wait "$arm64"' >"$dir/build.log" 2>&1 || {
  tail -n 40 "$dir/build.log"
  echo "FAIL: a fresh Debian 12 machine with install-deps --repo cannot build the ARM packages" >&2
  exit 1
}
mkdir -p "$dir/packages"
for arch in arm64 armhf; do
  cp -a "$root/work/scale-reader/build-deb-$arch" "$dir/packages/$arch"
  rm -rf "$dir/packages/$arch/source"
done
echo "a fresh Debian 12 machine with install-deps --repo built the arm64 and armhf packages ($((SECONDS - started)) s)"
