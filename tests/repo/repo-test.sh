#!/usr/bin/env bash
# The signed apt repository (scripts/build-repo) as a desk meets it: served
# from 127.0.0.1 to fresh Debian 12 and 13 chroots, where a desk user with
# sudo and a umask of 077 runs the README's own commands, read from its code
# blocks with only the address replaced: the first install with the
# fingerprint check, the ARM builds, upgrade and unattended-upgrades, a
# change of the repository's key that reaches the desks through their
# ordinary upgrades, a desk off for a whole change and one whose key
# leaked coming back with the README's steps for a changed key, the desk's
# own Debian 12 -> 13 upgrade, and removing. And the refusals: a package
# altered in the pool, a Release signed by a key the keyring does not hold,
# a key Debian 13's apt rejects; build-repo's own, of what it did not make,
# of an open secret key file, of a publication desks cannot follow, of a
# wrong passphrase; keys with passphrases asked for once on a terminal
# (tests/repo/type-passphrases.py's, and script's), refused without one; the
# guide's revocation command. The steps are in tests/repo/steps/.
#   tests/repo/repo-test.sh                all the steps, from fresh keys and desks
#   tests/repo/repo-test.sh --list         the steps, in order
#   tests/repo/repo-test.sh --only STEP    that step alone, on what the step before left
#   tests/repo/repo-test.sh --from STEP    that step and those after it, likewise
# What each step leaves (the keys, the published repository, the desks'
# roots, what the step learnt) is kept as a layer of its own under
# /var/tmp/scale-reader-repo-test-*/, out of the tree since build-repo takes
# no OUT in it, and removed once all the steps passed in one run (--from
# keeps it; --only keeps the later steps' too, which then ask for --from
# the next step). The desks'
# base tarballs (remade after a week) and Debian's downloaded packages are
# kept in build-repo-test/.
# shellcheck disable=SC2154 # tests/repo/lib.sh, sourced below, sets suites and keys
set -euo pipefail
# What the test itself puts in OUT readable by the server's own user.
umask 022
cd "$(dirname "$0")/../.."
top=$(pwd -P)
usage="usage: tests/repo/repo-test.sh [--list | --only STEP | --from STEP]"
mode=all chosen=
case "${1:-}" in
  '') ;;
  --list) mode=list ;;
  --only | --from) mode=${1#--} chosen=${2:?$usage} ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
. scripts/lib/debian-machine.sh
steps=()
declare -A about defined_in
define_step() { steps+=("$1"); about[$1]=$2; defined_in[$1]=$step_file; }  # name, what it shows
# shellcheck source=/dev/null # the steps, in their order
for step_file in tests/repo/steps/{publish,install,rekey,leak,fresh,last}.sh; do . "$step_file"; done
if [[ $mode == list ]]; then
  for name in "${steps[@]}"; do printf '%-18s %s\n' "$name" "${about[$name]}"; done
  exit 0
fi
first=0
if [[ -n "$chosen" ]]; then
  while [[ $first -lt ${#steps[@]} && "${steps[$first]}" != "$chosen" ]]; do first=$((first + 1)); done
  [[ $first -lt ${#steps[@]} ]] || { echo "no step $chosen; tests/repo/repo-test.sh --list names them" >&2; exit 2; }
fi
last=$(( ${#steps[@]} - 1 ))
[[ $mode != only ]] || last=$first
machine_as_root "$0" "$@"
scripts/install-deps --repo

dir=$top/build-repo-test
mkdir -p "$dir"
state=/var/tmp/scale-reader-repo-test-$(sha256sum <<<"$top" | cut -c1-12)
layers=$state/layers merged=$state/merged
. tests/repo/lib.sh
. tests/repo/desks.sh

# Step N's state is layers/N, over those before it; layers/0 is empty. Never
# synced to the disk (volatile), as dpkg would have it in every file: it is a
# test's, which a crash of the machine sends back to the first step.
saved=(version port signing key_a key_b key_c key_d key_other)
state_mount() {  # index of the step about to run
  local lower=() i
  for ((i = $1; i >= 0; i--)); do lower+=("$layers/$i"); done
  rm -rf "${layers:?}/$(($1 + 1))" "$state/work"
  mkdir -p "$layers/0" "$layers/$(($1 + 1))" "$state/work" "$merged"
  mount -t overlay overlay -o "lowerdir=$(IFS=:; echo "${lower[*]}"),upperdir=$layers/$(($1 + 1)),workdir=$state/work,volatile" "$merged"
  for suite in "${suites[@]}"; do [[ ! -d "$(root_of "$suite")/etc" ]] || mount_desk "$suite"; done
  # shellcheck source=/dev/null # what the steps before learnt
  [[ ! -e "$merged/vars" ]] || . "$merged/vars"
}
state_save() {
  local name
  # apt's caches, 40 MB a desk and remade from its lists when missing, are
  # not kept in every layer.
  rm -f "$merged"/desks/*/var/cache/apt/*.bin
  for name in "${saved[@]}"; do [[ ! -v $name ]] || declare -p "$name"; done | sed 's/^declare /declare -g /' >"$merged/vars"
}
state_unmount() {
  [[ ! -d "$keys/gnupg" ]] || GNUPGHOME=$keys/gnupg gpgconf --kill all 2>/dev/null || true
  machine_unmount "$state"
}
# The sources of what the steps keep: all that makes the state after a step
# (build-repo and its pieces, the test's driver and helpers, the README's
# blocks, the package), and the files of that step and those before it. A
# state older than they are, or than the state it was made on, is redone.
state_sources=(scripts/build-repo scripts/lib scripts/install-deps scripts/in-debian scripts/build-deb
               scripts/check-repo tests/repo/repo-test.sh tests/repo/lib.sh tests/repo/desks.sh
               tests/repo/type-passphrases.py "${machine_sources_of_a_package[@]}")
for ((i = 0; i < first; i++)); do
  stamp=$layers/$((i + 1)).done
  [[ -e "$stamp" ]] ||
    fail "no state saved after the step ${steps[$i]}: run tests/repo/repo-test.sh --from ${steps[$i]}"
  [[ " ${state_sources[*]} " == *" ${defined_in[${steps[$i]}]} "* ]] || state_sources+=("${defined_in[${steps[$i]}]}")
  newer=$(find "${state_sources[@]}" -newer "$stamp" -print -quit)
  [[ -z "$newer" ]] ||
    fail "the state after the step ${steps[$i]} is older than $newer: run tests/repo/repo-test.sh --from ${steps[$i]}"
  [[ $i -eq 0 || ! "$layers/$i.done" -nt "$stamp" ]] ||
    fail "the state after the step ${steps[$i]} was made on an older state after ${steps[$((i - 1))]}:" \
      "run tests/repo/repo-test.sh --from ${steps[$i]}"
done

running=
cleanup() {
  stop_server
  state_unmount
  [[ -z "$running" ]] || echo "the step $running failed; once mended: tests/repo/repo-test.sh --only $running (or --from $running)" >&2
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
state_unmount
# A run from a step redoes the state of those after it; --only keeps it, and
# later steps then ask for a run from the step after this one.
redone=${#steps[@]}
[[ $mode != only ]] || redone=$((first + 1))
for ((i = first + 1; i <= redone; i++)); do rm -rf "${layers:?}/$i" "$layers/$i.done"; done
started=$(date +%s)
for ((i = first; i <= last; i++)); do
  running=${steps[$i]}
  printf '\n--- %s: %s (%d s in)\n' "$running" "${about[$running]}" $(( $(date +%s) - started ))
  state_mount "$i"
  if [[ -z "$server" ]]; then
    start_server "${port:-0}"
    read_readme
  fi
  preset_passphrases
  "step_${running//-/_}"
  state_save
  state_unmount
  touch "$layers/$((i + 1)).done"
done
running=
if [[ $mode == all ]]; then
  rm -rf --one-file-system "$state"
  printf '\n--- the repository passed (%d s); its saved state is removed (a run --from STEP keeps it)\n' \
    $(( $(date +%s) - started ))
else
  printf '\n--- passed: %s (%d s); the state is kept in %s\n' "${steps[*]:$first:$((last - first + 1))}" \
    $(( $(date +%s) - started )) "$state"
  [[ $mode != only || $last -eq $(( ${#steps[@]} - 1 )) ]] ||
    echo "the later steps' state is kept, made on the one before: run tests/repo/repo-test.sh --from ${steps[$((last + 1))]} before an --only of them"
fi
