#!/usr/bin/env bash
# How the package was built: its build passed every unit test; the program is
# for the package's architecture, with glibc's 64-bit time functions where
# the release builds so; lintian finds nothing; every unit is hardened.
#   tests/package/package_build_test.sh BUILD
set -euo pipefail
. "$(dirname "$0")/package.sh"
build=$(realpath "$1")
deb=$(package_under_test "$build")
dbgsym=$(dirname "$deb")/$(basename "$deb" | sed 's/^scale-reader_/scale-reader-dbgsym_/')
arch=$(dpkg-deb -f "$deb" Architecture)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/deb
dpkg-deb -x "$deb" "$root"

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
