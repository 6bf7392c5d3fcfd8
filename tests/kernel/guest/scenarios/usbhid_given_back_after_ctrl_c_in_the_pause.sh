# As after Ctrl+C in a read, with Ctrl+C right after a line: in the pause.
plug
expect_bound "before the open"
start reader
wait_connected reader
expect_unbound "while reading"
send 256
wait_lines reader 1
line_seen_at=$(now_ms)
interrupt reader
note "Ctrl+C $(($(cat /tmp/reader.interrupted_at) - line_seen_at)) ms after the line was seen"
wait_exit reader
expect_ended reader "exit 0" "$CONNECTED" "$(weight 24.4)" "$FAREWELL"
expect_bound_again "after Ctrl+C in the pause"
