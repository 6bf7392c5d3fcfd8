# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # shared with tests/repo/repo-test.sh and the files it sources
# Changes of the repository's key, as desks follow them through their
# ordinary upgrades, and the Releases they refuse: steps of
# tests/repo/repo-test.sh, which sources this.

define_step other-key "a release after that, its Release signed by another key: refused"
step_other_key() {
  local adds
  mapfile -t adds < <(later_releases "$version.1" "$version.2")
  build_repo "${adds[@]}"
  sign_by 'another key'
  on_both other_key
  rm -rf "$out"
  mv "$work/repo-signed" "$out"
}
other_key() { expect_refused "$1" "$version.1"; }

define_step both-keys "a new key: the keyring package with both, signed by both; the desks' ordinary upgrade"
step_both_keys() {
  local adds suite
  signing=(--key "$keys/a.key" --key "$keys/b.key")
  mapfile -t adds < <(later_releases "$version.1")
  build_repo "${adds[@]}"
  gpg_ --export "$key_a" "$key_b" >"$keys/both.gpg"
  for suite in "${suites[@]}"; do
    [[ $(gpgv --status-fd 1 --keyring "$keys/both.gpg" "$out/dists/$suite/InRelease" 2>/dev/null |
         grep -c '^\[GNUPG:\] VALIDSIG') -eq 2 ]] || fail "$suite's InRelease is not signed by both keys"
  done
  on_both keyring_upgrade
}
keyring_upgrade() {  # suite
  as_desk "$1" "${readme[upgrade]}"
  expect_keyring "$1"
  update "$1"
  echo "the keyring package $(installed "$1" scale-reader-archive-keyring) with both keys"
}

define_step overlap-refusals "during the overlap, refused: the old key alone (its keyring package older), a wrong passphrase"
step_overlap_refusals() {
  refused 'would be older than the published' --key "$keys/a.key"
  grep -v "^$key_b " "$keys/passphrases" >"$keys/wrong"
  echo "$key_b not b's passphrase" >>"$keys/wrong"
  typed=$keys/wrong refused "wrong passphrase: it does not unlock the key $key_b" --key "$keys/a.key" --key "$keys/b.key"
}

define_step new-key-alone "the old key dropped: the repository signed by the new one alone, the desks upgrade as ever"
step_new_key_alone() {
  local adds
  signing=(--key "$keys/b.key")
  mapfile -t adds < <(later_releases "$version.1" "$version.2")
  build_repo "${adds[@]}"
  on_both new_key_alone
}
new_key_alone() {  # suite
  as_desk "$1" "${readme[upgrade]}"
  expect_version "$1" "$version.2+deb${number[$1]}"
  expect_keyring "$1"
  update "$1"
  echo "upgraded to $version.2+deb${number[$1]}, the keyring package $(installed "$1" scale-reader-archive-keyring) with the new key alone"
}

define_step new-key-refusals "the new key alone published, refused: the old key alone, a key the keyring does not hold"
step_new_key_refusals() {
  refused 'none of these keys is in the keyring' --key "$keys/a.key"
  refused 'none of these keys is in the keyring' --key "$keys/other.key"
  rm -rf "$work/repo-signed"
  cp -a "$out" "$work/repo-signed"
}

define_step dropped-key "a Release signed by the dropped key alone: refused"
step_dropped_key() {
  local adds
  mapfile -t adds < <(later_releases "$version.1" "$version.2" "$version.3")
  build_repo "${adds[@]}"
  sign_by 'scale-reader repository test'
  on_both dropped_key
  rm -rf "$out"
  mv "$work/repo-signed" "$out"
}
dropped_key() { expect_refused "$1" "$version.2"; }

# A desk whose keyring holds no key that signs: its upgrade warns as the
# README quotes, and stays; the README's steps for a changed key bring it
# back, trusting the published keyring alone, dpkg --verify clean.
stale() {  # suite
  local before
  before=$(installed "$1")
  as_desk "$1" "${readme[upgrade]}"
  grep -m 1 -F "${warning[$1]}" "$dir/desk-$1.log" || fail "$1: no ${warning[$1]} warning: $(desk_said "$1")"
  expect_version "$1" "$before"
}
rekeyed() {  # suite, fingerprint published
  local verify
  as_desk "$1" "${readme[rekey]}"$'\n'"${readme[fetch]}"$'\n'"${readme[install]}"
  [[ "$(grep -E '^[0-9A-F]{40}$' "$dir/desk-$1.log")" == "$2" ]] ||
    fail "$1: the README's check did not show the published fingerprint $2 alone"
  expect_keyring "$1"
  expect_version "$1" "$version.2+deb${number[$1]}"
  [[ "$(installed "$1" scale-reader-archive-keyring)" == "$(dpkg-deb -f "$out"/pool/main/s/scale-reader-archive-keyring/*.deb Version)" ]] ||
    fail "$1: the keyring package $(installed "$1" scale-reader-archive-keyring) is not the repository's"
  verify=$(on "$1" dpkg --verify scale-reader-archive-keyring scale-reader 2>&1) && [[ -z "$verify" ]] ||
    fail "$1: dpkg --verify: $verify"
  update "$1"
  echo "back with the README's steps for a changed key: $(installed "$1" scale-reader-archive-keyring), dpkg --verify clean"
}

define_step desks-off "a next key change, the desks off for the whole overlap: the warning the README quotes, and its steps"
step_desks_off() {
  local adds
  signing=(--key "$keys/b.key" --key "$keys/c.key")
  mapfile -t adds < <(later_releases "$version.1" "$version.2")
  build_repo "${adds[@]}"
  signing=(--key "$keys/c.key")
  build_repo "${adds[@]}"
  on_both off_for_the_overlap
}
off_for_the_overlap() { stale "$1" && rekeyed "$1" "$key_c"; }
