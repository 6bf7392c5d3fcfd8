# Unplugged and plugged back in within tens of milliseconds, once while the
# program waits in a read and once in the pause after a line: no data from
# then on (the new device is usbhid's), and Ctrl+C ends it in order. A slow
# guest cannot promise that the unplug lands in the pause; an attempt where
# it may not have is tried again (3 at most).
fast_replug() {
  local udc
  udc=$(cat "$GADGET/UDC")
  echo "" >"$GADGET/UDC"
  sleep 0.03
  echo "$udc" >"$GADGET/UDC"
}
for when in read pause; do
  attempt=1
  while :; do
    plug
    start "$when"
    wait_connected "$when"
    if [ "$when" = read ]; then
      send 100
      wait_lines "$when" 1
      sleep 0.8  # past the pause: waiting in a read
      fast_replug
    else
      after_line "$when" 100 replug "$GADGET/UDC"
    fi
    wait_for "usbhid to bind the new device" is_bound
    wait_lines "$when" 3
    expect_ctrl_c_ends "$when"
    expect_shown "$when" '^9\.5( -)+$'
    expect_bound "after Ctrl+C"
    unplug
    [ "$when" = read ] && break
    note "unplugged with at least $PAUSE_LEFT ms of the pause left"
    [ "$PAUSE_LEFT" -gt 0 ] && break
    attempt=$((attempt + 1))
    [ "$attempt" -le 3 ] || fail "the unplug came too late for the pause 3 times"
  done
done
