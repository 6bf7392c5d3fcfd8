# usbhid holds the scale before the open, is detached while the program
# reads, and gets it back when Ctrl+C comes while the program waits in a read.
# A slow guest may stretch the pause past the wait below: until the main
# thread is seen waiting in the read, another line (3 at most).
plug
expect_bound "before the open"
start reader
wait_connected reader
expect_unbound "while reading"
lines=
attempt=1
while :; do
  send 1000
  wait_lines reader "$attempt"
  lines="$lines$(weight 95.2)"
  sleep 0.8  # past the pause: waiting in the next read
  main_waits_in reader futex && break
  note "not yet in a read: $(cat "/proc/$(program_pid reader)/wchan")"
  attempt=$((attempt + 1))
  [ "$attempt" -le 3 ] || fail "the main thread was never seen in a read"
done
expect_unbound "while reading"
interrupt reader
wait_exit reader
expect_ended reader "exit 0" "$CONNECTED" "$lines" "$FAREWELL"
expect_bound_again "after Ctrl+C in a read"
