#!/usr/bin/env bash
# What on-release.sh checks inside the chroot, in one entry, in order: the
# package installs with apt, runs, is removed, and passes the package test.
# Each step that fails says so.
#   tests/package/on-release-steps.sh PACKAGE   (in the copy, in the chroot)
set -euo pipefail
cd "$(dirname "$0")/../.."
package=${1:?usage: tests/package/on-release-steps.sh PACKAGE}
. tests/package/package.sh
apt-get -o DPkg::Lock::Timeout=600 install -y -qq "$package" >/dev/null ||
  fail "apt-get could not install $package"
status=0
output=$(scale-reader </dev/null) || status=$?
apt-get -o DPkg::Lock::Timeout=600 purge -y -qq scale-reader >/dev/null ||
  fail "apt-get could not remove scale-reader"
package_not_found "the installed package" "$status" "$output"
echo "installed with apt, ran ($output), removed"
package_ctest build "$package" || fail "the package test failed on $package"
