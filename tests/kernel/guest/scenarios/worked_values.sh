# Each raw reading and the weight it shows, one report per pass.
plug
start reader
wait_connected reader
expected=$CONNECTED
count=0
for pair in 0=0.0 1=0.1 5=0.5 55=5.2 58=5.5 63=6.0 100=9.5 105=10.0 \
            256=24.4 1000=95.2 65535=6238.9; do
  send "${pair%=*}"
  count=$((count + 1))
  wait_lines reader "$count"
  expected=$expected$(weight "${pair#*=}")
done
interrupt reader
wait_exit reader
expect_ended reader "exit 0" "$expected" "$FAREWELL"
