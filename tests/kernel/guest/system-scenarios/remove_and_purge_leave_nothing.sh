# apt remove, then apt purge: nobody may open a scale plugged in again, and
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
# Whether the access the rule gave goes at once: seen, not yet required.
for user in seatuser groupuser; do note_opens "removed_$user" "$user"; done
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
