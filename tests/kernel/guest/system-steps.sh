# Steps of the Debian guest (systemd, udev, logind), beside steps.sh: the
# package installed with apt, and its three users: seatuser logged in at the
# seat on tty1, groupuser in plugdev without a seat, otheruser with neither.
. ./steps.sh

DEB=/kernel-tier/scale-reader.deb
# shellcheck disable=SC2034 # the scenarios read it
RULE=/usr/lib/udev/rules.d/70-scale-reader.rules

# Not su or runuser: with -c they put the program in a session of its own,
# out of reach of Ctrl+C, and su ends it with SIGTERM on Ctrl+C. setpriv
# execs it as the user with the user's groups, and no session.
as_user() { /usr/bin/setpriv --reuid="$1" --regid="$1" --init-groups "$2"; }

is_installed() { dpkg-query -W -f='${Status}' scale-reader 2>/dev/null | grep -q ' installed$'; }
is_known() { dpkg-query -W scale-reader >/dev/null 2>&1; }

apt_run() {  # apt arguments...: apt, its output kept apart
  apt -y -q "$@" >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail "apt $*"; }
}
install_package() { apt_run install "$DEB"; is_installed || fail "not installed"; }
reinstall_package() { apt_run install --reinstall "$DEB"; }
remove_package() { apt_run remove scale-reader; }
purge_package() { apt_run purge scale-reader; ! is_known || fail "not purged"; }

settle() { udevadm settle --timeout=20 || fail "udev did not settle"; }
plug_settled() { plug; settle; }
unplug_settled() { unplug; settle; }

seat_user_active() {
  local session
  session=$(loginctl show-seat seat0 -p ActiveSession --value 2>/dev/null)
  [ -n "$session" ] &&
    [ "$(loginctl show-session "$session" -p Name --value)" = seatuser ] &&
    [ "$(loginctl show-session "$session" -p State --value)" = active ]
}
wait_seat_user() { wait_for "seatuser's session on the seat" seat_user_active; }
end_seat_session() {
  systemctl stop getty@tty1.service
  wait_for "seatuser's session to end" eval '! loginctl list-sessions --no-legend | grep -q seatuser'
  settle
}

# expect_reads NAME USER: USER opens the scale, sees a weight, Ctrl+C ends it.
expect_reads() {
  start "$1" "$2"
  wait_connected "$1"
  send 55
  wait_lines "$1" 1
  interrupt "$1"
  wait_exit "$1"
  expect_ended "$1" "exit 0" "$CONNECTED" "$(weight 5.2)" "$FAREWELL"
  expect_bound_again "after $2's Ctrl+C"
}
# expect_refused NAME USER: the open-failure line, status 1.
expect_refused() {
  start "$1" "$2"
  wait_exit "$1"
  expect_ended "$1" "exit 1" "$OPEN_FAILED"
}

# The node's owner, group, mode and ACL, for the record.
show_node() {
  note "$(ls -l "$(device_node)")"
  getfacl -p "$(device_node)" 2>/dev/null | grep -v '^#' | tr '\n' ' '
  echo
}
expect_seat_acl() {
  getfacl -p "$(device_node)" 2>/dev/null | grep -qx 'user:seatuser:rw-' ||
    { show_node; fail "no ACL entry for seatuser on $(device_node)"; }
}

# Every user's access with the package installed and the scale plugged in.
expect_access_as_installed() {
  show_node
  expect_seat_acl
  expect_reads seat seatuser
  expect_reads group groupuser
  expect_refused other otheruser
}

# The files of the system, as piuparts compares them, leaving out what runs,
# logs and apt change (Debian 13's apt leaves debconf's tmp.ci behind). GNU
# find: busybox's, which busybox sh prefers, has no -printf.
file_list() {
  /usr/bin/find / -xdev \( -path /var/log -o -path /var/cache/apt -o -path /var/lib/apt \
    -o -path /var/lib/dpkg -o -path /var/cache/debconf -o -path /run -o -path /tmp -o -path /proc \
    -o -path /sys -o -path /dev \) -prune -o -printf '%p %y %m %u %g %s %l\n' |
    LC_ALL=C sort
}

# After each scenario: the package gone, seatuser at the seat again.
cleanup_more() {
  is_known && apt -y -q purge scale-reader >/dev/null 2>&1
  systemctl start getty@tty1.service
  wait_seat_user
}
