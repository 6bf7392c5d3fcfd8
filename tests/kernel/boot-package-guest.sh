#!/usr/bin/env bash
# The kernel tier's guest with the Debian package of the kernel's
# architecture: its binary and udev rule, unpacked, in an image for the
# kernel in KERNEL_DIR (fetch-kernel.sh), booted with boot-guest.sh. The
# package is SCALE_READER_KERNEL_DEB, or else the one tests/package/check-packages.sh
# builds, build-deb-ARCH/ in the source tree, built there first when missing
# or older than the sources.
#   boot-package-guest.sh KERNEL_DIR OUT_DIR PROBE tests[:NAME,...]|bench
set -euo pipefail
kernel_dir=$1 out=$2 probe=$3 mode=$4
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
. "$source_dir/scripts/lib/debian-machine.sh"
. "$source_dir/tests/package/package.sh"
arch=$(cat "$kernel_dir/arch")
deb=${SCALE_READER_KERNEL_DEB:-$(package_deb "$arch")}
if [[ -n "${SCALE_READER_KERNEL_DEB:-}" ]]; then
  [[ "$(dpkg-deb -f "$deb" Architecture)" == "$arch" ]] ||
    { echo "$deb is not a package for $arch" >&2; exit 1; }
elif ! machine_newer_than_sources "$deb"; then
  echo "building the $arch package first"
  "$source_dir/scripts/build-deb" "$arch" >/dev/null
fi

mkdir -p "$out"
root=$out/package
rm -rf "$root"
dpkg-deb -x "$deb" "$root"
"$here/make-image.sh" "$kernel_dir" "$source_dir" \
  "$root/usr/lib/udev/rules.d/70-scale-reader.rules" "$out/guest.cpio.gz" \
  "$root/usr/bin/scale-reader" "$probe"
exec "$here/boot-guest.sh" "$kernel_dir" "$out/guest.cpio.gz" "$out" "$mode"
