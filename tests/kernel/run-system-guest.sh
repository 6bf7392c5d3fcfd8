#!/usr/bin/env bash
# The Debian guest: builds it (the base once), boots it with the package in
# it, and passes when every one of its scenarios passed.
#   run-system-guest.sh KERNEL_DIR DEB OUT_DIR [tests:NAME,...]
set -euo pipefail
kernel_dir=$1 deb=$2 out=$3 mode=${4:-tests}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
here=$source_dir/tests/kernel
mkdir -p "$out"
"$here/make-system-base.sh" "$out/../system-base.cpio"
"$here/make-system-image.sh" "$kernel_dir" "$source_dir" "$out/../system-base.cpio" \
  "$deb" "$out/system.cpio"
# The whole root unpacked in memory; systemd as PID 1 from it, no root=.
GUEST_MEMORY=2048 GUEST_APPEND="rdinit=/sbin/init systemd.show_status=0" \
  "$here/boot-guest.sh" "$kernel_dir" "$out/system.cpio" "$out" "$mode"
scenarios=("$here"/guest/system-scenarios/*.sh)
[[ "$mode" == tests ]] || IFS=, read -ra scenarios <<<"${mode#tests:}"
passed=$(awk 'FNR == 1 && $0 == "PASS"' "$out"/results/* 2>/dev/null | wc -l)
if [[ $passed -ne ${#scenarios[@]} ]]; then
  for result in "$out"/results/*; do
    [[ "$(head -n 1 "$result")" == PASS ]] || { echo "--- $(basename "$result")"; cat "$result"; }
  done
  echo "FAIL: $passed of ${#scenarios[@]} scenarios passed in the Debian guest"
  exit 1
fi
