# Ctrl+C at 30 random moments while reports flow: each run ends with status
# 0, whole lines, one farewell, and the scale given back to usbhid.
plug
run=1
while [ "$run" -le 30 ]; do
  start "run$run"
  wait_connected "run$run"
  feed
  sleep "$((RANDOM % 2)).$((RANDOM % 10))$((RANDOM % 10))"
  interrupt "run$run"
  wait_exit "run$run"
  stop_feed
  expect_status "run$run" "exit 0"
  expect_whole_lines "run$run"
  expect_no_stderr "run$run"
  expect_bound_again "after run $run"
  note "run $run: $(lines "run$run") status lines"
  run=$((run + 1))
done
