# A second scale-reader finds the interface claimed: the open-failure line
# and status 1, while the first goes on reading.
plug
start first
wait_connected first
send 63
wait_lines first 1
start second
wait_exit second
expect_ended second "exit 1" "$OPEN_FAILED"
send 1000
wait_lines first 2
interrupt first
wait_exit first
expect_ended first "exit 0" "$CONNECTED" "$(weight 6.0)" "$(weight 95.2)" "$FAREWELL"
expect_bound_again "after the first run"
