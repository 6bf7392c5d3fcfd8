# The scale deauthorised while the program reads, then authorised again: no
# data from then on (the device it had is gone), Ctrl+C ends it in order and
# usbhid has the scale.
plug
start reader
wait_connected reader
send 100
wait_lines reader 1
echo 0 >"$DEVICE/authorized"
wait_lines reader 2
echo 1 >"$DEVICE/authorized"
wait_for "usbhid to bind the scale again" is_bound
wait_lines reader 4
expect_ctrl_c_ends reader
expect_shown reader '^9\.5( -)+$'
expect_bound "after Ctrl+C"
