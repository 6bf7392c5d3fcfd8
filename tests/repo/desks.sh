# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # shared with tests/repo/repo-test.sh and the files it sources
# The desks: Debian 12 and 13 machines in chroots, under the steps' state,
# with sudo and a desk user; their commands, apt and what is checked of them.
# Sourced by tests/repo/repo-test.sh after lib.sh.
root_of() { echo "$merged/desks/$1"; }
# appstream and apt-config-icons, which software centres bring: the desks
# fetch the repository's AppStream catalogue and its icons.
desk_packages=sudo,passwd,appstream,apt-config-icons
make_desk() {  # suite: a fresh one, of a base made once a week; no package lists, as on a machine whose lists are stale
  local suite=$1 root
  root=$(root_of "$suite")
  machine_base "$dir/base-$suite.tar" "$suite" --variant=apt --include="$desk_packages" --format=tar
  machine_unpack "$dir/base-$suite.tar" "$root"
  mount_desk "$suite"
  machine_desk_user "$root" desk
  # The answers a desk would type at apt's and dpkg's questions; and no
  # translated descriptions, whose download only costs time here.
  printf '%s\n' 'APT::Get::Assume-Yes "true";' 'Dpkg::Use-Pty "0";' \
    'Dpkg::Options { "--force-confdef"; "--force-confold"; };' 'Acquire::Languages "none";' \
    >"$root/etc/apt/apt.conf.d/00desk-answers"
  # Debian's own catalogue left out: what is checked is this repository's,
  # and Debian's tens of thousands of entries would cost each update a refresh.
  sed -i 's/^deb /deb [target-=DEP-11,DEP-11-icons-small,DEP-11-icons] /' "$root/etc/apt/sources.list"
}
mount_desk() {  # suite: Debian's packages are kept between runs; this repository's never
  local archives=$dir/apt-archives-$1
  mkdir -p "$archives"
  rm -f "$archives"/scale-reader* "$archives"/partial/*
  machine_mount "$(root_of "$1")" "$archives"
}
on() {  # suite, command...: in that desk
  local root
  root=$(root_of "$1")
  shift
  machine_run "$root" "$@"
}
desk_runs() {  # suite, commands: run by the desk user, umask 077, stopping at the first failure
  # shellcheck disable=SC2016 # the desk's shell expands it
  on "$1" runuser -u desk -- env HOME=/home/desk USER=desk LOGNAME=desk \
    bash -euo pipefail -c 'umask 077; cd; eval "$1"' _ "$2" >"$dir/desk-$1.log" 2>&1
}
as_desk() {  # suite, commands: as desk_runs, which they must pass
  desk_runs "$@" ||
    fail "$1: the README's commands failed: $2"$'\n'"$(tail -n 30 "$dir/desk-$1.log")"
}
desk_said() { cat "$dir/desk-$1.log"; }  # suite: what the README's commands printed there
apt_() { local suite=$1; shift; on "$suite" apt-get -q -y -o Dpkg::Use-Pty=0 "$@"; }
quietly() {  # suite, apt-get arguments...: its output shown only when it fails
  local output
  output=$(apt_ "$@" 2>&1) || fail "$1: apt-get ${*:2}: $output"
}
# shellcheck disable=SC2016 # dpkg-query's format, not the shell's
installed() { on "$1" dpkg-query -W -f='${Version}' "${2:-scale-reader}" 2>/dev/null || true; }
update() {  # suite: apt-get update, with Debian 13's audit; no word on this repository
  local output audit=()
  [[ $1 == bookworm ]] || audit=(--audit)
  output=$(apt_ "$1" update "${audit[@]}" 2>&1) || fail "$1: apt-get update: $output"
  ! grep -E '^(W|E|N|A): ' <<<"$output" | grep -E "127\.0\.0\.1|scale-reader" ||
    fail "$1: apt-get update said the above about this repository"
}
after_the_second_of() {  # file: waits until the clock is past the second of its change
  local changed
  changed=$(stat -c %Y "$1" 2>/dev/null) || return 0
  while [[ $(date +%s) -le $changed ]]; do sleep 0.1; done
}
expect_version() {  # suite, version
  [[ "$(installed "$1")" == "$2" ]] || fail "$1: scale-reader $(installed "$1") installed, not $2"
}
keyring_file=usr/share/keyrings/scale-reader-archive-keyring.gpg
expect_keyring() {  # suite: the desk's keyring is the repository's, installed by its package
  local root
  root=$(root_of "$1")
  cmp -s "$root/$keyring_file" "$out/scale-reader-archive-keyring.gpg" ||
    fail "$1: the desk's keyring is not the repository's"
  [[ "$(on "$1" dpkg-query -S "/$keyring_file")" == scale-reader-archive-keyring:* ]] ||
    fail "$1: /$keyring_file is not the keyring package's"
  [[ "$(stat -c %a "$root/$keyring_file")" == 644 ]] || fail "$1: the keyring is not mode 644"
}
# Each step runs on both desks side by side, each into a log of its own.
on_both() {  # function: called with each suite
  local suite pids=() status=0 i=0
  for suite in "${suites[@]}"; do
    "$@" "$suite" >"$dir/$suite.log" 2>&1 &
    pids+=($!)
  done
  for suite in "${suites[@]}"; do
    wait "${pids[$i]}" || status=1
    sed "s/^/$suite: /" "$dir/$suite.log"
    i=$((i + 1))
  done
  [[ $status -eq 0 ]] || fail "on a desk, as above"
}

# A Release signed by another key than the keyring's: apt keeps the lists it
# had and says so; it fails only where it has none.
expect_refused() {  # suite, version that stays the candidate
  local output candidate
  output=$(apt_ "$1" update 2>&1) || true
  [[ "$output" == *"Failed to fetch ${url}/dists/$1/InRelease"* &&
     "$output" =~ NO_PUBKEY|"Missing key"|"not signed" ]] ||
    fail "$1: the update took a Release signed by a key the keyring does not hold: $output"
  candidate=$(on "$1" apt-cache policy scale-reader | sed -n 's/^ *Candidate: //p')
  [[ "$candidate" == "$2+deb${number[$1]}" ]] || fail "$1: apt now offers $candidate"
  quietly "$1" upgrade
  expect_version "$1" "$2+deb${number[$1]}"
  grep -m 1 '^W: Failed to fetch' <<<"$output"
}
