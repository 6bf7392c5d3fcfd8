# Reports of 5, 6 and 8 bytes: the reading is in bytes 4 and 5, so a report
# of 5 bytes carries none.
plug
start reader
wait_connected reader
expected=$CONNECTED
count=0
for case in 5=no_data 6=9.5 8=9.5 5=no_data 8=10.0 6=10.0; do
  length=${case%=*} shown=${case#*=}
  raw=100
  [ "$shown" = 10.0 ] && raw=105
  send "$raw" "$length"
  count=$((count + 1))
  wait_lines reader "$count"
  if [ "$shown" = no_data ]; then
    expected=$expected$NO_DATA
  else
    expected=$expected$(weight "$shown")
  fi
done
interrupt reader
wait_exit reader
expect_ended reader "exit 0" "$expected" "$FAREWELL"
