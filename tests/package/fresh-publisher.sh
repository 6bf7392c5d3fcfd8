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
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "needs root for the chroot" >&2; exit 1; }
  exec sudo --preserve-env=SCALE_READER_DEBIAN_MIRROR,SCALE_READER_DEBIAN_SECURITY_MIRROR,SCALE_READER_JOBS "$0" "$@"
fi
command -v mmdebstrap >/dev/null || scripts/install-deps --repo
dir=$PWD/build-publisher-test
root=$dir/root
started=$SECONDS
mkdir -p "$dir/apt-archives/partial"
unmount_all() {
  findmnt -rn -o TARGET | awk -v r="$root/" 'index($0, r) == 1' | sort -r |
    while read -r target; do umount "$target" 2>/dev/null || umount -l "$target"; done
}
cleanup() { unmount_all; rm -rf --one-file-system "$root"; }
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
unmount_all

mirror=$(tests/testbed/debian-mirror.sh)
security=$(tests/testbed/debian-mirror.sh security)
base=$dir/base.tar
lists=("deb $mirror bookworm main" "deb $mirror bookworm-updates main"
       "deb $security bookworm-security main")
if [[ ! -s "$base" || -n "$(find "$base" -mtime +7)" ||
      "$(cat "$base.sources" 2>/dev/null)" != "$(printf '%s\n' "${lists[@]}")" ]]; then
  mmdebstrap --quiet --variant=apt --format=tar bookworm "$base.tmp" "${lists[@]}"
  mv "$base.tmp" "$base"
  printf '%s\n' "${lists[@]}" >"$base.sources"
fi
rm -rf --one-file-system "$root"
mkdir -p "$root"
tar -x -C "$root" -f "$base"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
mount --bind "$dir/apt-archives" "$root/var/cache/apt/archives"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
rm -rf "$dir/packages"
mkdir -p "$root/work/scale-reader"
tests/testbed/copy-source.sh "$root/work/scale-reader"
# shellcheck disable=SC2016 # the chroot's shell expands it
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root \
  SCALE_READER_JOBS="${SCALE_READER_JOBS:-}" bash -ec 'cd /work/scale-reader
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
