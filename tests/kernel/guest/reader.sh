# Runs of scale-reader, sourced by steps.sh: NAME names a run, whose output,
# status and times are kept in /tmp/NAME.*.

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
