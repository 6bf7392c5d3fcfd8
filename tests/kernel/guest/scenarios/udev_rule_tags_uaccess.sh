# The installed rule, with Debian's seat rules, on the gadget's real sysfs
# device: udev tags it uaccess, so logind gives the seat's user access.
plug
udevadm test --action=add "$DEVICE" >/tmp/udev.log 2>&1 || fail "udevadm test failed"
grep -E '^ *TAGS=|uaccess' /tmp/udev.log
grep -qE '^ *TAGS=.*:uaccess:' /tmp/udev.log || fail "the scale is not tagged uaccess"
grep -qxE "run: 'uaccess'| *RUN\{builtin\} : uaccess" /tmp/udev.log || fail "uaccess is not run"
