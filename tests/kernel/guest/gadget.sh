# The gadget's steps, sourced by steps.sh: a USB HID device with the
# scale's ids, plugged in and out, and the reports it sends.

GADGET=/sys/kernel/config/usb_gadget/scale
DEVICE=/sys/bus/usb/devices/1-1
INTERFACE=1-1:1.0

make_gadget() {
  mkdir "$GADGET" "$GADGET/strings/0x409" "$GADGET/functions/hid.usb0" \
    "$GADGET/configs/c.1" || fail "configfs gadget"
  echo 0x1446 >"$GADGET/idVendor"
  echo 0x6a73 >"$GADGET/idProduct"
  echo "scale-reader tests" >"$GADGET/strings/0x409/manufacturer"
  echo "USB scale" >"$GADGET/strings/0x409/product"
  local f=$GADGET/functions/hid.usb0
  echo 0 >"$f/protocol"
  echo 0 >"$f/subclass"
  # Larger than any report sent: each write is a short packet that arrives
  # alone, with no zero-length packet after it.
  echo 16 >"$f/report_length"
  # Vendor page, one input report of 8 bytes.
  printf '\006\000\377\011\001\241\001\025\000\046\377\000\165\010\225\010\011\001\201\002\300' \
    >"$f/report_desc"
  ln -s "$f" "$GADGET/configs/c.1/"
}

is_bound() { [ -e "/sys/bus/usb/drivers/usbhid/$INTERFACE" ]; }
is_plugged() { [ -e "$DEVICE" ]; }
is_unplugged() { ! [ -e "$DEVICE" ]; }

plug() {
  [ -d "$GADGET" ] || make_gadget
  ls /sys/class/udc >"$GADGET/UDC" || fail "plugging the gadget in"
  wait_for "usbhid to bind the scale" is_bound
  wait_for /dev/hidg0 [ -c /dev/hidg0 ]
}

unplug() {
  echo "" >"$GADGET/UDC"
  wait_for "the scale to go" is_unplugged
}

# The scale's device node, /dev/bus/usb/BBB/DDD.
device_node() {
  printf '/dev/bus/usb/%03d/%03d' "$(cat $DEVICE/busnum)" "$(cat $DEVICE/devnum)"
}

report_bytes() {  # RAW: the scale's 8-byte layout, RAW in bytes 4 and 5
  printf "\\003\\004\\013\\000\\$(printf %o $(($1 & 255)))\\$(printf %o $(($1 >> 8)))\\000\\000"
}
report_file() { report_bytes "$1" >/tmp/report; }

# send RAW [LENGTH]: one write to the gadget, one report (8 bytes by default).
send() {
  report_file "$1"
  timeout 10 dd if=/tmp/report of=/dev/hidg0 bs="${2:-8}" count=1 2>/dev/null ||
    fail "report $1 not taken by the host"
}

# prepare_burst RAW..., then send_burst: one report each, written back to
# back by one process so that they all arrive within a few milliseconds. Made
# beforehand, as making them costs a TCG guest much of a pause.
prepare_burst() {
  local raw
  for raw in "$@"; do report_bytes "$raw"; done >/tmp/burst
}
send_burst() {
  timeout 10 dd if=/tmp/burst of=/dev/hidg0 bs=8 2>/dev/null ||
    fail "the burst was not taken by the host"
}

# send_reports FILE LENGTH INTERVAL_MS [empty]: FILE's reports of LENGTH bytes
# from one process, INTERVAL_MS apart, each followed by an empty report if
# asked (a zero-length write, which busybox cannot make).
send_reports() {
  timeout 30 kernel_bench_probe send /dev/hidg0 "$@" || fail "reports not taken by the host"
}
# Reports of 16 bytes, the endpoint's size: each fills a packet, so a
# zero-length packet follows it on the bus.
prepare_full_reports() {
  local raw
  for raw in "$@"; do report_bytes "$raw"; printf '\000\000\000\000\000\000\000\000'; done >/tmp/burst
}

# feed: reports every few milliseconds, in the background, until stop_feed.
feed() {
  (
    while :; do
      report_file $((RANDOM))
      timeout 2 dd if=/tmp/report of=/dev/hidg0 bs=8 count=1 2>/dev/null
      sleep 0.0$((RANDOM % 5))
    done
  ) >/dev/null 2>&1 &
  echo $! >/tmp/feed.pid
}
stop_feed() {
  kill -TERM "-$(cat /tmp/feed.pid)" 2>/dev/null
  wait "$(cat /tmp/feed.pid)" 2>/dev/null
  rm -f /tmp/feed.pid
}
