#!/usr/bin/env bash
# Builds, once, the root of the kernel tier's second guest: a minimal Debian
# of this machine's release (12 or 13) with systemd as PID 1, udev, dbus,
# logind, acl and the package's dependencies, and three users: one logged in
# at the seat (autologin on tty1, as make-system-image.sh sets up), one in
# plugdev, one with neither.
# Kept as an uncompressed cpio archive, the start of the guest's initramfs,
# made from a base tarball beside it, as every Debian machine is.
#   make-system-base.sh ARCHIVE
set -euo pipefail
archive=$1
. "$(dirname "$0")/../../scripts/lib/debian-machine.sh"
# This machine's release; rebuilt when its base is.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
tarball=$archive.tar

# No network in the guest, so every dependency of the package is in the
# base. login, for agetty's autologin: essential up to Debian 12, not in an
# apt base since.
packages=login,systemd,systemd-sysv,udev,dbus,libpam-systemd,acl,kmod,passwd,busybox-static,libhidapi-libusb0
# A fixed machine id: no first-boot questions on the console. No apt timers
# that could take dpkg's lock in the middle of a scenario. No login prompt
# on the serial console, which carries the results.
# shellcheck disable=SC2016 # mmdebstrap's hooks expand them
machine_base "$tarball" "$suite" --variant=apt --include="$packages" \
  --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --customize-hook='chroot "$1" useradd -m -s /bin/sh seatuser' \
  --customize-hook='chroot "$1" useradd -m -s /bin/sh -G plugdev groupuser' \
  --customize-hook='chroot "$1" useradd -m -s /bin/sh otheruser' \
  --customize-hook='ln -sf /dev/null "$1/etc/systemd/system/serial-getty@ttyS0.service"' \
  --customize-hook='mkdir -p "$1/etc/systemd/system/getty@tty1.service.d"' \
  --customize-hook='echo scale-guest >"$1/etc/hostname"' \
  --customize-hook='echo 5ca1e5ca1e5ca1e5ca1e5ca1e5ca1e00 >"$1/etc/machine-id"' \
  --customize-hook='cd "$1/etc/systemd/system/timers.target.wants" && rm -f apt-daily*.timer dpkg-db-backup.timer'
[[ -f "$archive" && "$archive" -nt "$tarball" ]] && exit 0
root=$archive.root
rm -rf "$archive" "$root"
mkdir -p "$root"
tar -x -C "$root" -f "$tarball"
(cd "$root" && find . | /bin/busybox cpio -o -H newc 2>/dev/null) >"$archive.tmp"
mv "$archive.tmp" "$archive"
rm -rf "$root"
