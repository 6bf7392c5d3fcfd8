# Another program resets the scale (USBDEVFS_RESET) while this one reads:
# the program has lost its claim, so no data from then on, never a weight
# sent after it; Ctrl+C ends it in order and usbhid has the scale.
plug
start reader
wait_connected reader
send 100
wait_lines reader 1
kernel_bench_probe reset "$(device_node)" || fail "the reset failed"
wait_lines reader 2
send 105
wait_lines reader 4
expect_ctrl_c_ends reader
expect_shown reader '^9\.5( -)+$'
expect_bound_again "after Ctrl+C"
