# Reports that all arrive within one pause: the next line shows the newest,
# and none of the older ones follows. A slow guest cannot promise that the
# burst lands before the pause ends; an attempt where a line came before it
# was all in is tried again (3 at most). An older reading after a newer one
# fails at once.
plug
start reader
wait_connected reader
sent= attempt=1
while :; do
  base=$((attempt * 20))  # each attempt's readings newer than the last's
  burst="$((base + 2)) $((base + 4)) $((base + 6)) $((base + 8)) $((base + 10))"
  prepare_burst $burst
  before=$(lines reader)
  send "$base"
  wait_lines reader $((before + 1))
  line_seen_at=$(now_ms)
  send_burst
  sleep 0.1  # the last report is at the host
  landed=$(lines reader)
  note "attempt $attempt: burst in $(($(now_ms) - line_seen_at)) ms after the line was seen"
  sent="$sent $base $burst"
  newest=$(weight_of $((base + 10)))
  wait_for "the newest reading" eval '[ "$(shown reader | tail -n 1)" = "$newest" ]'
  sleep 0.6  # another pass: nothing older may follow
  expect_in_order reader $sent
  [ "$landed" -eq $((before + 1)) ] && break
  attempt=$((attempt + 1))
  [ "$attempt" -le 3 ] || fail "a line came before the burst was in, 3 times"
done
after=$(($(lines reader) - before - 1))
[ "$after" -eq 1 ] || { show /tmp/reader.out; fail "$after lines for a burst within one pause"; }
expect_ctrl_c_ends reader
