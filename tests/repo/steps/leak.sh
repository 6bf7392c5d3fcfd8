# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # shared with tests/repo/repo-test.sh and the files it sources
# A key that leaked: what a server holding it can do, the path the guide
# gives, and the Releases refused after it: steps of tests/repo/repo-test.sh,
# which sources this.

define_step key-leaked "the key leaked: a server holding it serves a keyring package with a key of its own too, and a program, higher; the desks take them"
step_key_leaked() {
  local adds suite attacker_keyring
  mapfile -t adds < <(later_releases "$version.1" "$version.2" 99.0.0)
  rm -rf "$work/repo-signed" "$work/attacker"
  cp -a "$out" "$work/repo-signed"
  mkdir -p "$work/attacker"
  dpkg-deb -R "$out"/pool/main/s/scale-reader-archive-keyring/*.deb "$work/attacker/tree"
  gpg_ --export "$key_c" "$key_other" >"$work/attacker/tree/$keyring_file"
  attacker_keyring=()
  for suite in "${suites[@]}"; do
    sed -i "s/^Version: .*/Version: 99991231235959.0+deb${number[$suite]}/" "$work/attacker/tree/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$work/attacker/tree" "$work/attacker/keyring-$suite.deb" >/dev/null
    attacker_keyring+=(--add "$work/attacker/keyring-$suite.deb")
  done
  build_repo "${adds[@]}" "${attacker_keyring[@]}"
  on_both attacked
}
attacked() {  # suite
  as_desk "$1" "${readme[upgrade]}"
  cmp -s "$(root_of "$1")/$keyring_file" "$work/attacker/tree/$keyring_file" ||
    fail "$1: the desk did not take the attacker's keyring package (today's desks would)"
  expect_version "$1" "99.0.0+deb${number[$1]}"
  echo "took $(installed "$1" scale-reader-archive-keyring) and scale-reader $(installed "$1"), the attacker's"
}

define_step leaked-key-path "the leaked key's path: a new key alone at once (refused without the option), the README's steps on the desks"
step_leaked_key_path() {
  local adds
  mapfile -t adds < <(later_releases "$version.1" "$version.2")
  rm -rf "$out"
  mv "$work/repo-signed" "$out"
  refused 'none of these keys is in the keyring' --key "$keys/d.key"
  refused '--old-key-lost-or-leaked is for new keys alone' --key "$keys/c.key" --key "$keys/d.key" --old-key-lost-or-leaked
  # A fresh OUT, as on a new maintainer's machine: what is served is judged.
  into=$keys/fresh-out refused 'none of these keys is in the keyring of what is served' --key "$keys/d.key"
  signing=(--key "$keys/d.key")
  build_repo "${adds[@]}" --old-key-lost-or-leaked
  grep -q 'every desk must redo the' "$dir/build-repo.log" || fail "build-repo did not say that every desk must redo the first install"
  on_both leaked
  rm -rf "$work/repo-signed"
  cp -a "$out" "$work/repo-signed"
}
leaked() { stale "$1" && rekeyed "$1" "$key_d"; }

define_step leaked-refused "after it, a Release signed by the attacker's key, then by the leaked one: refused; the guide's revocation"
step_leaked_refused() {
  local signer revoke
  for signer in 'another key' 'scale-reader repository 2027'; do
    sign_by "$signer"
    on_both leaked_refused
  done
  rm -rf "$out"
  mv "$work/repo-signed" "$out"
  # The guide's command, on the certificate gpg wrote when it made the key.
  revoke=$(grep -m 1 -F '.rev | gpg --import' docs/publishing.md) || fail "docs/publishing.md has no revocation command"
  (cd "$keys/gnupg/openpgp-revocs.d" && GNUPGHOME=$keys/gnupg bash -euo pipefail -c "${revoke//FINGERPRINT/$key_c}" 2>&1) ||
    fail "the guide's revocation command: $revoke"
  [[ "$(gpg_ --with-colons --list-keys "$key_c" | grep '^pub:')" == pub:r:* ]] ||
    fail "the guide's revocation command left $key_c unrevoked: $revoke"
  echo "revoked by the guide's command: $revoke"
}
leaked_refused() { expect_refused "$1" "$version.2"; }
