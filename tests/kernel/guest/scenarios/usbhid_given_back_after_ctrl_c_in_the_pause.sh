# As after Ctrl+C in a read, with Ctrl+C right after a line: in the pause.
plug
expect_bound "before the open"
start reader
wait_connected reader
expect_unbound "while reading"
send 256
wait_lines reader 1
interrupt reader
wait_exit reader
expect_ended reader "exit 0" "$CONNECTED" "$(weight 24.4)" "$FAREWELL"
expect_bound_again "after Ctrl+C in the pause"
