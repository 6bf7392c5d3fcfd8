# Ctrl+C within a few tens of milliseconds of the connected line, on a silent
# scale, 40 times: the read has only just begun to wait when the release
# comes. Each run gives the connected line and the farewell, status 0, and
# the scale back to usbhid.
plug
run=1
while [ "$run" -le 40 ]; do
  start "run$run"
  wait_connected "run$run"
  sleep "0.0$((RANDOM % 3))"
  interrupt "run$run"
  wait_exit "run$run"
  expect_ended "run$run" "exit 0" "$CONNECTED" "$FAREWELL"
  expect_bound_again "after run $run"
  run=$((run + 1))
done
note "40 runs ended in order"
