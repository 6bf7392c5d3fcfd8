#!/bin/sh
# Runs each scenario in a shell of its own and reports it to the host:
#   @@ result NAME PASS|FAIL
#   @@ detail NAME TEXT        (what the scenario said, line by line)
# Usage: run.sh tests[:NAME,NAME...] | run.sh bench
set -m
# This shell is the terminal's controlling process: when it ends, the kernel
# hangs the terminal up and throws away what is not yet sent, the last result
# lines among them. Changing a setting first waits until all is sent.
trap 'stty -echo 2>/dev/null; stty echo 2>/dev/null' EXIT
cd /kernel-tier || exit 1
mode=$1
if [ "$mode" = bench ]; then
  . ./steps.sh
  plug
  kernel_bench_probe /bin/scale-reader /dev/hidg0 2>&1 | sed 's/^/@@ bench /'
  exit 0
fi

only=,${mode#tests:},
[ "$only" = ,tests, ] && only=
# The Debian guest's scenarios, and its steps beside steps.sh, are others.
scenarios=${SCENARIOS:-scenarios} steps=${STEPS:-steps.sh}
for scenario in "$scenarios"/*.sh; do
  name=$(basename "$scenario" .sh)
  if [ -n "$only" ]; then
    case $only in *,"$name",*) ;; *) continue ;; esac
  fi
  read -r began _ </proc/uptime
  sh -c '. ./"$2" && . "$1" && cleanup' sh "$scenario" "$steps" >/tmp/scenario.log 2>&1
  status=$?
  read -r ended _ </proc/uptime
  # Whatever a failed scenario left behind must not spoil the next one.
  sh -c '. ./"$1" && cleanup' sh "$steps" >/dev/null 2>&1
  # Not the shell's job notices: what the scenario said.
  grep -vE '^\[[0-9]+\][+-]? +(Done|Exit|Killed|Terminated|Interrupt)' /tmp/scenario.log |
    sed "s/^/@@ detail $name /"
  # What each scenario costs the tier's time.
  echo "@@ detail $name took $(echo "$began $ended" | awk '{ printf "%.1f", $2 - $1 }') s"
  if [ "$status" -eq 0 ]; then
    echo "@@ result $name PASS"
  else
    echo "@@ result $name FAIL"
  fi
done
