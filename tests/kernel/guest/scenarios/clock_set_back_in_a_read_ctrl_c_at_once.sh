# The wall clock set back 20 s while the program waits for a report: Ctrl+C
# still ends it at once, not the step later.
plug
start reader
wait_connected reader
send 100
wait_lines reader 1
sleep 0.8  # past the pause: waiting in a read
date -s "@$(($(date +%s) - 20))" >/dev/null
sleep 0.3
interrupt reader
wait_exit reader
took=$(interrupt_to_exit_ms reader)
date -s "@$(($(date +%s) + 20))" >/dev/null
note "Ctrl+C to exit: $took ms"
# Well under the step, which a wait timed by the wall clock would add; a
# loaded guest took 370 ms.
[ "$took" -le 5000 ] || fail "Ctrl+C took $took ms after the clock was set back"
expect_ended reader "exit 0" "$CONNECTED" "$(weight 9.5)" "$FAREWELL"
expect_bound_again "after Ctrl+C"
