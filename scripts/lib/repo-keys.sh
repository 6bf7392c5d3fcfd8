# shellcheck shell=bash disable=SC2154 # build-repo's settings, and what its other pieces set
# scripts/build-repo's signing keys, sourced by it: they are imported into
# this run's keyring (or a throwaway key made), checked against what is
# published, unlocked once with their passphrases, and checked as apt checks
# them, each alone, all before anything of OUT is made.

secret_keys() {  # the fingerprints of the secret keys in this run's keyring
  gpg_ --with-colons --list-secret-keys |
    awk -F: '$1 == "sec" { want = 1 } $1 == "fpr" && want { print $10; want = 0 }'
}

# import_keys: fingerprints and signers, of the --key files or a throwaway key.
import_keys() {
  fingerprints=()
  local held_in
  for key in "${keys[@]}"; do
    # Counted in the file itself: an export by a name that two keys match
    # holds both, whichever of them was given before.
    held_in=$(gpg_ --with-colons --import-options show-only --import "$key" 2>/dev/null | grep -c '^sec:' || true)
    [[ $held_in -eq 1 ]] || {
      printf '%s\n' "the key file $key holds $held_in secret keys, not one: export the signing key" \
        "alone, by its fingerprint:" \
        "  (umask 077 && gpg --export-secret-keys --armor FINGERPRINT >SECRET_KEY_FILE)" >&2
      exit 1
    }
    before=$(secret_keys)
    gpg_ --import "$key" 2>"$work/import.log" ||
      { cat "$work/import.log" >&2; echo "gpg could not read the key in $key" >&2; exit 1; }
    mapfile -t fresh < <(secret_keys | grep -vxF -e "$before" -e '' || true)
    [[ ${#fresh[@]} -eq 1 ]] || {
      echo "the key file $key must hold one secret key of its own; it holds ${#fresh[@]} new ones" >&2
      exit 1
    }
    fingerprints+=("${fresh[0]}")
  done
  if [[ ${#keys[@]} -eq 0 ]]; then
    gpg_ --passphrase '' --quick-gen-key \
      'scale-reader throwaway test key <throwaway@scale-reader.invalid>' ed25519 sign never
    mapfile -t fingerprints < <(secret_keys)
    cat >&2 <<'BANNER'
################################################################################
#  NO --key: signed by a THROWAWAY key, made now and gone when this ends.     #
#  This repository is FOR TESTING ONLY: it can never be updated with the      #
#  same key. Publish one signed with your own key (see --key).                 #
################################################################################
BANNER
  fi
  signers=()
  for fingerprint in "${fingerprints[@]}"; do signers+=(--local-user "$fingerprint!"); done
}

# The keyring package's version grows with the keys it holds: the newest
# key's creation, then the oldest's, so that adding a newer key, or dropping
# the oldest, reaches desks as an upgrade. Any other change of the keys (one
# between those added or dropped, keys made in one second) counts a third
# part up from the published version's, as desks install only a higher one.
stamp() { date -u -d "@$1" +%Y%m%d%H%M%S; }
keyring_version_of_keys() {
  mapfile -t created < <(gpg_ --with-colons --list-keys "${fingerprints[@]}" |
    awk -F: '$1 == "pub" { print $6 }' | sort -n)
  keyring_version=$(stamp "${created[-1]}").$(stamp "${created[0]}")
}
keyring_version_after() {  # version of the keys, published version or '', yes if the keys are the published ones
  local ours=$1 published=$2 count
  count=$(cut -s -d . -f 3 <<<"$published")
  if [[ -z "$published" || "$ours" != "$(cut -d . -f 1,2 <<<"$published")" ]]; then echo "$ours"
  elif [[ $3 == yes ]]; then echo "$published"
  else echo "$ours.$(( ${count:-0} + 1 ))"; fi
}

# What is published, which desks follow: they verify with the keys of its
# keyring, and keep its keyring package (apt never downgrades). Read where
# desks read it, from the address served (--url, or the one OUT's sources
# name), else from OUT. Refused before anything is asked or made: a
# publication that none of those keys signs, which every desk would refuse,
# and a keyring package older than the published one, which desks would
# keep. A lost or leaked key is the one case for new keys alone, said with
# --old-key-lost-or-leaked.
refuse() { printf 'NOT PUBLISHED (nothing was changed): %s\n' "$*" >&2; exit 1; }
refuse_what_desks_cannot_follow() {
  published_version='' published_keys=() held=()
  local address from published=$work/published same=no
  mkdir -p "$published"
  address=$(served_address "$([[ $url == "file://$out" ]] || echo "$url")" "$out")
  if [[ -n "$address" ]]; then
    from="what is served at $address"
    fetch_published "$address" "$published" "${releases[@]}"
    [[ -s "$published/keyring.gpg" ]] ||
      echo "Nothing is served at $address yet: published as a first publication." >&2
    published_version=$(cat "$published/version" 2>/dev/null || true)
  elif [[ -s "$out/$keyring.gpg" ]]; then
    from="what $out published"
    cp "$out/$keyring.gpg" "$published/keyring.gpg"
    for deb in "$out/pool/main/s/$keyring/${keyring}"_*_all.deb; do
      [[ -e "$deb" ]] || continue
      deb_version=$(dpkg-deb -f "$deb" Version)
      [[ -n "$published_version" ]] && dpkg --compare-versions "$deb_version" le "$published_version" ||
        published_version=$deb_version
    done
  else
    printf '%s\n' "What desks follow was not checked: OUT is new and no --url says where it is served." \
      "If a repository is served already, run this again with its --url, which desks follow." >&2
  fi
  if [[ -s "$published/keyring.gpg" ]]; then
    mapfile -t published_keys < <(gpg_ --with-colons --show-keys "$published/keyring.gpg" |
      awk -F: '$1 == "fpr" && last == "pub" { print $10 } { last = $1 }')
    mapfile -t held < <(printf '%s\n' "${fingerprints[@]}" | grep -xF -f <(printf '%s\n' "${published_keys[@]}") || true)
    [[ "$(printf '%s\n' "${fingerprints[@]}" | sort -u)" != "$(printf '%s\n' "${published_keys[@]}" | sort -u)" ]] ||
      same=yes
    if [[ ${#held[@]} -eq 0 && -z "$lost_or_leaked" ]]; then
      refuse "none of these keys is in the keyring of $from (${published_keys[*]:-none})," \
        "so every desk would refuse this repository: sign with a key of that keyring too" \
        "(a --key for each, old and new, during a key change), or, only if its keys were" \
        "lost or leaked, add --old-key-lost-or-leaked."
    fi
    if [[ ${#held[@]} -gt 0 && -n "$lost_or_leaked" ]]; then
      refuse "--old-key-lost-or-leaked is for new keys alone, yet ${held[*]} is in the keyring" \
        "of $from: leave its --key out, or the option if no key was lost or leaked."
    fi
  fi
  keyring_version=$(keyring_version_after "$keyring_version" "$published_version" "$same")
  if [[ -n "$published_version" ]] && dpkg --compare-versions "$keyring_version" lt "$published_version"; then
    refuse "this keyring package, $keyring_version, would be older than the published" \
      "$published_version ($from), which desks keep, so the keys they trust would not be" \
      "these: sign with every key that signs today (${published_keys[*]}), or, once the" \
      "overlap of a key change is over, with the new key alone."
  fi
}

# Each key's passphrase checked on its own, with a signature file of its own,
# signed as below: unasked, with what the agent was given. A passphrase that
# does not unlock the key makes the agent turn to pinentry, which it may not.
check_passphrase() {  # fingerprint
  local code
  echo "scale-reader: the passphrase checked" >"$work/unlock"
  gpg_ --status-fd 3 --pinentry-mode error --local-user "$1!" --detach-sign \
    --output "$work/unlock-$1.sig" "$work/unlock" 3>"$work/unlock.status" 2>"$work/unlock.log" && return
  code=$(awk '$2 == "FAILURE" { print $4; exit }' "$work/unlock.status")
  if (( (${code:-0} & 65535) == 85 )); then  # GPG_ERR_NO_PIN_ENTRY
    echo "wrong passphrase: it does not unlock the key $1" >&2
  else
    cat "$work/unlock.log" >&2
    echo "gpg could not sign with the key $1 to check its passphrase (above: why)" >&2
  fi
  exit 1
}


# A passphrase is asked for once per key, here, and given to this run's agent
# (on stdin, never in a file or argv), so that gpg signs below unasked.
ask_passphrases() {
  for fingerprint in "${fingerprints[@]}"; do
    mapfile -t locked < <(gpg_ --with-colons --with-keygrip --list-secret-keys "$fingerprint" |
      awk -F: '$1 ~ /^(sec|ssb)$/ { signs = $12 ~ /s/ } $1 == "grp" && signs { print $10; signs = 0 }' |
      while read -r grip; do
        gpg-connect-agent "KEYINFO $grip" /bye | awk -v g="$grip" '$2 == "KEYINFO" && $8 == "P" { print g }'
      done)
    [[ ${#locked[@]} -gt 0 ]] || continue
    { exec 3<>/dev/tty; } 2>/dev/null ||
      { echo "the key $fingerprint has a passphrase, and there is no terminal to ask it on" >&2; exit 1; }
    printf 'Passphrase of the signing key %s: ' "$fingerprint" >&3
    IFS= read -rs passphrase <&3 || passphrase=
    printf '\n' >&3
    exec 3>&-
    for grip in "${locked[@]}"; do
      printf '%s\n' "$passphrase" | /usr/lib/gnupg/gpg-preset-passphrase --preset "$grip" ||
        { echo "gpg-agent did not take the passphrase of the key $fingerprint" >&2; exit 1; }
    done
    unset passphrase
    check_passphrase "$fingerprint"
  done
}

# Each key checked alone before it signs: a probe signed by it, verified by
# Debian 13's sqv under apt's own policy, which tells why it rejects a key
# (DSA, SHA-1 bindings...), one that Debian 12's apt might still take. Any
# one rejected would end the repository the day it signs alone.
check_keys_for_apt() {
  local fingerprint rejected checked
  keys_dir=$work/keys
  mkdir "$keys_dir"
  gpg_ --export "${fingerprints[@]}" >"$keys_dir/$keyring.gpg"
  echo "scale-reader: the signing keys checked before they sign" >"$keys_dir/probe"
  for fingerprint in "${fingerprints[@]}"; do
    gpg_ --export "$fingerprint" >"$keys_dir/$fingerprint.gpg"
    gpg_ --pinentry-mode error --local-user "$fingerprint!" --detach-sign --output "$keys_dir/$fingerprint.sig" \
      "$keys_dir/probe" 2>"$work/probe.log" ||
      { cat "$work/probe.log" >&2; echo "gpg could not sign with the key $fingerprint" >&2; exit 1; }
  done
  checked=$keys_dir sqv_in=()
  if [[ $this != trixie ]]; then
    scripts/in-debian trixie --run mkdir -p build-repo-keys >"$work/run.log" 2>&1 ||
      { cat "$work/run.log" >&2; echo "the Debian 13 chroot could not be made" >&2; exit 1; }
    cp "$keys_dir"/* "$chroot_keys/"
    checked=$chroot_keys sqv_in=(scripts/in-debian trixie --run)
  fi
  # shellcheck disable=SC2016 # expanded by the inner shell
  "${sqv_in[@]}" env SEQUOIA_CRYPTO_POLICY=/usr/share/apt/default-sequoia.config bash -c '
    cd "$1" && shift
    for key; do
      if sqv --keyring "$key.gpg" --signature-file "$key.sig" probe >/dev/null 2>"$key.log"; then
        echo "$key accepted"; else echo "$key rejected"; fi
    done' _ "${checked#"$top/build-debian-trixie/root/work/scale-reader/"}" "${fingerprints[@]}" \
    >"$work/sqv.out" 2>"$work/sqv.log" || true
  [[ $(grep -c ' accepted$\| rejected$' "$work/sqv.out") -eq ${#fingerprints[@]} ]] ||
    { cat "$work/sqv.log" >&2; echo "Debian 13's sqv could not check the keys" >&2; exit 1; }
  rejected=$(sed -n 's/ rejected$//p' "$work/sqv.out")
  [[ -z "$rejected" ]] || {
    printf '%s\n' "REFUSED: Debian 13's apt would reject this repository (\"not signed\") once signed" \
      "by these keys alone: its sqv, under apt's policy, rejects them:" >&2
    for fingerprint in $rejected; do
      echo "$fingerprint:" >&2
      grep -v '^$' "$checked/$fingerprint.log" | tail -n 5 | sed 's/^/  /' >&2
    done
    printf '%s\n' "Leave them out, and make a key that Debian 12's and 13's apt accept, and export it:" \
      "  gpg --quick-gen-key 'scale-reader repository <YOU@EXAMPLE>' ed25519 sign never" \
      "  (umask 077 && gpg --export-secret-keys --armor FINGERPRINT >SECRET_KEY_FILE)" >&2
    exit 1
  }
  rm -rf "$chroot_keys"
}
