#!/usr/bin/env bash
# The package_built fixture: the package tests' package for this machine,
# built afresh in BUILD/package-deb, unless $SCALE_READER_DEB names one.
#   tests/package/build-package.sh BUILD
set -euo pipefail
. "$(dirname "$0")/package.sh"
build=$(realpath "$1")
if [[ -n "${SCALE_READER_DEB:-}" ]]; then
  [[ -e "$SCALE_READER_DEB" ]] || fail "no $SCALE_READER_DEB"
  echo "the package tests check $SCALE_READER_DEB"
  exit 0
fi
"$(dirname "$0")/../../scripts/build-deb" "$(dpkg --print-architecture)" "$build/package-deb" | tail -n 1
