# Expectations, sourced by steps.sh: what a run printed, how it ended, and
# whether usbhid holds the scale.

# What scale-reader prints, byte for byte, spelt out apart from its sources.
CONNECTED=$(printf '\342\234\205 Scale connected. Reading... (Ctrl+C to quit)\nx')
CONNECTED=${CONNECTED%x}
OPEN_FAILED=$(printf '\342\235\214 Failed to open scale: hidapi: failed to open device\nx')
OPEN_FAILED=${OPEN_FAILED%x}
NO_DATA=$(printf '\r\342\232\240\357\270\217  No data              ')
FAREWELL=$(printf '\n\360\237\221\213 Exiting.\nx')
FAREWELL=${FAREWELL%x}
weight() { printf '\r\360\237\223\246 Weight: %s oz       ' "$1"; }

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
