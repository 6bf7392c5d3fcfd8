#!/usr/bin/env bash
# Builds the guest's initramfs: busybox, the USB modules, the given programs
# and udevadm with the libraries ldd names, the given udev rule with Debian's
# seat rules, and the guest's scripts.
# Usage: make-image.sh KERNEL_DIR SOURCE_DIR RULE IMAGE PROGRAM...
set -euo pipefail
kernel_dir=$1 source_dir=$2 rule=$3 image=$4
shift 4
version=$(basename "$(echo "$kernel_dir"/lib/modules/*)")
root=$image.root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,run,tmp,root,etc,usr/lib/udev/rules.d}
# Merged /usr, as on Debian: the modules' place is then the same to every depmod.
ln -s usr/lib "$root/lib"

cp /bin/busybox "$root/bin/busybox"
for applet in $(/bin/busybox --list); do
  # A link named busybox pointing at itself makes every exec fail.
  [[ "$applet" == busybox ]] || ln -sf busybox "$root/bin/$applet"
done

copy_with_libraries() {  # PROGRAM: into /bin, its libraries where ldd finds them
  cp -L "$1" "$root/bin/"
  ldd "$1" | grep -o '/[^ ]*' | while read -r library; do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
}
for program in "$@" /usr/bin/udevadm; do copy_with_libraries "$program"; done

# The modules and their dependencies, as the kernel package's modules.dep says;
# compressed ones (Debian 13) uncompressed, for busybox's modprobe.
modules=$kernel_dir/lib/modules/$version
[[ -f "$modules/modules.dep" ]] || depmod -b "$kernel_dir" "$version"
for module in dummy_hcd libcomposite usb_f_hid usbhid hid-generic; do
  modprobe -d "$kernel_dir" -S "$version" --show-depends "$module"
done | awk '$1 == "insmod" { print $2 }' | sort -u | while read -r file; do
  relative=/lib/modules/${file#*/lib/modules/}
  mkdir -p "$root$(dirname "$relative")"
  case $file in
    *.ko.xz) xz -dc "$file" >"$root${relative%.xz}" ;;
    *) cp "$file" "$root$relative" ;;
  esac
done
cp "$modules"/modules.builtin* "$modules/modules.order" "$root/lib/modules/$version/"
depmod -b "$root" "$version"

cp "$rule" "$root/usr/lib/udev/rules.d/"
# Debian's seat rules, which come with systemd.
for rules in 70-uaccess.rules 71-seat.rules 73-seat-late.rules; do
  cp "/lib/udev/rules.d/$rules" "$root/usr/lib/udev/rules.d/"
done

printf 'root:x:0:0:root:/root:/bin/sh\nscaleuser:x:1000:1000::/tmp:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nplugdev:x:46:\nscaleuser:x:1000:\n' >"$root/etc/group"
mkdir -p "$root/kernel-tier"
cp -r "$source_dir/tests/kernel/guest/." "$root/kernel-tier/"
mv "$root/kernel-tier/init" "$root/init"
chmod +x "$root/init"

(cd "$root" && find . | /bin/busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$image.tmp"
mv "$image.tmp" "$image"
rm -rf "$root"
