# Reports that fill the endpoint (16 bytes on a 16-byte endpoint) each come
# with a zero-length packet behind them: a weight change after a stream of
# them shows within a pass once the scale goes quiet.
plug
raws="$(for _ in $(seq 40); do echo 100; done) 500 500 500"
prepare_full_reports $raws
start reader
wait_connected reader
send_reports /tmp/burst 16 50
# A pass that reads a zero-length packet alone says no data.
expect_newest_soon reader 500 "$(lines reader)" "the change"
sleep 0.6  # another pass: nothing older may follow
expect_ctrl_c_ends reader
expect_in_order reader 100 500
