# apt remove, then apt purge: udev's change event without the rule leaves
# the plugged-in scale's node as it was, so whoever had access keeps it
# until the scale is unplugged; plugged in again, nobody may open it, and
# the system's files are as before the install.
wait_seat_user
file_list >/tmp/files.before
plug_settled
install_package
expect_access_as_installed
# The packaged binary, kept to try the node with once the package is gone.
mkdir -p /tmp/bin
cp /usr/bin/scale-reader /tmp/bin/
chmod 755 /tmp/bin /tmp/bin/scale-reader
remove_package
settle
[ ! -e /usr/bin/scale-reader ] || fail "the program is left after remove"
PATH=/tmp/bin:$PATH
note "just after apt remove, scale still plugged in:"
show_node
[ "$(stat -c '%A %U %G' "$(device_node)")" = "crw-rw---- root plugdev" ] ||
  fail "the node's mode or group changed at the remove"
expect_seat_acl
expect_reads removed_seat seatuser
expect_reads removed_group groupuser
expect_refused removed_other otheruser
[ ! -e "$RULE" ] || fail "the rule is left after remove"
purge_package
unplug_settled
file_list >/tmp/files.after
diff /tmp/files.before /tmp/files.after || fail "purge left the system changed"
plug_settled
show_node
expect_refused seat_replugged seatuser
expect_refused group_replugged groupuser
expect_refused other_replugged otheruser
