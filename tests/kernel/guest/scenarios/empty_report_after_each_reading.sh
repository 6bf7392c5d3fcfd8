# A scale that follows each reading with an empty report, 20 readings a
# second: once the stream stops, the pass under way or the next one shows the
# newest reading; unplugged, the next pass says no data.
plug
raws=$(seq 100 2 178)
prepare_burst $raws
start reader
wait_connected reader
send_reports /tmp/burst 8 50 empty
lines_at_end=$(lines reader)
newest=$(weight_of 178)
shows_newest() { [ "$(shown reader | grep -v '^-$' | tail -n 1)" = "$newest" ]; }
wait_for "the newest reading" shows_newest
after_end=$(shown reader | tail -n +$((lines_at_end + 1)) | grep -vc '^-$')
note "$after_end weight lines after the stream stopped"
[ "$after_end" -le 2 ] || { show /tmp/reader.out; fail "$after_end weight lines after the stream stopped: old readings replayed"; }
unplug
lines_at_unplug=$(lines reader)
wait_lines reader $((lines_at_unplug + 1))
[ "$(shown reader | tail -n 1)" = - ] || { show /tmp/reader.out; fail "a weight after the unplug"; }
expect_ctrl_c_ends reader
expect_in_order reader $raws
