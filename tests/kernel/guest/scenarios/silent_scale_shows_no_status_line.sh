# A scale that sends nothing leaves the screen as it is.
plug
start reader
wait_connected reader
sleep 1.5
interrupt reader
wait_exit reader
expect_ended reader "exit 0" "$CONNECTED" "$FAREWELL"
