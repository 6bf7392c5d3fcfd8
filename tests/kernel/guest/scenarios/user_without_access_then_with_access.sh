# A user who is not root, with no access to the node: the open-failure line,
# not "not found". Given access to that one node, the same user reads.
plug
node=$(device_node)
note "node $node: $(ls -l "$node")"
start denied scaleuser
wait_exit denied
expect_ended denied "exit 1" "$OPEN_FAILED"
expect_bound "after the refused open"
chown scaleuser "$node"
start allowed scaleuser
wait_connected allowed
send 55
wait_lines allowed 1
interrupt allowed
wait_exit allowed
expect_ended allowed "exit 0" "$CONNECTED" "$(weight 5.2)" "$FAREWELL"
expect_bound_again "after Ctrl+C"
