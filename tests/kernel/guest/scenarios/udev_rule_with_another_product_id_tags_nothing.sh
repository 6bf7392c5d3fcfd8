# The check above tells a rule that matches from one that does not: the same
# rule with another product id leaves the scale untagged.
plug
rules=/usr/lib/udev/rules.d/70-scale-reader.rules
cp "$rules" /tmp/rule.orig
sed 's/6a73/6a74/' /tmp/rule.orig >"$rules"
udevadm test --action=add "$DEVICE" >/tmp/udev.log 2>&1
status=$?
cp /tmp/rule.orig "$rules"
[ "$status" -eq 0 ] || fail "udevadm test failed"
grep -E '^ *TAGS=|uaccess|GROUP|MODE' /tmp/udev.log
! grep -qE '^ *TAGS=.*:uaccess:' /tmp/udev.log || fail "tagged uaccess by a rule for another product"
! grep -qE '70-scale-reader\.rules:[0-9]+ ' /tmp/udev.log || fail "the rule for another product applied"
