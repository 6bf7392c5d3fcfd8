# A scale that follows each reading with an empty report, 20 readings a
# second: once the stream stops, the pass under way or the next one shows the
# newest reading; unplugged, the next pass says no data.
plug
raws=$(seq 100 2 178)
prepare_burst $raws
start reader
wait_connected reader
send_reports /tmp/burst 8 50 empty
expect_newest_soon reader 178 "$(lines reader)" "the stream stopped"
unplug
lines_at_unplug=$(lines reader)
wait_lines reader $((lines_at_unplug + 1))
[ "$(shown reader | tail -n 1)" = - ] || { show /tmp/reader.out; fail "a weight after the unplug"; }
expect_ctrl_c_ends reader
expect_in_order reader $raws
