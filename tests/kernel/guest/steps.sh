# Guest-side steps of the kernel tier's scenarios, for busybox sh. A scenario
# is a list of these; `fail` (or a failed expectation) ends it with status 1.
# Timing uses /proc/uptime, which a step of the wall clock does not move.
# Here what they all share; the steps, by topic, in gadget.sh, reader.sh and
# expect.sh.

set -m  # background programs get SIGINT's default disposition, as from a terminal

HANG_BOUND_MS=20000  # only catches a hang

fail() {
  echo "FAIL: $*"
  exit 1
}
note() { echo "$*"; }

now_ms() {
  local up
  read -r up _ </proc/uptime
  echo $((${up%.*} * 1000 + 1${up#*.}0 - 1000))
}

# wait_for WHAT COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local what=$1 deadline
  shift
  deadline=$(($(now_ms) + HANG_BOUND_MS))
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "timed out waiting for $what"
    sleep 0.02
  done
}

. ./gadget.sh
. ./reader.sh
. ./expect.sh

# Whatever a scenario leaves: readers ended, the gadget unplugged.
cleanup() {
  [ -f /tmp/feed.pid ] && stop_feed
  for pidfile in /tmp/*.pid; do
    [ -f "$pidfile" ] || continue
    kill -KILL "-$(cat "$pidfile")" 2>/dev/null
    rm -f "$pidfile"
  done
  [ -d "$GADGET" ] && [ -n "$(cat "$GADGET/UDC")" ] && unplug
  # What a guest's own steps leave (system-steps.sh).
  ! command -v cleanup_more >/dev/null || cleanup_more
  return 0
}
