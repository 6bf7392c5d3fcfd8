#!/usr/bin/env bash
# A build tree of the project with warnings as errors and every test demanded,
# built with SCALE_READER_JOBS jobs (default: every core).
#   tests/stages/build-tree.sh DIR KERNEL_ARCHES CMAKE_OPTIONS...
# KERNEL_ARCHES: the kernel tier's ARM guests, comma-separated, each demanded
# (a missing cross toolchain fails the configure), or "none".
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=$1 arches=$2
shift 2
[[ "$arches" != none ]] || arches=
cmake -S . -B "$dir" -DSCALE_READER_WERROR=ON -DSCALE_READER_REQUIRE_TESTS=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "-DSCALE_READER_KERNEL_ARCHES=${arches//,/;}" "$@"
cmake --build "$dir" -j "${SCALE_READER_JOBS:-$(nproc)}"
