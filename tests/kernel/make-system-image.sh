#!/usr/bin/env bash
# Builds the Debian guest's initramfs: the base root (make-system-base.sh)
# followed by a second archive with the USB modules from the downloaded
# kernel package, the package to install, the guest's scripts and units;
# the kernel unpacks the two in turn.
#   make-system-image.sh KERNEL_DIR SOURCE_DIR BASE DEB IMAGE
set -euo pipefail
kernel_dir=$(realpath "$1") source_dir=$2 base=$3 deb=$4 image=$5
modules_dir=$(echo "$kernel_dir"/lib/modules/* "$kernel_dir"/usr/lib/modules/*)
modules_dir=${modules_dir%% *}
version=$(basename "$modules_dir")
root=$image.root
rm -rf "$root"
# Under usr/ only: an entry for /lib would replace the base's /lib link.
mkdir -p "$root/usr/lib/modules/$version" "$root/kernel-tier/bin"

[[ -f "$modules_dir/modules.dep" ]] || depmod -b "${modules_dir%/lib/modules/*}" "$version"
for module in dummy_hcd libcomposite usb_f_hid usbhid hid-generic; do
  modprobe -d "${modules_dir%/lib/modules/*}" -S "$version" --show-depends "$module"
done | awk '$1 == "insmod" { print $2 }' | sort -u | while read -r file; do
  relative=${file#"$modules_dir"/}
  mkdir -p "$root/usr/lib/modules/$version/$(dirname "$relative")"
  cp "$file" "$root/usr/lib/modules/$version/$relative"
done
cp "$modules_dir"/modules.builtin* "$modules_dir/modules.order" "$root/usr/lib/modules/$version/"
depmod -b "$root/usr" "$version"

cp -r "$source_dir/tests/kernel/guest/." "$root/kernel-tier/"
rm -f "$root/kernel-tier/init"
ln -s /bin/busybox "$root/kernel-tier/bin/sh"
cp "$deb" "$root/kernel-tier/scale-reader.deb"
units=$root/etc/systemd/system
mkdir -p "$units/getty@tty1.service.d" "$units/multi-user.target.wants"
cp "$source_dir/tests/kernel/system/autologin.conf" "$units/getty@tty1.service.d/"
cp "$source_dir/tests/kernel/system/scale-tests.service" "$units/"
ln -s ../scale-tests.service "$units/multi-user.target.wants/"

(cd "$root" && find . ! -path . | /bin/busybox cpio -o -H newc 2>/dev/null) >"$image.extra"
cat "$base" "$image.extra" >"$image.tmp"
mv "$image.tmp" "$image"
[[ -n "${KEEP_ROOT:-}" ]] || rm -rf "$root"; rm -f "$image.extra"
