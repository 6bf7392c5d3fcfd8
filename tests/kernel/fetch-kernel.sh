#!/usr/bin/env bash
# Downloads Debian's kernel package for ARCH (never installed) and unpacks it
# into DIR, once: DIR/boot/vmlinuz-* and DIR/lib/modules/*; DIR/arch names the
# architecture for make-image.sh and boot-guest.sh. For an architecture other
# than this machine's, the guest's busybox and udevadm come from the archive
# too (neither package installs beside this machine's): DIR/busybox and
# DIR/udev/usr/bin/udevadm. Usage: fetch-kernel.sh DIR [ARCH, default this
# machine's]
set -euo pipefail
dir=$1
arch=${2:-$(dpkg --print-architecture)}
[[ -f "$dir/.unpacked" ]] && exit 0

# The flavour QEMU's machines boot: armhf's virt machine needs LPAE.
case $arch in
  armhf) flavour=armmp-lpae ;;
  *) flavour=$arch ;;
esac
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }
# linux-image-FLAVOUR is a metapackage: its dependency is the kernel itself.
real_package() {
  apt-cache depends "linux-image-$flavour:$arch" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*$/\1/p' | head -n 1
}
packages() {
  local kernel
  kernel=$(real_package)
  [[ -n "$kernel" ]] || return 1
  echo "$kernel:$arch"
  parts "$kernel:$arch" | sed "s/:.*//; s/\$/:$arch/"
  [[ "$arch" == "$(dpkg --print-architecture)" ]] || printf '%s\n' "busybox-static:$arch" "udev:$arch"
}
# Debian testing splits it: linux-binary-*, linux-modules-* and
# linux-base-* (modules.order, modules.builtin) beside it.
parts() {
  apt-cache depends "$1" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-\(binary\|modules\|base\)-[0-9].*\)$/\1/p'
}
download() {
  local list
  list=$(packages) || return 1
  # shellcheck disable=SC2086 # one package a line
  (cd "$dir/download" && apt_get -o APT::Sandbox::User=root download -qq $list)
}

rm -rf "$dir"
mkdir -p "$dir/download"
# Stale package lists name a kernel that the archive no longer has.
if ! download; then
  apt_get update -qq
  download
fi
for deb in "$dir"/download/*.deb; do dpkg-deb -x "$deb" "$dir"; done
# Debian 13's kernel ships its modules under usr/lib/modules: DIR/lib/modules
# then leads there, as /lib does on a merged-/usr system.
[[ -e "$dir/lib" || ! -d "$dir/usr/lib/modules" ]] || ln -s usr/lib "$dir/lib"
# Debian testing's has no /boot: its vmlinuz is beside the modules.
for image in "$dir"/usr/lib/modules/*/vmlinuz; do
  [[ -e "$image" && ! -d "$dir/boot" ]] || continue
  mkdir -p "$dir/boot"
  ln -s "../${image#"$dir"/}" "$dir/boot/vmlinuz-$(basename "$(dirname "$image")")"
done
if [[ -e "$(echo "$dir"/download/busybox-static_*.deb)" ]]; then
  dpkg-deb -x "$dir"/download/busybox-static_*.deb "$dir/busybox-root"
  mv "$dir/busybox-root/bin/busybox" "$dir/busybox" 2>/dev/null ||
    mv "$dir/busybox-root/usr/bin/busybox" "$dir/busybox"
  rm -rf "$dir/busybox-root"
  dpkg-deb -x "$dir"/download/udev_*.deb "$dir/udev"
  # Debian 12's udev keeps its programs in /bin.
  [[ -e "$dir/udev/usr/bin/udevadm" ]] || {
    mkdir -p "$dir/udev/usr/bin"
    mv "$dir/udev/bin/udevadm" "$dir/udev/usr/bin/udevadm"
  }
fi
echo "$arch" >"$dir/arch"
rm -rf "$dir/download"
touch "$dir/.unpacked"
