# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # shared with tests/repo/repo-test.sh and the files it sources
# The repository's freshness: Valid-Until and its renewal, indices by hash,
# no publication dated before the last, the maintainer's check, and the
# desks' side of an expired repository: steps of tests/repo/repo-test.sh,
# which sources this.

# Release files read as build-repo and check-repo read them.
. scripts/lib/repo-served.sh

# The publishing side's clock set back, as a maintainer's may be; never apt's,
# whose signature checks fail under faketime.
set_back() {  # offset (-1d), command...
  FAKETIME=$1 FAKETIME_DONT_FAKE_MONOTONIC=1 LD_PRELOAD=$(dpkg -L libfaketime | grep -m 1 '/libfaketime\.so\.1$') "${@:2}"
}
window=14  # build-repo's default --valid-days
# Each Release as desks take it: Date, Valid-Until the window later,
# Acquire-By-Hash, and each index it lists also where its hash says.
expect_fresh() {  # OUT
  local suite release dated until path size hash by
  for suite in "${suites[@]}"; do
    release=$1/dists/$suite/Release
    dated=$(release_time "$release" Date) until=$(release_time "$release" Valid-Until)
    [[ -n "$dated" && -n "$until" && $(( until - dated )) -eq $(( window * 86400 )) ]] ||
      fail "$suite's Release has no Date, or no Valid-Until $window days after it: $(grep -E '^(Date|Valid-Until):' "$release")"
    grep -qx 'Acquire-By-Hash: yes' "$release" || fail "$suite's Release does not say Acquire-By-Hash: yes"
    while read -r path size hash; do
      [[ -f "$1/dists/$suite/$path" ]] || continue
      by=$1/dists/$suite/$(dirname "$path")/by-hash/SHA256/$hash
      [[ -f "$by" && "$(stat -c %s "$by") $(sha256sum <"$by" | cut -d ' ' -f 1)" == "$size $hash" ]] ||
        fail "$suite: $path is not under by-hash/SHA256/$hash"
    done < <(release_sha256 "$release")
  done
}
# Everything but the Releases and their signatures, byte for byte, with modes.
unsigned_part() {  # OUT
  (cd "$1" && find . -type f ! -regex '\./dists/[^/]*/\(Release\|InRelease\|Release\.gpg\)' -printf '%m %p\n' \
    -exec sha256sum {} + | sort)
}

define_step refresh "each Release dated, valid $window days, its indices by hash; --refresh re-dates and re-signs it alone"
step_refresh() {
  local suite dated=() seconds
  expect_fresh "$out"
  for suite in "${suites[@]}"; do dated+=("$(release_time "$out/dists/$suite/Release" Date)"); done
  cp -a "$out" "$work/before-refresh"
  seconds=$SECONDS
  build_repo --refresh
  seconds=$((SECONDS - seconds))
  expect_fresh "$out"
  [[ "$(unsigned_part "$out")" == "$(unsigned_part "$work/before-refresh")" ]] ||
    fail "--refresh changed more than the Releases and their signatures: $(diff <(unsigned_part "$work/before-refresh") <(unsigned_part "$out"))"
  local i=0 file
  for suite in "${suites[@]}"; do
    diff <(grep -vE '^(Date|Valid-Until):' "$work/before-refresh/dists/$suite/Release") \
      <(grep -vE '^(Date|Valid-Until):' "$out/dists/$suite/Release") >/dev/null ||
      fail "--refresh changed $suite's Release beyond its Date and Valid-Until"
    (( $(release_time "$out/dists/$suite/Release" Date) > dated[i] )) || fail "--refresh did not move $suite's Date on"
    for file in InRelease Release.gpg; do
      local signed=("$out/dists/$suite/$file")
      [[ $file == InRelease ]] || signed+=("$out/dists/$suite/Release")
      gpgv --status-fd 1 --keyring "$out/scale-reader-archive-keyring.gpg" "${signed[@]}" 2>/dev/null |
        grep -q '^\[GNUPG:\] VALIDSIG' || fail "$suite's $file from --refresh does not verify with the published keyring"
    done
    i=$((i + 1))
  done
  rm -rf "$work/before-refresh"
  echo "renewed in $seconds s: $(grep '^  bookworm:' "$dir/build-repo.log")"
  # The timer and service that renew it unattended.
  if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify scripts/systemd/scale-reader-repo-renewal.{service,timer} ||
      fail "systemd-analyze verify: scripts/systemd's renewal units, above"
    echo "systemd-analyze verify passes the renewal's timer and service"
  else
    echo "no systemd-analyze here (package systemd): the renewal's units are not verified"
  fi
}

define_step check "scripts/check-repo reads the repository from its address: passes, fails with fewer days left than asked, fails on a missing index"
step_check() {
  local output status by
  output=$(scripts/check-repo "$url" 2>&1) || fail "scripts/check-repo on a fresh publication: $output"
  echo "$output"
  status=0
  output=$(scripts/check-repo "$url" --days $((window + 1)) 2>&1) || status=$?
  [[ $status -ne 0 && "$output" == *"expires in fewer than $((window + 1)) days"* ]] ||
    fail "scripts/check-repo --days $((window + 1)) passed a publication valid $window days: $output"
  by=$out/dists/trixie/main/binary-amd64
  by=$by/by-hash/SHA256/$(sha256sum <"$by/Packages.gz" | cut -d ' ' -f 1)
  mv "$by" "$work/by-hash-taken"
  status=0
  output=$(scripts/check-repo "$url" 2>&1) || status=$?
  mv "$work/by-hash-taken" "$by"
  [[ $status -ne 0 && "$output" == *"no $url/dists/trixie/main/binary-amd64/by-hash/SHA256/${by##*/}"* ]] ||
    fail "scripts/check-repo passed with a by-hash index missing: $output"
  grep -m 1 FAILED <<<"$output"
}

# A publication of a key of its own, made 60 days back, beside the
# repository, at url/aged: published 41 days ago, renewed 40 days ago.
aged_repo() {  # offset of the clock or '', build-repo's options...
  local saved_out=$out saved_signing=("${signing[@]}")
  out=$out/aged
  signing=(--key "$keys/aged.key")
  if [[ -n "$1" ]]; then set_back "$1" build_repo "${@:2}"; else build_repo "${@:2}"; fi
  out=$saved_out
  signing=("${saved_signing[@]}")
}
define_step expired "new desks (the README's steps for a changed key) served a publication renewed 40 days ago: refused as expired, nothing installs; renewed now, they install"
step_expired() {
  gpg_ --faked-system-time "$(( $(date +%s) - 60 * 86400 ))" --quick-gen-key \
    'scale-reader aged key <aged@scale-reader.invalid>' ed25519 sign never 2>/dev/null
  key_aged=$(fingerprint_of 'scale-reader aged key')
  (umask 077 && gpg_ --armor --export-secret-keys "$key_aged" >"$keys/aged.key")
  rm -rf "$out/aged"
  url_aged=$url/aged
  url=$url_aged aged_repo -41d
  url=$url_aged aged_repo -40d --refresh
  on_both expired_desk
  # Renewed now.
  url=$url_aged aged_repo '' --refresh
  expect_fresh "$out/aged"
  on_both renewed_desk
}
first_install_aged() {  # suite: the README's steps for a changed key, then its first install from url/aged
  desk_runs "$1" "${readme[rekey]}"$'\n'"${readme[fetch]//$url/$url/aged}"$'\n'"${readme[install]//$url/$url/aged}"
}
expired_desk() {  # suite
  local status=0
  first_install_aged "$1" || status=$?
  [[ $status -ne 0 ]] && grep -qE "Release file for $url/aged/dists/$1/InRelease is expired" "$dir/desk-$1.log" ||
    fail "$1: the first install of a publication 40 days old was not refused as expired (status $status): $(desk_said "$1")"
  [[ "$(grep -E '^[0-9A-F]{40}$' "$dir/desk-$1.log")" == "$key_aged" ]] || fail "$1: the README's check did not show $key_aged"
  [[ -z "$(installed "$1")$(installed "$1" scale-reader-archive-keyring)" ]] ||
    fail "$1: something of the expired repository installed: $(installed "$1") $(installed "$1" scale-reader-archive-keyring)"
  grep -m 1 'is expired' "$dir/desk-$1.log"
  awk '/^## Troubleshooting/ { inside = 1 } inside' README.md | grep -qF 'is expired (invalid' ||
    fail "README.md's Troubleshooting does not quote apt's expired message"
  stand_in "$1"
}
renewed_desk() {  # suite
  as_desk "$1" "${readme[fetch]//$url/$url/aged}"$'\n'"${readme[install]//$url/$url/aged}"
  expect_version "$1" "$version+deb${number[$1]}"
  update "$1"
  echo "renewed: $version+deb${number[$1]} installed"
}

# Another repository, standing in for Debian's, in the desk: its upgrades
# come through unattended-upgrades and the README's upgrade commands while
# this repository is expired.
stand_in_version() {  # suite, version: published in the desk's /srv/stand-in
  local root tree
  root=$(root_of "$1") tree=$work/stand-in-$1
  rm -rf "$tree" "$root/srv/stand-in"
  mkdir -p "$tree/DEBIAN" "$root/srv/stand-in"
  printf '%s\n' 'Package: stand-in' "Version: $2" 'Architecture: all' 'Maintainer: test <test@scale-reader.invalid>' \
    'Description: stands in for a package of Debian' >"$tree/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$tree" "$root/srv/stand-in/stand-in_$2_all.deb" >/dev/null
  (cd "$root/srv/stand-in" && dpkg-scanpackages --multiversion . 2>/dev/null >Packages &&
   printf '%s\n' 'Origin: stand-in' 'Label: stand-in' 'Suite: stable' 'Codename: stand-in' \
     "Date: $(LC_ALL=C date -u -R)" 'SHA256:' " $(sha256sum <Packages | cut -d ' ' -f 1) $(stat -c %s Packages) Packages" >Release)
  chmod -R a+rX "$root/srv/stand-in"
  sleep 1  # apt's file method takes a Release of the same second for the one it has
}
stand_in() {  # suite
  local root status=0 output
  root=$(root_of "$1")
  stand_in_version "$1" 1
  echo 'deb [trusted=yes] file:/srv/stand-in ./' >"$root/etc/apt/sources.list.d/stand-in.list"
  apt_ "$1" update >/dev/null 2>&1 || true
  quietly "$1" install stand-in
  # Its origin alone, so that nothing else of the desk changes here.
  printf '%s\n' '#clear Unattended-Upgrade::Origins-Pattern;' \
    'Unattended-Upgrade::Origins-Pattern { "origin=stand-in"; };' >"$root/etc/apt/apt.conf.d/99stand-in"
  stand_in_version "$1" 2
  output=$(apt_ "$1" update 2>&1) || status=$?
  [[ $status -ne 0 && "$output" == *"is expired"* ]] || fail "$1: apt-get update did not fail on the expired repository: $output"
  output=$(on "$1" unattended-upgrade -v 2>&1) || fail "$1: unattended-upgrade: $output"
  [[ "$(installed "$1" stand-in)" == 2 ]] ||
    fail "$1: unattended-upgrades did not upgrade the other repository's package while this one is expired: $output"
  stand_in_version "$1" 3
  desk_runs "$1" "${readme[upgrade]}" || fail "$1: the README's upgrade commands failed: $(desk_said "$1")"
  [[ "$(installed "$1" stand-in)" == 3 ]] ||
    fail "$1: the README's upgrade commands did not upgrade the other repository's package: $(desk_said "$1")"
  echo "while expired: the other repository's upgrade through unattended-upgrades, then the README's upgrade commands"
  quietly "$1" purge stand-in
  rm -rf "$root/srv/stand-in" "$root/etc/apt/sources.list.d/stand-in.list" "$root/etc/apt/apt.conf.d/99stand-in"
}

# A desk updating while a publication is copied to the server: the new
# InRelease with the old indices still served, or the old InRelease with
# the new ones; either way it takes the indices its InRelease names.
served_now() {  # files...: served as changed, past http.server's If-Modified-Since
  sleep 1
  touch "$@"
}
candidate() { on "$1" apt-cache policy scale-reader | sed -n 's/^ *Candidate: //p'; }
expect_candidate() {  # suite, version
  update "$1"
  [[ "$(candidate "$1")" == "$2+deb${number[$1]}" ]] || fail "$1: apt now offers $(candidate "$1"), not $2+deb${number[$1]}"
}
define_step halfway "desks updating halfway through a copy: the new InRelease with the old indices, the old with the new: both update"
step_halfway() {
  local adds suite file
  mapfile -t adds < <(later_releases "$version.1")
  url=$url/aged aged_repo '' "${adds[@]}"
  rm -rf "$work/halfway-old"
  cp -a "$out/aged" "$work/halfway-old"
  mapfile -t adds < <(later_releases "$version.1" "$version.2")
  url=$url/aged aged_repo '' "${adds[@]}"
  rm -rf "$work/halfway-new"
  cp -a "$out/aged" "$work/halfway-new"
  # The old InRelease first, the new indices beside it.
  for suite in "${suites[@]}"; do
    cp -p "$work/halfway-old/dists/$suite"/{InRelease,Release,Release.gpg} "$out/aged/dists/$suite/"
  done
  served_now "$out"/aged/dists/*/InRelease
  halfway_old() { expect_candidate "$1" "$version.1"; echo "the old InRelease, the new indices: $version.1 offered"; }
  on_both halfway_old
  # Then the new InRelease, the old indices still served under their names.
  rm -rf "$out/aged"
  cp -a "$work/halfway-new" "$out/aged"
  (cd "$work/halfway-old" && find dists -type f ! -path '*/by-hash/*' ! -regex 'dists/[^/]*/\(Release\|InRelease\|Release\.gpg\)' \
    -exec cp -p --parents {} "$out/aged/" \;)
  served_now "$out"/aged/dists/*/InRelease
  halfway_new() { expect_candidate "$1" "$version.2"; echo "the new InRelease, the old indices: $version.2 offered"; }
  on_both halfway_new
  rm -rf "$out/aged"
  mv "$work/halfway-new" "$out/aged"
  rm -rf "$work/halfway-old"
  # Back to the repository, as the README's steps for a changed key bring them.
  back() { rekeyed "$1" "$key_d"; }
  on_both back
}

define_step clock-behind "the clock a day behind (build-repo under faketime): the publication and the renewal refused, OUT unchanged"
step_clock_behind() {
  out=$out/aged url=$url/aged set_back -1d refused 'the Date of what' --key "$keys/aged.key"
  out=$out/aged url=$url/aged set_back -1d refused 'the Date of what' --refresh --key "$keys/aged.key"
  rm -rf "$out/aged"
}
