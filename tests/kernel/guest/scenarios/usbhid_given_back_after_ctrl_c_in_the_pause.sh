# As after Ctrl+C in a read, with Ctrl+C right after a line: in the pause. A
# slow guest cannot promise that it lands there; an attempt where it may not
# have is tried again (3 at most).
plug
expect_bound "before the open"
attempt=1
while :; do
  start reader
  wait_connected reader
  expect_unbound "while reading"
  after_line reader 256 interrupt "$(group_of reader)"
  note "Ctrl+C with at least $PAUSE_LEFT ms of the pause left"
  wait_exit reader
  expect_ended reader "exit 0" "$CONNECTED" "$(weight 24.4)" "$FAREWELL"
  expect_bound_again "after Ctrl+C in the pause"
  [ "$PAUSE_LEFT" -gt 0 ] && break
  attempt=$((attempt + 1))
  [ "$attempt" -le 3 ] || fail "Ctrl+C came too late for the pause 3 times"
done
