# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # shared with tests/repo/repo-test.sh and the files it sources
# The desks' last: Debian 12 -> 13 and removing; and build-repo's last
# checks, of keys: steps of tests/repo/repo-test.sh, which sources this.

removed() {  # suite: the README's removing, after which nothing of the repository stays
  local root left file
  root=$(root_of "$1")
  as_desk "$1" "${readme[remove]}"
  # shellcheck disable=SC2016 # dpkg-query's format, not the shell's
  left=$(on "$1" dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 'scale-reader*' 2>/dev/null |
    grep -v '^un ' || true)
  [[ -z "$left" ]] || fail "$1: still known to dpkg: $left"
  for file in "$keyring_file" etc/apt/sources.list.d/scale-reader.sources etc/apt/apt.conf.d/51scale-reader; do
    [[ ! -e "$root/$file" ]] || fail "$1: /$file is still there"
  done
  update "$1"
  echo "removed, as the README says: the program, the keyring, the sources and the unattended-upgrades file"
}
release_upgrade() {  # the bookworm desk: the README's switch to trixie and full-upgrade, then removing
  local seconds=$SECONDS root
  root=$(root_of bookworm)
  as_desk bookworm "${readme[release_upgrade]}"
  cmp -s "$out/scale-reader-trixie.sources" "$root/etc/apt/sources.list.d/scale-reader.sources" ||
    fail "the sources switched with the README's sed are not scale-reader-trixie.sources"
  [[ "$(cat "$root/etc/debian_version")" == 13* ]] ||
    fail "the desk is not on Debian 13: $(cat "$root/etc/debian_version")"
  update bookworm
  expect_version bookworm "$version.2+deb13"
  echo "Debian $(cat "$root/etc/debian_version"), scale-reader $version.2+deb13 ($((SECONDS - seconds)) s)"
  removed bookworm
}
define_step release-upgrade "Debian 12 -> 13 on the bookworm desk, the README's, then removing; removing on the trixie desk"
step_release_upgrade() {
  last_on_desk() { if [[ $1 == bookworm ]]; then release_upgrade; else removed "$1"; fi; }
  on_both last_on_desk
}

define_step sha1-key "a key with SHA-1 bindings: build-repo refuses it, leaving the repository as it was"
step_sha1_key() {
  local before status output
  listing() { find "$out" -printf '%p %s %T@\n' | sort; }
  before=$(listing)
  status=0
  output=$(scripts/build-repo "$out" --key "$keys/sha1.key" --old-key-lost-or-leaked 2>&1) || status=$?
  [[ $status -ne 0 && "$(listing)" == "$before" && ! -e "$out.new" ]] ||
    fail "build-repo took the SHA-1 bound key, or changed the repository (status $status): $output"
  grep REFUSED <<<"$output"
  # Beside a good key too, which signs where Debian 13's apt sees it.
  refused "REFUSED: Debian 13's apt would reject" --key "$keys/d.key" --key "$keys/sha1.key"
  [[ ! -e build-debian-trixie/root/work/scale-reader/build-repo-keys ]] ||
    fail "build-repo left its probe in the Debian 13 chroot's tree"
  # That refusal is Debian 13's apt's own: its sqv rejects an InRelease so signed.
  cp "$keys/sha1.asc" "$(root_of trixie)/tmp/sha1.asc"
  gpg_ --yes --local-user 'SHA-1 bound key' --clearsign \
    --output "$(root_of trixie)/tmp/InRelease" "$out/dists/trixie/Release"
  status=0
  output=$(on trixie env SEQUOIA_CRYPTO_POLICY=/usr/share/apt/default-sequoia.config \
    sqv --keyring /tmp/sha1.asc --cleartext /tmp/InRelease --output /tmp/Release.verified 2>&1) || status=$?
  [[ $status -ne 0 ]] ||
    fail "Debian 13's sqv took an InRelease signed by the SHA-1 bound key: $output"
  grep -m 1 SHA1 <<<"$output" || echo "$output" | head -n 1
}

define_step throwaway-key "no --key: a throwaway key, and a loud word that it is for testing only"
step_throwaway_key() {
  local status output
  status=0
  output=$(scripts/build-repo "$keys/repo-throwaway" 2>&1) || status=$?
  [[ $status -eq 0 && "$output" == *"FOR TESTING ONLY"* && "$output" == *"What desks follow was not checked"* &&
     -s "$keys/repo-throwaway/dists/trixie/InRelease" ]] || fail "build-repo without --key: $output"
  rm -f "$(root_of trixie)/tmp/Release.verified"
  on trixie sh -c 'cat >/tmp/throwaway.gpg' <"$keys/repo-throwaway/scale-reader-archive-keyring.gpg"
  on trixie sh -c 'cat >/tmp/InRelease' <"$keys/repo-throwaway/dists/trixie/InRelease"
  on trixie env SEQUOIA_CRYPTO_POLICY=/usr/share/apt/default-sequoia.config \
    sqv --keyring /tmp/throwaway.gpg --cleartext /tmp/InRelease --output /tmp/Release.verified >/dev/null ||
    fail "Debian 13's sqv rejects the throwaway key's InRelease"
  rm -rf "$keys/repo-throwaway"
}

define_step passphrase-key "a key with a passphrase (a backslash, spaces at its ends): refused with no terminal, asked for once on one"
step_passphrase_key() {
  local passphrase status output typist log release
  passphrase=' a\test passphrase '
  pass_gpg() { printf '%s\n' "$passphrase" | GNUPGHOME=$keys/gnupg \
    gpg --batch --quiet --no-tty --pinentry-mode loopback --passphrase-fd 0 "$@"; }
  pass_gpg --quick-gen-key 'passphrase key <passphrase@scale-reader.invalid>' ed25519 sign never
  (umask 077 && pass_gpg --armor --export-secret-keys "$(fingerprint_of 'passphrase key')" >"$keys/passphrase.key")
  status=0
  output=$(setsid --wait scripts/build-repo "$keys/repo-passphrase" --key "$keys/passphrase.key" \
    </dev/null 2>&1) || status=$?
  [[ $status -ne 0 && "$output" == *"no terminal"* && ! -e "$keys/repo-passphrase" ]] ||
    fail "build-repo with a passphrase and no terminal (status $status): $output"
  echo "$output"
  # Typed on script's terminal once the prompt is up, as by hand; OUT and the
  # key named relative to another directory than the tree.
  mkfifo "$keys/typed"
  (cd "$keys" && script -qec "'$top/scripts/build-repo' repo-passphrase --key passphrase.key" /dev/null) \
    <"$keys/typed" >"$dir/build-repo-passphrase.log" 2>&1 &
  typist=$!
  exec 4>"$keys/typed"
  for _ in $(seq 600); do
    ! grep -q 'Passphrase of the signing key' "$dir/build-repo-passphrase.log" || break
    kill -0 "$typist" 2>/dev/null || break
    sleep 0.1
  done
  # build-repo may have ended before asking: not a reason for SIGPIPE to end this.
  (trap '' PIPE; printf '%s\n' "$passphrase" >&4) 2>/dev/null || true
  status=0
  wait "$typist" || status=$?
  exec 4>&-
  log=$(cat "$dir/build-repo-passphrase.log")
  [[ $status -eq 0 && $(grep -c 'Passphrase of the signing key' <<<"$log") -eq 1 &&
     "$log" != *"test passphrase"* ]] || fail "build-repo with a passphrase (status $status): $log"
  for release in "${suites[@]}"; do
    gpgv --keyring "$keys/repo-passphrase/scale-reader-archive-keyring.gpg" \
      "$keys/repo-passphrase/dists/$release/InRelease" 2>&1 |
      grep 'Good signature' || fail "$release's InRelease is not signed by the passphrase key"
  done
  rm -rf "$keys/repo-passphrase"
}
