#!/usr/bin/env bash
# One stage of scripts/test, as ctest runs it from the top of the tree: its
# whole output goes to LOGS/NAME.log and to ctest, which shows it when the
# stage fails; its start, end (seconds since the epoch) and status to
# LOGS/NAME.times, for scripts/test's table.
#   tests/stages/stage.sh LOGS NAME COMMAND...
set -uo pipefail
logs=$1 name=$2
shift 2
mkdir -p "$logs"
rm -f "$logs/$name.times"
start=$(date +%s)
"$@" </dev/null 2>&1 | tee "$logs/$name.log"
status=${PIPESTATUS[0]}
echo "$start $(date +%s) $status" >"$logs/$name.times"
exit "$status"
