# The host controller removed while the program reads (rmmod dummy_hcd), then
# loaded again: no data from then on, Ctrl+C ends it in order and usbhid has
# the scale back.
plug
start reader
wait_connected reader
send 100
wait_lines reader 1
rmmod dummy_hcd || fail "rmmod dummy_hcd"
wait_lines reader 2
modprobe dummy_hcd || fail "modprobe dummy_hcd"
wait_for "usbhid to bind the scale again" is_bound
wait_for /dev/hidg0 [ -c /dev/hidg0 ]
wait_lines reader 4
expect_ctrl_c_ends reader
expect_shown reader '^9\.5( -)+$'
expect_bound "after Ctrl+C"
