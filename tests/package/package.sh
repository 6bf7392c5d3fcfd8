# shellcheck shell=bash
# What every check of the Debian package knows of it: which architectures
# are built, where scripts/build-deb leaves each package, which one a test
# checks, how the package test runs, and what a run with no scale prints.
# Sourced by bash drivers:  . "$top/tests/package/package.sh"

package_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)

fail() { echo "FAIL: $*" >&2; exit 1; }

package_arches() {  # this machine's, and on amd64 the cross-built ARM ones
  local host
  host=$(dpkg --print-architecture)
  echo "$host"
  [[ "$host" != amd64 ]] || printf '%s\n' arm64 armhf
}

package_deb() {  # architecture, [directory, default build-deb-ARCH]: its package
  echo "${2:-$package_top/build-deb-$1}/scale-reader_$("$package_top/scripts/build-deb" --version)_$1.deb"
}

# The package a package test checks: $SCALE_READER_DEB, else the one the
# package_built fixture (build-package.sh) made in the build tree.
package_under_test() {  # build tree
  echo "${SCALE_READER_DEB:-$(package_deb "$(dpkg --print-architecture)" "$1/package-deb")}"
}

# The package tests (label package) on a package, through ctest with its
# test numbers cut; the command words before ctest run it (env VAR=VALUE, a
# chroot runner).
package_ctest() {  # build tree, package, command words...
  local build=$1 deb=$2
  shift 2
  "$@" env SCALE_READER_DEB="$deb" \
    ctest --test-dir "$build" -L package --no-tests=error --output-on-failure --verbose |
    sed -n 's/^[0-9]*: //p'
}

# With no scale attached the program says so, alone, and exits with 1.
package_not_found() {  # what ran, its exit status, its output
  [[ $2 -eq 1 ]] || fail "$1 exited with $2"
  [[ "$3" == $'\xe2\x9d\x8c Scale not found.' ]] || fail "$1 printed: $3"
}
