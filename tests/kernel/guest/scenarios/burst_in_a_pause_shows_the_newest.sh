# Reports that all arrive within one pause: the next line shows the newest,
# and none of the older ones follows.
plug
prepare_burst 1 5 55 58 63
start reader
wait_connected reader
send 105
wait_lines reader 1
line_seen_at=$(now_ms)
send_burst
note "burst written $(($(now_ms) - line_seen_at)) ms after the first line was seen"
wait_lines reader 2
sleep 1.2  # two more passes: nothing older may come out
interrupt reader
wait_exit reader
expect_ended reader "exit 0" "$CONNECTED" "$(weight 10.0)" "$(weight 6.0)" "$FAREWELL"
