#!/usr/bin/env bash
# Builds the Debian packages, for this machine and (on amd64) cross-built for
# arm64 and armhf, and checks each with the package test: contents, Depends,
# lintian, hardening, the packaged binary against a virtual scale, the amd64
# package in the kernel tier's guests; the ARM ones under qemu-user, where the
# arm64 one also runs the end-to-end tests, and in the kernel tier's ARM
# guests (label kernel_arm), which boot meanwhile, side by side.
#   tests/package/check-packages.sh [build directory with the tests, default build]
# SCALE_READER_CROSS_BUILT=DIR: the ARM packages are taken from DIR/ARCH.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/package/package.sh
build=$(realpath "${1:-build}")

scripts/install-deps --test
host=$(dpkg --print-architecture)
mapfile -t arches < <(package_arches)

# Guests still running in the background when something fails are waited for.
trap 'wait 2>/dev/null' EXIT

# Cross-built packages taken from SCALE_READER_CROSS_BUILT were built
# elsewhere from these same sources (tests/package/fresh-publisher.sh's fresh machine),
# as scripts/build-deb leaves them: they are not built again.
pids=()
for arch in "${arches[@]}"; do
  if [[ "$arch" != "$host" && -n "${SCALE_READER_CROSS_BUILT:-}" ]]; then
    rm -rf "build-deb-$arch"
    cp -a "$SCALE_READER_CROSS_BUILT/$arch" "build-deb-$arch"
    [[ -e "$(package_deb "$arch")" ]] ||
      fail "no $(basename "$(package_deb "$arch")") in $SCALE_READER_CROSS_BUILT/$arch"
    continue
  fi
  scripts/build-deb "$arch" "build-deb-$arch" >/dev/null &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

package_ctest "$build" "$(package_deb "$host")"

# What the kernel tier's guests boot is built first, so that the guests' own
# builds find nothing to do and cannot race. A build tree configured from
# older sources is brought up to date first.
cmake "$build" >/dev/null
targets=$(cmake --build "$build" --target help | sed -n 's/^\.\.\. \(kernel_guest_inputs.*\)$/\1/p')
# shellcheck disable=SC2086 # one target a word
[[ -z "$targets" ]] || cmake --build "$build" --target $targets >/dev/null

# The ARM guests need the packages alone: they boot now, and are waited for
# at the end.
arm_guests=
if [[ ${#arches[@]} -gt 1 ]] && ctest --test-dir "$build" -N -L kernel_arm | grep -q 'Total Tests: [1-9]'; then
  ctest --test-dir "$build" -L kernel_arm -j "$(ctest --test-dir "$build" -N -L 'kernel_arm' |
    grep -c 'boot_guest')" --verbose >"$build/kernel-arm.log" 2>&1 &
  arm_guests=$!
fi

# The kernel tier's scenarios on the real USB stack, with the package's
# binary and udev rule: scripts/test runs them here alone, on what desks
# install.
kernel=$build/tests/kernel
if [[ "$host" == amd64 ]] && ctest --test-dir "$build" -N -L kernel -LE kernel_arm | grep -q 'Total Tests: [1-9]'; then
  deb=$(package_deb "$host")
  packaged_guest() {
    echo "the kernel tier's scenarios on the packaged files:"
    SCALE_READER_KERNEL_DEB=$deb ctest --test-dir "$build" -L kernel -LE kernel_arm \
      --output-on-failure
  }
  # Beside the Debian guest, where there are cores for both.
  packaged_guest >"$kernel/packaged-run.out" 2>&1 &
  packaged=$! packaged_status=
  if [[ $(nproc) -lt 4 ]]; then
    packaged_status=0
    wait "$packaged" || packaged_status=$?
  fi
  # The package itself, installed with apt in a guest of this release with
  # systemd, udev and logind: who may open the scale through install, the
  # seat's logout, reinstall, remove and purge. Debian 12 and 13 have it.
  release=$(. /etc/os-release && echo "$VERSION_CODENAME")
  if [[ "$release" == bookworm || "$release" == trixie ]]; then
    echo "the package in the Debian guest ($release):"
    tests/kernel/run-system-guest.sh "$kernel/linux" "$deb" "$kernel/system-run"
  else
    echo "the Debian guest is a Debian 12 or 13 system: left out on $release"
  fi
  if [[ -z "$packaged_status" ]]; then
    packaged_status=0
    wait "$packaged" || packaged_status=$?
  fi
  cat "$kernel/packaged-run.out"
  [[ $packaged_status -eq 0 ]] || exit 1
fi
[[ ${#arches[@]} -gt 1 ]] || exit 0

# umockdev's preload for each, the same version as the testbed's, unpacked,
# not installed: umockdev is not Multi-Arch: same, so installing
# umockdev:arm64 would remove the amd64 one.
version=$(dpkg-query -W -f='${Version}' "umockdev:$host")
qemu_user() {  # architecture: its environment for the package test
  local arch=$1 umockdev_dir=$PWD/build-umockdev-$1 triplet
  triplet=$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2>/dev/null)
  if [[ ! -e "$umockdev_dir/$version" ]]; then
    rm -rf "$umockdev_dir"
    mkdir -p "$umockdev_dir"
    (cd "$umockdev_dir" && apt-get download -q "umockdev:$arch=$version" 2>&1 |
      { grep -v 'unsandboxed as root' || true; }) >&2
    dpkg-deb -x "$umockdev_dir"/umockdev_*_"$arch".deb "$umockdev_dir/root"
    touch "$umockdev_dir/$version"
  fi
  case $arch in
    arm64) echo "SCALE_READER_TEST_WRAPPER=qemu-aarch64-static -L /" ;;
    armhf) echo "SCALE_READER_TEST_WRAPPER=qemu-arm-static -L /"
           echo "SCALE_READER_TEST_NO_VIRTUAL_SCALE=umockdev's 32-bit preload asserts against a 64-bit testbed" ;;
  esac
  echo "SCALE_READER_TEST_PRELOAD=$umockdev_dir/root/usr/lib/$triplet/libumockdev-preload.so.0"
}
mapfile -t arm64 < <(qemu_user arm64)
mapfile -t armhf < <(qemu_user armhf)
package_ctest "$build" "$(package_deb arm64)" env "${arm64[@]}"
package_ctest "$build" "$(package_deb armhf)" env "${armhf[@]}"

root=$PWD/build-deb-arm64/root
rm -rf "$root"
dpkg-deb -x "$(package_deb arm64)" "$root"
echo "end-to-end tests on the packaged arm64 binary, under qemu-user:"
env "${arm64[@]}" SCALE_READER_TEST_BINARY="$root/usr/bin/scale-reader" \
  "$build/tests/end_to_end_tests" --gtest_brief=1

if [[ -n "$arm_guests" ]]; then
  echo "the kernel tier on ARM, with the packages' binaries:"
  status=0
  wait "$arm_guests" || status=$?
  grep -E 'guest ran for|tests passed|Failed|FAIL' "$build/kernel-arm.log" || true
  [[ $status -eq 0 ]] || { echo "FAIL: the kernel tier on ARM (the whole log: $build/kernel-arm.log)"; exit 1; }
fi
