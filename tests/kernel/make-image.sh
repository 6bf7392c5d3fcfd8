#!/usr/bin/env bash
# Builds the guest's initramfs: busybox, the USB modules, the given programs
# and udevadm with their libraries, the given udev rule with Debian's seat
# rules, and the guest's scripts. The kernel directory's architecture
# (fetch-kernel.sh) is the guest's: for another one than this machine's, the
# programs' libraries come from that architecture's packages installed here
# (Multi-Arch), busybox from the archive, and udevadm only if fetch-kernel.sh
# found one that runs there.
# Usage: make-image.sh KERNEL_DIR SOURCE_DIR RULE IMAGE PROGRAM...
set -euo pipefail
kernel_dir=$1 source_dir=$2 rule=$3 image=$4
shift 4
host=$(dpkg --print-architecture)
arch=$(cat "$kernel_dir/arch" 2>/dev/null || echo "$host")
version=$(basename "$(echo "$kernel_dir"/lib/modules/*)")
root=$image.root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,run,tmp,root,etc,usr/lib/udev/rules.d}
# Merged /usr, as on Debian: the modules' place is then the same to every depmod.
ln -s usr/lib "$root/lib"

busybox=/bin/busybox
[[ "$arch" == "$host" ]] || busybox=$kernel_dir/busybox
cp "$busybox" "$root/bin/busybox"
# The same Debian version of busybox-static has the same applets everywhere.
for applet in $(/bin/busybox --list); do
  # A link named busybox pointing at itself makes every exec fail.
  [[ "$applet" == busybox ]] || ln -sf busybox "$root/bin/$applet"
done

copy_library() {  # PATH: at the same place in the guest
  mkdir -p "$root$(dirname "$1")"
  cp -L "$1" "$root$1"
}
# Another architecture's libraries, by the NEEDED entries, from the multiarch
# directories its packages install to: not from a cross toolchain's own
# directory (Debian 13's keeps a libstdc++ there), as a board has none.
triplet=
[[ "$arch" == "$host" ]] || triplet=$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH)
# Past Debian 12, udevadm's libsystemd-shared lives in a directory of its own.
foreign_libraries() {  # ELF file: each library it needs, at once and in turn
  local needed library place
  for needed in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    [[ ! -e "$root/usr/lib/$triplet/$needed" ]] || continue
    library=
    for place in "/usr/lib/$triplet" "/usr/lib/$triplet/systemd"; do
      [[ ! -e "$place/$needed" ]] || { library=$place/$needed; break; }
    done
    [[ -n "$library" ]] || { echo "no $needed for $arch (its :$arch package?)" >&2; exit 1; }
    mkdir -p "$root/usr/lib/$triplet"
    cp -L "$library" "$root/usr/lib/$triplet/$needed"
    foreign_libraries "$library"
  done
}
copy_with_libraries() {  # PROGRAM: into /bin, with its libraries
  cp -L "$1" "$root/bin/"
  if [[ "$arch" == "$host" ]]; then
    ldd "$1" | grep -o '/[^ ]*' | while read -r library; do copy_library "$library"; done
  else
    copy_library "$(readelf -l "$1" | sed -n 's/.*interpreter: \(.*\)\]$/\1/p')"
    foreign_libraries "$1"
  fi
}
udevadm=/usr/bin/udevadm
[[ "$arch" == "$host" ]] || udevadm=$kernel_dir/udev/usr/bin/udevadm
for program in "$@"; do copy_with_libraries "$program"; done
[[ ! -e "$udevadm" ]] || copy_with_libraries "$udevadm"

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
