# The kernel's own disconnect: the no-data line every 500 ms until Ctrl+C;
# the scale plugged back in is left to usbhid, not picked up again.
plug
start reader
wait_connected reader
send 58
wait_lines reader 1
unplug
unplugged_at=$(now_ms)
wait_lines reader 5
sleep 1
lines_then=$(lines reader)
elapsed=$(($(now_ms) - unplugged_at))
note "$((lines_then - 1)) no-data lines in $elapsed ms after the unplug"
# A pause follows every failed read: never more lines than passes (one more
# for a line that came before the unplug step saw the scale gone).
[ $((lines_then - 1)) -le $((elapsed / 500 + 2)) ] ||
  fail "$((lines_then - 1)) no-data lines in $elapsed ms: faster than one per 500 ms"
plug
expect_bound "the scale plugged back in"
wait_lines reader $((lines_then + 2))
expect_bound "while the first run goes on"
interrupt reader
wait_exit reader
expected=$CONNECTED$(weight 5.5)
i=1
while [ "$i" -lt "$(lines reader)" ]; do
  expected=$expected$NO_DATA
  i=$((i + 1))
done
expect_ended reader "exit 0" "$expected" "$FAREWELL"
