# Reports that all arrive within one pause: the next line shows the newest,
# and none of the older ones follows. A slow guest cannot promise that the
# burst lands before the pause ends; an attempt where a line came before it
# was all in is tried again (3 at most). An older reading after a newer one
# fails at once.
plug
start reader
wait_connected reader
sent='' attempt=1
while :; do
  base=$((attempt * 20))  # each attempt's readings newer than the last's
  burst="$((base + 2)) $((base + 4)) $((base + 6)) $((base + 8)) $((base + 10))"
  prepare_burst $burst
  before=$(lines reader)
  after_line reader "$base" send /tmp/burst
  note "attempt $attempt: burst written with at least $PAUSE_LEFT ms of the pause left"
  sent="$sent $base $burst"
  # shellcheck disable=SC2034 # read by the eval below
  newest=$(weight_of $((base + 10)))
  wait_for "the newest reading" eval '[ "$(shown reader | tail -n 1)" = "$newest" ]'
  sleep 0.6  # another pass: nothing older may follow
  expect_in_order reader $sent
  # The last report reaches the host a millisecond or so after its write.
  [ "$PAUSE_LEFT" -gt 20 ] && break
  attempt=$((attempt + 1))
  [ "$attempt" -le 3 ] || fail "a line came before the burst was in, 3 times"
done
after=$(($(lines reader) - before - 1))
[ "$after" -eq 1 ] || { show /tmp/reader.out; fail "$after lines for a burst within one pause"; }
expect_ctrl_c_ends reader
