# Guest-side steps of the kernel tier's scenarios, for busybox sh. A scenario
# is a list of these; `fail` (or a failed expectation) ends it with status 1.
# Timing uses /proc/uptime, which a step of the wall clock does not move.

set -m  # background programs get SIGINT's default disposition, as from a terminal

GADGET=/sys/kernel/config/usb_gadget/scale
DEVICE=/sys/bus/usb/devices/1-1
INTERFACE=1-1:1.0
HANG_BOUND_MS=20000  # only catches a hang

# What scale-reader prints, byte for byte, spelt out apart from its sources.
CONNECTED=$(printf '\342\234\205 Scale connected. Reading... (Ctrl+C to quit)\nx')
CONNECTED=${CONNECTED%x}
OPEN_FAILED=$(printf '\342\235\214 Failed to open scale: hidapi: failed to open device\nx')
OPEN_FAILED=${OPEN_FAILED%x}
NO_DATA=$(printf '\r\342\232\240\357\270\217  No data              ')
FAREWELL=$(printf '\n\360\237\221\213 Exiting.\nx')
FAREWELL=${FAREWELL%x}
weight() { printf '\r\360\237\223\246 Weight: %s oz       ' "$1"; }

fail() {
  echo "FAIL: $*"
  exit 1
}
note() { echo "$*"; }

now_ms() {
  local up
  read -r up _ </proc/uptime
  echo $((${up%.*} * 1000 + 1${up#*.}0 - 1000))
}

# wait_for WHAT COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local what=$1 deadline
  shift
  deadline=$(($(now_ms) + HANG_BOUND_MS))
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "timed out waiting for $what"
    sleep 0.02
  done
}

# --- the gadget: a USB HID device with the scale's ids ----------------------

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

# --- runs of scale-reader: NAME names a run ---------------------------------

# as_user USER PROGRAM: PROGRAM as USER in this process group, as busybox's
# su runs it (it execs, without a session of its own).
as_user() { su -s /bin/sh "$1" -c "exec $2"; }

scale_reader_as() {  # USER: scale-reader as USER, or as root if none
  if [ -n "$1" ]; then
    as_user "$1" scale-reader
  else
    scale-reader
  fi
}

# start NAME [USER]: scale-reader in the background, as root or as USER, in
# a process group of its own with a shell that keeps its status. Not the
# shell's own `wait`: with job control on, a finished job can be forgotten
# before the scenario asks for it. CLOSED="FD...": with those of standard
# input, output and error closed.
start() {
  local closing='' fd
  for fd in ${CLOSED:-}; do closing="$closing $fd>&-"; done
  rm -f "/tmp/$1".*
  (
    trap true INT  # the program, not this shell, handles Ctrl+C
    eval "scale_reader_as \"\${2:-}\" >/tmp/$1.out 2>/tmp/$1.err $closing"
    echo $? >"/tmp/$1.code"
  ) &
  echo $! >"/tmp/$1.pid"
}
group_of() { cat "/tmp/$1.pid"; }

# program_pid NAME: the run's scale-reader process.
program_pid() {
  local stat pid comm pgrp
  for stat in /proc/[0-9]*/stat; do
    # Gone since the glob: its message, too, goes nowhere.
    read -r pid comm _ _ pgrp _ 2>/dev/null <"$stat" || continue
    [ "$comm" = "(scale-reader)" ] && [ "$pgrp" = "$(group_of "$1")" ] &&
      echo "$pid" && return 0
  done
  return 1
}

# main_waits_in NAME WORD: the run's main thread waits where the kernel's
# name for it holds WORD (futex: in a read; nanosleep: in the pause), twice
# a little apart.
main_waits_in() {
  local pid
  pid=$(program_pid "$1") || return 1
  case $(cat "/proc/$pid/wchan") in *"$2"*) ;; *) return 1 ;; esac
  sleep 0.02
  case $(cat "/proc/$pid/wchan") in *"$2"*) ;; *) return 1 ;; esac
}

# is_armed NAME: the run's program handles SIGINT (its watcher is armed).
is_armed() {
  local pid caught
  pid=$(program_pid "$1") || return 1
  caught=$(sed -n 's/^SigCgt:[[:space:]]*//p' "/proc/$pid/status")
  [ -n "$caught" ] && [ $((0x$caught & 2)) -ne 0 ]
}

is_connected() { grep -qF "Scale connected. Reading..." "/tmp/$1.out"; }
wait_connected() { wait_for "$1 to connect" is_connected "$1"; }

lines() { tr -cd '\r' <"/tmp/$1.out" | wc -c; }
has_lines() { [ "$(lines "$1")" -ge "$2" ]; }
# wait_lines NAME N: until N status lines have been printed in all.
wait_lines() { wait_for "$2 status lines from $1" has_lines "$1" "$2"; }

# after_line NAME RAW ACTION...: sends RAW, and as soon as its status line is
# out does ACTION (kernel_bench_probe after-line: clock SECONDS, send FILE,
# replug UDC_FILE, interrupt PGID) from one process, as a shell on a slow
# guest may spend the whole pause getting there. PAUSE_LEFT is then the ms of
# the pause after that line surely left when ACTION was done (none if not
# above 0).
after_line() {
  local name=$1 raw=$2
  shift 2
  report_file "$raw"
  # shellcheck disable=SC2034 # the scenarios read it
  PAUSE_LEFT=$(timeout 30 kernel_bench_probe after-line "/tmp/$name.out" /tmp/report "$@") ||
    fail "no line from $name for $raw, or $* failed"
}

# Ctrl+C as a terminal sends it: SIGINT to the run's process group.
interrupt() {
  now_ms >"/tmp/$1.interrupted_at"
  kill -INT "-$(group_of "$1")"
}

# wait_exit NAME: waits for the end of the run, and keeps its status.
wait_exit() {
  local deadline code
  deadline=$(($(now_ms) + HANG_BOUND_MS))
  until [ -s "/tmp/$1.code" ]; do
    if [ "$(now_ms)" -ge "$deadline" ]; then
      kill -KILL "-$(group_of "$1")"
      fail "$1 did not end within $((HANG_BOUND_MS / 1000)) s"
    fi
    sleep 0.01
  done
  now_ms >"/tmp/$1.ended_at"
  code=$(cat "/tmp/$1.code")
  if [ "$code" -gt 128 ]; then
    echo "killed by signal $((code - 128))" >"/tmp/$1.status"
  else
    echo "exit $code" >"/tmp/$1.status"
  fi
}

# Milliseconds from the interrupt to the end of the run.
interrupt_to_exit_ms() {
  echo $(($(cat "/tmp/$1.ended_at") - $(cat "/tmp/$1.interrupted_at")))
}

# --- expectations -----------------------------------------------------------

# weight_of RAW: the weight the program shows for RAW, as it rounds it.
weight_of() {
  local tenths=$((($1 * 952 + 500) / 1000))
  echo "$((tenths / 10)).$((tenths % 10))"
}

# shown NAME: the run's status lines so far, one a row: the weight, or - for
# no data.
shown() {
  tr '\r' '\n' <"/tmp/$1.out" | sed -n -e 's/^.* Weight: \([0-9.]*\) oz *$/\1/p' \
    -e 's/^.*No data *$/-/p'
}

# expect_in_order NAME RAW...: each weight line is one of the RAWs (sent in
# this order, at least 2 apart so that none shows as another), never an
# older one after a newer one.
expect_in_order() {
  local name=$1 raw weights=
  shift
  for raw in "$@"; do weights="$weights $(weight_of "$raw")"; done
  shown "$name" | awk -v weights="$weights" '
    BEGIN { n = split(weights, w, " "); for (i = 1; i <= n; i++) at[w[i]] = i; last = 0 }
    $0 == "-" { next }
    !($0 in at) { print "line " NR " shows " $0 " oz, which was never sent"; exit 1 }
    at[$0] < last { print "line " NR " shows " $0 " oz after " w[last] " oz, a newer reading"; exit 1 }
    { last = at[$0] }' || { show "/tmp/$name.out"; fail "$name's lines out of order"; }
}

# expect_newest_soon NAME RAW LINES WHAT: once the run has shown RAW's weight,
# at most two weight lines came after its first LINES (passes already under
# way); more mean old readings replayed.
expect_newest_soon() {
  local name=$1 newest after
  newest=$(weight_of "$2")
  shows_newest() { [ "$(shown "$name" | grep -v '^-$' | tail -n 1)" = "$newest" ]; }
  wait_for "the newest weight after $4" shows_newest
  after=$(shown "$name" | tail -n +$(($3 + 1)) | grep -vc '^-$')
  note "$after weight lines after $4"
  [ "$after" -le 2 ] || { show "/tmp/$name.out"; fail "$after weight lines after $4: old readings replayed"; }
}

# expect_shown NAME ERE: the run's status lines, as `shown` gives them
# joined by spaces, match ERE.
expect_shown() {
  local got
  got=$(shown "$1" | tr '\n' ' ')
  got=${got% }
  echo "$got" | grep -qE "$2" || { show "/tmp/$1.out"; fail "$1's lines were [$got], expected $2"; }
}

# expect_ctrl_c_ends NAME: Ctrl+C ends the run in order: the
# farewell last, status 0, nothing on standard error.
expect_ctrl_c_ends() {
  interrupt "$1"
  wait_exit "$1"
  note "Ctrl+C to exit: $(interrupt_to_exit_ms "$1") ms"
  expect_status "$1" "exit 0"
  expect_whole_lines "$1"
  expect_no_stderr "$1"
}

# Output made readable: each status line on a row of its own after ^M (its
# carriage return), $ at each newline (busybox's sed prints nothing for l).
show() { awk '{ gsub(/\r/, "\n^M"); print $0 "$" }' "$1"; }

# expect_stdout NAME TEXT...: standard output is exactly these texts joined.
expect_stdout() {
  local name=$1
  shift
  printf '%s' "$@" >"/tmp/$name.expected"
  cmp -s "/tmp/$name.expected" "/tmp/$name.out" && return 0
  echo "standard output of $name, expected:"
  show "/tmp/$name.expected"
  echo "got:"
  show "/tmp/$name.out"
  fail "standard output of $name"
}

expect_status() {  # NAME "exit N" | "killed by signal N"
  [ "$(cat "/tmp/$1.status")" = "$2" ] ||
    fail "$1 ended with '$(cat "/tmp/$1.status")', expected '$2'"
}

expect_no_stderr() {
  [ -s "/tmp/$1.err" ] || return 0
  show "/tmp/$1.err"
  fail "$1 wrote to standard error"
}

# expect_ended NAME STATUS TEXT...: the whole outcome of a run.
expect_ended() {
  local name=$1 status=$2
  shift 2
  expect_status "$name" "$status"
  expect_stdout "$name" "$@"
  expect_no_stderr "$name"
}

expect_bound() { is_bound || fail "usbhid is not bound to the scale ($*)"; }
expect_unbound() { ! is_bound || fail "usbhid is bound to the scale ($*)"; }
expect_bound_again() { wait_for "usbhid to be bound again ($*)" is_bound; }

# expect_whole_lines NAME: the connected line, whole status lines only, one
# farewell at the very end.
expect_whole_lines() {
  local out=/tmp/$1.out
  awk -v connected="$CONNECTED" -v farewell="$FAREWELL" -v no_data="$NO_DATA" '
    BEGIN { RS = "\001" }  # the whole file as one record
    {
      text = $0
      if (substr(text, 1, length(connected)) != connected) { print "no connected line first"; exit 1 }
      text = substr(text, length(connected) + 1)
      tail = length(text) - length(farewell)
      if (tail < 0 || substr(text, tail + 1) != farewell) { print "no farewell at the end"; exit 1 }
      text = substr(text, 1, tail)
      if (text == "") exit 0
      if (substr(text, 1, 1) != "\r") { print "status lines do not begin with a carriage return"; exit 1 }
      n = split(substr(text, 2), line, "\r")
      for (i = 1; i <= n; i++) {
        if ("\r" line[i] == no_data) continue
        if (line[i] !~ /^\360\237\223\246 Weight: (0|[1-9][0-9]*)\.[0-9] oz       $/) {
          print "status line " i " is not whole: [" line[i] "]"; exit 1
        }
      }
    }' "$out" || { show "$out"; fail "$1 printed something other than whole lines"; }
}

# Whatever a scenario leaves: readers ended, the gadget unplugged.
cleanup() {
  [ -f /tmp/feed.pid ] && stop_feed
  for pidfile in /tmp/*.pid; do
    [ -f "$pidfile" ] || continue
    kill -KILL "-$(cat "$pidfile")" 2>/dev/null
    rm -f "$pidfile"
  done
  [ -d "$GADGET" ] && [ -n "$(cat "$GADGET/UDC")" ] && unplug
  # What a guest's own steps leave (system-steps.sh).
  ! command -v cleanup_more >/dev/null || cleanup_more
  return 0
}
