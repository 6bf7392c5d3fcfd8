#!/usr/bin/env bash
# Installs the build into scratch roots, from the install tree and from the
# Debian package, and checks what lands where and that it runs.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

expect_files() {  # root, prefix
  local expected actual
  expected=$(printf '%s\n' "$2/bin/scale-reader" \
    "$2/share/doc/scale-reader/README.md" \
    "$2/share/man/man1/scale-reader.1" \
    usr/lib/udev/rules.d/70-scale-reader.rules | sort)
  actual=$(cd "$1" && find . -type f | sed 's|^\./||' | sort)
  [[ "$actual" == "$expected" ]] ||
    fail "in $1: expected"$'\n'"$expected"$'\n'"found"$'\n'"$actual"
  [[ -x "$1/$2/bin/scale-reader" ]] || fail "scale-reader is not executable"
}

expect_rule() {  # root
  local rule="$1/usr/lib/udev/rules.d/70-scale-reader.rules"
  grep -qxF 'SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="1446", ATTR{idProduct}=="6a73", TAG+="uaccess"' "$rule" ||
    fail "the udev rule is not the uaccess rule for 1446:6a73"
  ! grep -q MODE "$rule" || fail "the udev rule sets a mode"
}

expect_runs() {  # binary: with no scale attached it says so, exit status 1
  mkdir -p "$scratch/no-usb/sys"
  local out status=0
  out=$(UMOCKDEV_DIR="$scratch/no-usb" LD_PRELOAD=libumockdev-preload.so.0 \
    ASAN_OPTIONS=verify_asan_link_order=0 \
    "$1" 2>"$scratch/stderr") || status=$?
  [[ $status -eq 1 ]] || fail "$1 exited with $status"
  [[ "$out" == $'\xe2\x9d\x8c Scale not found.' ]] || fail "$1 printed: $out"
  [[ ! -s "$scratch/stderr" ]] || fail "$1 wrote to stderr"
}

# The install tree, system prefix and a prefix of one's own.
DESTDIR="$scratch/tree" cmake --install "$build" --prefix /usr >/dev/null
expect_files "$scratch/tree" usr
expect_rule "$scratch/tree"
expect_runs "$scratch/tree/usr/bin/scale-reader"
DESTDIR="$scratch/opt" cmake --install "$build" --prefix /opt/sr >/dev/null
expect_files "$scratch/opt" opt/sr

# The man page renders without warnings.
warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z \
  "$scratch/tree/usr/share/man/man1/scale-reader.1" 2>&1)
[[ -z "$warnings" ]] || fail "man page: $warnings"

# The package: its files, and dependencies computed from the binary.
(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/scale-reader_*.deb)
dpkg-deb -x "$deb" "$scratch/deb"
expect_files "$scratch/deb" usr
expect_rule "$scratch/deb"
expect_runs "$scratch/deb/usr/bin/scale-reader"
# The packaged binary reads a virtual scale and ends in order.
demo_output=$("$build/tests/scale_reader_demo" "$scratch/deb/usr/bin/scale-reader") ||
  fail "the packaged binary under the demo: $demo_output"
for text in "Scale connected" "Weight: 120.7 oz" "No data" "Exiting."; do
  [[ "$demo_output" == *"$text"* ]] || fail "the demo did not show '$text'"
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libhidapi-libusb0 libstdc++6; do
  [[ "$depends" == *"$library "* ]] || fail "Depends lacks $library: $depends"
done
echo "package and install tree: as expected ($depends)"
