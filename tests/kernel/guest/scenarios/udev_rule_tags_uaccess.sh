# The installed rule, with Debian's seat rules, on the gadget's real sysfs
# device: udev tags it uaccess, so logind gives the seat's user access, and
# gives it group plugdev, mode 0660.
plug
udevadm test --action=add "$DEVICE" >/tmp/udev.log 2>&1 || fail "udevadm test failed"
grep -E '^ *TAGS=|uaccess|GROUP|MODE' /tmp/udev.log
grep -qE '^ *TAGS=.*:uaccess:' /tmp/udev.log || fail "the scale is not tagged uaccess"
grep -qxE "run: 'uaccess'| *RUN\{builtin\} : uaccess" /tmp/udev.log || fail "uaccess is not run"
# systemd 257 prints "GROUP 46", 262 'GROUP="plugdev": Set group ID: 46'.
grep -qE '70-scale-reader\.rules:[0-9]+ (GROUP 46|GROUP="plugdev": Set group ID: 46)$' /tmp/udev.log ||
  fail "the scale's group is not plugdev"
grep -qE '70-scale-reader\.rules:[0-9]+ (MODE 0660|MODE="0660": Set mode: 0660)$' /tmp/udev.log ||
  fail "the scale's mode is not 0660"
