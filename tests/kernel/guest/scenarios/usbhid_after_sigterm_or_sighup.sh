# The program ended by SIGTERM, or by SIGHUP as when its terminal closes,
# instead of Ctrl+C: it does not release the scale, and the kernel does not
# bind usbhid again when the process's usbfs handle closes. A replug does.
signal_reader() {  # NAME SIGNAL: to the program alone, as kill(1) or a hangup
  local pid
  pid=$(pidof scale-reader) || fail "no scale-reader to signal"
  kill "-$2" "$pid"
  wait_exit "$1"
}
plug
for signal in TERM HUP; do
  expect_bound "before the $signal run"
  start "$signal"
  wait_connected "$signal"
  send 55
  wait_lines "$signal" 1
  expect_unbound "while reading"
  signal_reader "$signal" "$signal"
  expect_status "$signal" "killed by signal $(kill -l "$signal")"
  expect_stdout "$signal" "$CONNECTED" "$(weight 5.2)"
  sleep 2
  expect_unbound "2 s after SIG$signal"
  # Another run finds no driver to detach, so none to give back.
  start again
  wait_connected again
  interrupt again
  wait_exit again
  expect_ended again "exit 0" "$CONNECTED" "$FAREWELL"
  expect_unbound "after a later run's Ctrl+C"
  unplug
  plug
  expect_bound "after a replug"
done
