#!/usr/bin/env bash
# Installs the build into scratch roots, from the install tree and from the
# Debian package, and checks what lands where, Depends, and that it runs.
# How the package was built and its maintainer scripts have tests of their
# own beside this one. One for another architecture runs under
# $SCALE_READER_TEST_WRAPPER (qemu-user) with that architecture's umockdev
# preload in $SCALE_READER_TEST_PRELOAD.
#   tests/package/package_test.sh BUILD
set -euo pipefail
. "$(dirname "$0")/package.sh"
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
. "$source_dir/scripts/lib/changelog.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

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
  package_not_found "$1" "$status" "$out"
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
deb=$(package_under_test "$build")
arch=$(dpkg-deb -f "$deb" Architecture)
# The changelog's version, numbered for the Debian release it was built on.
version=$(changelog_version "$source_dir/debian/changelog")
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

depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libgcc-s1 libhidapi-libusb0 libstdc++6; do
  [[ "$depends" == *"$library "* ]] || fail "Depends lacks $library: $depends"
done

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
