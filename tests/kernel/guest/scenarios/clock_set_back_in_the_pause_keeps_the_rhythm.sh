# The wall clock set back 60 s in the pause after a line: the next report
# shows a pause later, not a minute later. A slow guest cannot promise that
# the step lands before the pause ends; an attempt where it may not have is
# tried again (3 at most).
trap 'date -s "@$(($(date +%s) + 60))" >/dev/null' EXIT
plug
start reader
wait_connected reader
attempt=1
while :; do
  before=$(lines reader)
  after_line reader $((attempt * 100)) clock -60
  send $((attempt * 100 + 50))
  wait_lines reader $((before + 2))
  date -s "@$(($(date +%s) + 60))" >/dev/null
  note "attempt $attempt: clock stepped back with at least $PAUSE_LEFT ms of the pause left"
  [ "$PAUSE_LEFT" -gt 0 ] && break
  attempt=$((attempt + 1))
  [ "$attempt" -le 3 ] || fail "the step came too late for the pause 3 times"
done
trap - EXIT
expect_ctrl_c_ends reader
expect_in_order reader 100 150 200 250 300 350
