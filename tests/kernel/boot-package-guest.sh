#!/usr/bin/env bash
# The kernel tier's guest for another architecture than this machine's, with
# that architecture's Debian package: its binary and udev rule, unpacked, in
# an image for the kernel in KERNEL_DIR (fetch-kernel.sh), booted with
# boot-guest.sh. The package is the one scripts/test-packages builds,
# build-deb-ARCH/ in the source tree; it is built there first when missing or
# older than the sources.
#   boot-package-guest.sh KERNEL_DIR OUT_DIR PROBE tests[:NAME,...]|bench
set -euo pipefail
kernel_dir=$1 out=$2 probe=$3 mode=$4
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
arch=$(cat "$kernel_dir/arch")
version=$("$source_dir/scripts/build-deb" --version)
deb=$source_dir/build-deb-$arch/scale-reader_${version}_$arch.deb
if [[ ! -e "$deb" ||
      -n "$(cd "$source_dir" && find src debian packaging CMakeLists.txt -newer "$deb" -print -quit)" ]]; then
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
