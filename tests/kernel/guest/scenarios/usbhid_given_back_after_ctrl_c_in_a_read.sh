# usbhid holds the scale before the open, is detached while the program
# reads, and gets it back when Ctrl+C comes while the program waits in a read.
plug
expect_bound "before the open"
start reader
wait_connected reader
expect_unbound "while reading"
send 1000
wait_lines reader 1
sleep 0.8  # past the pause: waiting in the next read
expect_unbound "while reading"
interrupt reader
wait_exit reader
expect_ended reader "exit 0" "$CONNECTED" "$(weight 95.2)" "$FAREWELL"
expect_bound_again "after Ctrl+C in a read"
