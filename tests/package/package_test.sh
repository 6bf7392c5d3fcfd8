#!/usr/bin/env bash
# Installs the build into scratch roots, from the install tree and from the
# Debian package, and checks what lands where and that it runs; lintian and
# hardening-check on the package. The package is $SCALE_READER_DEB when set,
# else one built here for this machine. One for another architecture runs
# under $SCALE_READER_TEST_WRAPPER (qemu-user) with that architecture's
# umockdev preload in $SCALE_READER_TEST_PRELOAD.
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

rule_line='SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="1446", ATTR{idProduct}=="6a73", TAG+="uaccess", GROUP="plugdev", MODE="0660"'
rule=usr/lib/udev/rules.d/70-scale-reader.rules

expect_files() {  # root, the files expected under it...
  local root=$1 expected actual
  shift
  expected=$(printf '%s\n' "$@" | sort)
  actual=$(cd "$root" && find . ! -type d | sed 's|^\./||' | sort)
  [[ "$actual" == "$expected" ]] ||
    fail "in $root: expected"$'\n'"$expected"$'\n'"found"$'\n'"$actual"
}

expect_rule() {  # root: the seat's user and plugdev, nobody else
  grep -qxF "$rule_line" "$1/$rule" ||
    fail "the udev rule is not the uaccess and plugdev rule for 1446:6a73"
  [[ $(grep -vc '^#' "$1/$rule") -eq 1 ]] || fail "the udev rule has other lines"
}

expect_man_page() {  # file, gzipped or not: the source's, rendering cleanly
  local text warnings
  text=$(zcat -f "$1")
  # The build fills in the header's version and date, from debian/changelog.
  [[ "$(tail -n +2 <<<"$text")" == "$(tail -n +2 "$source_dir/src/scale-reader.1")" &&
     "$text" == "$(cat "$build/scale-reader.1")" ]] ||
    fail "$1 is not src/scale-reader.1 with the header the build fills in"
  warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z <<<"$text" 2>&1)
  [[ -z "$warnings" ]] || fail "man page: $warnings"
}

# The install tree is this machine's; a package may need qemu-user.
host_preload=libumockdev-preload.so.0
wrapper=()
preload=$host_preload

expect_runs() {  # binary: with no scale attached it says so, exit status 1
  mkdir -p "$scratch/no-usb/sys"
  [[ -x "$1" ]] || fail "$1 is not executable"
  local out status=0
  out=$(UMOCKDEV_DIR="$scratch/no-usb" LD_PRELOAD="$preload" \
    ASAN_OPTIONS=verify_asan_link_order=0 \
    "${wrapper[@]}" "$1" 2>"$scratch/stderr") || status=$?
  [[ $status -eq 1 ]] || fail "$1 exited with $status"
  [[ "$out" == $'\xe2\x9d\x8c Scale not found.' ]] || fail "$1 printed: $out"
  [[ ! -s "$scratch/stderr" ]] || fail "$1 wrote to stderr"
}

# The install tree, system prefix and a prefix of one's own: the rule goes to
# the packages' udev directory under /usr, else to the local one in /etc. The
# user's README is the one document; the contributors' guide is not installed.
id=example.c_seed_cf6b07de.scale_reader
window=libexec/scale-reader/scale-reader-window
installed_files() {  # prefix, rule
  printf '%s\n' "$1/bin/scale-reader" "$1/share/doc/scale-reader/README.md" \
    "$1/share/man/man1/scale-reader.1" "$2" "$1/$window" \
    "$1/share/applications/$id.desktop" "$1/share/icons/hicolor/scalable/apps/$id.svg" \
    "$1/share/metainfo/$id.metainfo.xml"
}

# The menu entry runs the launcher, which runs the program, each named by
# where the prefix put it; Debian's own tools accept the entry and the
# AppStream data, which names the entry.
expect_menu_entry() {  # root, prefix
  local entry=$2/share/applications/$id.desktop
  grep -qxF "Exec=$2/$window" "$1/$entry" || fail "$entry does not run $2/$window"
  grep -qxF "program='$2/bin/scale-reader'" "$1/$2/$window" ||
    fail "$2/$window does not run $2/bin/scale-reader"
  [[ -x "$1/$2/$window" ]] || fail "$2/$window is not executable"
  desktop-file-validate "$1/$entry" || fail "desktop-file-validate $entry"
  appstreamcli validate --no-net "$1/$2/share/metainfo/$id.metainfo.xml" >/dev/null ||
    fail "appstreamcli validate: $(appstreamcli validate --no-net \
      "$1/$2/share/metainfo/$id.metainfo.xml")"
  grep -qxF "  <launchable type=\"desktop-id\">$id.desktop</launchable>" \
    "$1/$2/share/metainfo/$id.metainfo.xml" || fail "the AppStream data does not launch $id.desktop"
}
DESTDIR="$scratch/tree" cmake --install "$build" --prefix /usr >/dev/null
mapfile -t files < <(installed_files usr "$rule")
expect_files "$scratch/tree" "${files[@]}"
expect_rule "$scratch/tree"
expect_man_page "$scratch/tree/usr/share/man/man1/scale-reader.1"
expect_menu_entry "$scratch/tree" /usr
expect_runs "$scratch/tree/usr/bin/scale-reader"
DESTDIR="$scratch/opt" cmake --install "$build" --prefix /opt/sr >/dev/null
mapfile -t files < <(installed_files opt/sr etc/udev/rules.d/70-scale-reader.rules)
expect_files "$scratch/opt" "${files[@]}"
expect_menu_entry "$scratch/opt" /opt/sr

# The Debian package.
deb=${SCALE_READER_DEB:-}
if [[ -z "$deb" ]]; then
  deb=$("$source_dir/scripts/build-deb" "$(dpkg --print-architecture)" \
    "$scratch/deb-build" | tail -n 1)
fi
dbgsym=$(dirname "$deb")/$(basename "$deb" | sed 's/^scale-reader_/scale-reader-dbgsym_/')
arch=$(dpkg-deb -f "$deb" Architecture)
# The changelog's version, numbered for the Debian release it was built on.
version=$(sed -n '1s/^scale-reader (\([^)]*\)).*/\1/p' "$source_dir/debian/changelog")
[[ "$(dpkg-deb -f "$deb" Version)" =~ ^"$version"\+deb([0-9]+|testing)$ ]] ||
  fail "the package's version $(dpkg-deb -f "$deb" Version) is not $version+debNN"
root="$scratch/deb"
dpkg-deb -x "$deb" "$root"
doc=usr/share/doc/scale-reader
metainfo=usr/share/metainfo/$id.metainfo.xml
# The user's README is the package's one document besides the changelog and
# the copyright: CONTRIBUTING.md stays in the source.
expect_files "$root" usr/bin/scale-reader "$rule" \
  "$doc/README.md.gz" "$doc/changelog.gz" "$doc/copyright" \
  usr/share/man/man1/scale-reader.1.gz "$metainfo" "usr/$window" \
  "usr/share/applications/$id.desktop" "usr/share/icons/hicolor/scalable/apps/$id.svg"
# The menu entry is the install tree's, which the desktop test launches.
for file in "usr/$window" "usr/share/applications/$id.desktop" \
    "usr/share/icons/hicolor/scalable/apps/$id.svg" "$metainfo"; do
  cmp -s "$root/$file" "$scratch/tree/$file" || fail "the package's $file is not the install tree's"
done
expect_menu_entry "$root" /usr
# The AppStream data names the ids the rule is for (lintian checks the two agree).
grep -qxF '    <modalias>usb:v1446p6A73d*</modalias>' \
  "$root/$metainfo" ||
  fail "the AppStream data does not provide the scale's modalias"
expect_rule "$root"
expect_man_page "$root/usr/share/man/man1/scale-reader.1.gz"
cmp -s <(zcat "$root/$doc/README.md.gz") "$source_dir/README.md" ||
  fail "the packaged README is not README.md"
grep -q "^License: Expat" "$root/$doc/copyright" || fail "copyright: no licence"

# The maintainer scripts give a scale already plugged in a change event when
# the rule comes, changes (an upgrade) and goes, and only where udev runs. Each
# runs in a mount namespace of its own whose /run has udev's control socket,
# only /run/udev (a container's, where udevd does not run), or neither, with
# a udevadm that records its arguments and, like udev's, fails to reach a
# udevd that is not there; or with no udevadm at all.
dpkg-deb -e "$deb" "$scratch/control"
mkdir -p "$scratch/fake-bin" "$scratch/no-bin"
printf '#!/bin/sh\necho "$*" >>"$UDEVADM_LOG"\n[ "$1" != control ] || [ -e /run/udev/control ]\n' \
  >"$scratch/fake-bin/udevadm"
chmod +x "$scratch/fake-bin/udevadm"
namespace=(unshare --mount)
"${namespace[@]}" true 2>/dev/null || namespace=(unshare --mount --map-root-user)
change_event='control --reload
trigger --action=change --subsystem-match=usb --attr-match=idVendor=1446 --attr-match=idProduct=6a73'
if "${namespace[@]}" true 2>/dev/null; then
  while read -r udev script arguments calls; do
    IFS=, read -ra arguments <<<"$arguments"
    path=$scratch/fake-bin:$PATH
    [[ $udev != no-udevadm ]] || path=$scratch/no-bin
    : >"$scratch/udevadm.log"
    status=0
    "${namespace[@]}" env UDEVADM_LOG="$scratch/udevadm.log" sh -c '
        mount -t tmpfs tmpfs /run
        case $0 in
          running|no-udevadm) mkdir /run/udev && : >/run/udev/control ;;
          no-socket) mkdir /run/udev ;;
        esac
        PATH=$1
        shift
        exec "$@"' "$udev" "$path" "$scratch/control/$script" "${arguments[@]}" ||
      status=$?
    what="$script ${arguments[*]} (udev: $udev)"
    [[ $status -eq 0 ]] || fail "$what exited with $status"
    expected=""
    [[ $calls == event ]] && expected=$change_event
    [[ "$(cat "$scratch/udevadm.log")" == "$expected" ]] ||
      fail "$what ran udevadm with:"$'\n'"$(cat "$scratch/udevadm.log")"
  done <<'EOF'
running postinst configure event
running postinst configure,0.9.0+deb12 event
no-socket postinst configure none
stopped postinst configure none
no-udevadm postinst configure none
running postrm remove event
no-socket postrm remove none
stopped postrm remove none
no-udevadm postrm remove none
running postrm purge none
running postrm upgrade,1.0.1+deb12 none
EOF
  echo "maintainer scripts: a change event on install, upgrade and remove, where udev runs"
else
  echo "maintainer scripts left out: no mount namespace may be made here"
fi

# The package build passed every unit test: a label that matches none, or
# others, would let it pass with nothing tested. A cross build runs none
# (nocheck); a package copied without its build's log is left out.
log=$(dirname "$deb")/build.log buildinfo=${deb%.deb}.buildinfo
if [[ ! -e "$log" || ! -e "$buildinfo" ]]; then
  echo "the package build's tests: left out (no build log beside the package)"
elif grep -q '^ DEB_BUILD_OPTIONS=".*\bnocheck\b' "$buildinfo"; then
  echo "the package build's tests: none, it was built with nocheck"
else
  unit_tests=$(ctest --test-dir "$build" -N -L unit | sed -n 's/^ *Test *#[0-9]*: \([^ ]*\).*/\1/p' | sort)
  [[ -n "$unit_tests" ]] || fail "$build has no unit tests"
  missing=$(comm -23 <(echo "$unit_tests") <(
    sed -n 's|^ *[0-9]*/[0-9]* Test *#[0-9]*: \([^ ]*\) .* Passed .*|\1|p' "$log" | sort))
  [[ -z "$missing" ]] ||
    fail "the package build did not pass these unit tests ($log):"$'\n'"$missing"
  echo "the package build passed the $(wc -l <<<"$unit_tests") unit tests"
fi
case "$arch" in
  amd64) machine=x86-64 control_flow=-fcf-protection triplet=x86_64-linux-gnu
         marker='x86 feature: IBT, SHSTK' check=--nocfprotection other=--nobranchprotection ;;
  arm64) machine=aarch64 control_flow=-mbranch-protection=standard triplet=aarch64-linux-gnu
         marker='AArch64 feature: BTI, PAC' check=--nobranchprotection other=--nocfprotection ;;
  # No control-flow protection for 32-bit ARM in Debian: no marker to demand.
  armhf) machine='ARM, EABI5' control_flow='' triplet=arm-linux-gnueabihf
         marker='' check=--nocfprotection other=--nobranchprotection ;;
  *) fail "no checks for architecture $arch" ;;
esac
[[ "$(file -b "$root/usr/bin/scale-reader")" == *"$machine"* ]] ||
  fail "the $arch package holds: $(file -b "$root/usr/bin/scale-reader")"
# Where Debian builds 32-bit ARM with a 64-bit time_t (Debian 13 on), the
# program must call glibc's 64-bit time functions: it then shares the layout
# of time values with that release's libraries, which were rebuilt so.
if [[ $arch == armhf ]] &&
   DEB_HOST_ARCH=$arch dpkg-buildflags --get CPPFLAGS | grep -q -- -D_TIME_BITS=64; then
  imports=$(readelf --dyn-syms -W "$root/usr/bin/scale-reader" | awk '$7 == "UND" { print $8 }')
  grep -q '64@GLIBC_2\.34$' <<<"$imports" ||
    fail "the $arch program calls no 64-bit time function:"$'\n'"$imports"
  ! grep -E '^(nanosleep|clock_gettime|clock_nanosleep|fcntl|gettimeofday|time|select|pselect|ppoll)@' <<<"$imports" ||
    fail "the $arch program calls a 32-bit time function"
  echo "64-bit time_t: $(grep -c '64@GLIBC_2\.34$' <<<"$imports") 64-bit time functions called"
fi
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libgcc-s1 libhidapi-libusb0 libstdc++6; do
  [[ "$depends" == *"$library "* ]] || fail "Depends lacks $library: $depends"
done

# No errors, no warnings, and no informational tags either: hardening-no-*
# and the like are info. Pedantic ones are shown.
lintian_output=$(lintian --fail-on error,warning,info --display-info --pedantic \
  "$deb" "$dbgsym" 2>&1 |
  { grep -vx 'running with root privileges is not recommended!' || true; }) ||
  fail "lintian:"$'\n'"$lintian_output"
echo "lintian on $(basename "$deb"): ${lintian_output:-no tags}"

# The linker marks the program for control-flow protection (IBT/SHSTK,
# BTI/PAC) only when every object in it is marked, the glibc start files
# (Scrt1.o, crti.o, crtn.o) too. Debian 12's carry no marker, nor do Debian
# 13's for amd64; Debian 13's arm64 ones do. So the marker is demanded when
# this machine's start files carry it and its compiler built the package.
# That every unit of the program was compiled for it, and with stack clash
# protection (whose probes only frames larger than a page need, so
# hardening-check rarely finds them), the debug symbols record.
dpkg-deb -x "$dbgsym" "$scratch/dbgsym"
producers=$(find "$scratch/dbgsym" -name '*.debug' -exec \
  readelf --debug-dump=info {} \; 2>/dev/null | grep DW_AT_producer || true)
[[ -n "$producers" ]] || fail "no compilation units in the debug symbols"
marked_start_files=yes
[[ -n "$marker" ]] || marked_start_files=no
for file in Scrt1.o crti.o crtn.o; do
  start_file=none  # native, or the cross toolchain's
  for candidate in "/usr/lib/$triplet/$file" "/usr/$triplet/lib/$file"; do
    [[ ! -e "$candidate" ]] || { start_file=$candidate; break; }
  done
  [[ -e "$start_file" ]] && readelf -n "$start_file" | grep -qF "$marker" ||
    marked_start_files=no
done
compiler=$(gcc -dumpfullversion 2>/dev/null || echo none)
[[ "$(head -n 1 <<<"$producers")" == *" $compiler "* ]] || marked_start_files=no
# Debian 12's hardening-check looks for IBT/SHSTK alone, whatever the
# architecture; Debian 13's looks for BTI/PAC as well.
skip=()
if grep -q -- nobranchprotection "$(command -v hardening-check)"; then
  skip+=("$other")
  [[ $marked_start_files == yes ]] || skip+=("$check")
elif [[ $arch != amd64 || $marked_start_files != yes ]]; then
  skip+=(--nocfprotection)
fi
if [[ $marked_start_files == yes ]]; then
  readelf -n "$root/usr/bin/scale-reader" | grep -qF "$marker" ||
    fail "the start files carry '$marker', the program does not"
fi
hardening=$(hardening-check "${skip[@]}" "$root/usr/bin/scale-reader" 2>&1 |
  { grep -v -e "can't disassemble for architecture" -e '^$' || true; }) ||
  fail "hardening-check:"$'\n'"$hardening"
echo "$hardening"
echo "control-flow marker (${marker:-none for $arch}) demanded: $marked_start_files"
while read -r producer; do
  for flag in -fstack-protector-strong -fstack-clash-protection $control_flow; do
    [[ "$producer" == *" $flag"* ]] || fail "compiled without $flag: $producer"
  done
done <<<"$producers"

# The packaged binary runs, and reads a virtual scale and ends in order.
read -ra wrapper <<<"${SCALE_READER_TEST_WRAPPER:-}"
preload=${SCALE_READER_TEST_PRELOAD:-$host_preload}
expect_runs "$root/usr/bin/scale-reader"
# A 32-bit program's umockdev preload cannot serve a 64-bit testbed: it
# reads a scale in the kernel tier's guest instead.
if [[ -n "${SCALE_READER_TEST_NO_VIRTUAL_SCALE:-}" ]]; then
  echo "the packaged binary against a virtual scale: left out ($SCALE_READER_TEST_NO_VIRTUAL_SCALE)"
else
  demo_output=$("$build/demo/scale_reader_demo" "$root/usr/bin/scale-reader") ||
    fail "the packaged binary under the demo: $demo_output"
  for text in "Scale connected" "Weight: 120.7 oz" "No data" "Exiting."; do
    [[ "$demo_output" == *"$text"* ]] || fail "the demo did not show '$text'"
  done
fi
echo "package ($arch) and install tree: as expected (Depends: $depends)"
