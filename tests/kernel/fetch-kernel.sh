#!/usr/bin/env bash
# Downloads Debian's kernel package (never installed) and unpacks it into DIR,
# once: DIR/boot/vmlinuz-* and DIR/lib/modules/*. Usage: fetch-kernel.sh DIR
set -euo pipefail
dir=$1
[[ -f "$dir/.unpacked" ]] && exit 0

apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }
# linux-image-amd64 is a metapackage: its dependency is the kernel itself.
real_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1
}
# Debian testing splits it: linux-binary-*, linux-modules-* and
# linux-base-* (modules.order, modules.builtin) beside it.
parts() {
  apt-cache depends "$1" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-\(binary\|modules\|base\)-[0-9].*\)$/\1/p'
}
download() {
  local package
  package=$(real_package)
  [[ -n "$package" ]] && (cd "$dir/download" &&
    apt_get -o APT::Sandbox::User=root download -qq "$package" $(parts "$package"))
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
rm -rf "$dir/download"
touch "$dir/.unpacked"
