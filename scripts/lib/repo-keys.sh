# shellcheck shell=bash disable=SC2154 # build-repo's settings, and what its other pieces set
# scripts/build-repo's signing keys, sourced by it: they are imported into
# this run's keyring (or a throwaway key made), checked against what OUT
# published, unlocked once with their passphrases, and checked as apt checks
# them, all before anything is made.

secret_keys() {  # the fingerprints of the secret keys in this run's keyring
  gpg_ --with-colons --list-secret-keys |
    awk -F: '$1 == "sec" { want = 1 } $1 == "fpr" && want { print $10; want = 0 }'
}

# import_keys: fingerprints and signers, of the --key files or a throwaway key.
import_keys() {
  fingerprints=()
  for key in "${keys[@]}"; do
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
# the oldest, reaches desks as an upgrade.
stamp() { date -u -d "@$1" +%Y%m%d%H%M%S; }
keyring_version_of_keys() {
  mapfile -t created < <(gpg_ --with-colons --list-keys "${fingerprints[@]}" |
    awk -F: '$1 == "pub" { print $6 }' | sort -n)
  keyring_version=$(stamp "${created[-1]}").$(stamp "${created[0]}")
}

# What OUT published, which desks follow: they verify with the keys of its
# keyring, and keep its keyring package (apt never downgrades). Refused
# before anything is asked or made: a publication that none of those keys
# signs, which every desk would refuse, and a keyring package older than
# the published one, which desks would keep. A lost or leaked key is the
# one case for new keys alone, said with --old-key-lost-or-leaked.
refuse() { printf 'NOT PUBLISHED (nothing was changed): %s\n' "$*" >&2; exit 1; }
refuse_what_desks_cannot_follow() {
  published_version='' published_keys=() held=()
  if [[ -s "$out/$keyring.gpg" ]]; then
    mapfile -t published_keys < <(gpg_ --with-colons --show-keys "$out/$keyring.gpg" |
      awk -F: '$1 == "fpr" && last == "pub" { print $10 } { last = $1 }')
    for deb in "$out/pool/main/s/$keyring/${keyring}"_*_all.deb; do
      [[ -e "$deb" ]] || continue
      deb_version=$(dpkg-deb -f "$deb" Version)
      [[ -n "$published_version" ]] && dpkg --compare-versions "$deb_version" le "$published_version" ||
        published_version=$deb_version
    done
    mapfile -t held < <(printf '%s\n' "${fingerprints[@]}" | grep -xF -f <(printf '%s\n' "${published_keys[@]}") || true)
    if [[ ${#held[@]} -eq 0 && -z "$lost_or_leaked" ]]; then
      refuse "none of these keys is in the keyring $out published (${published_keys[*]:-none})," \
        "so every desk would refuse this repository: sign with a key of that keyring too" \
        "(a --key for each, old and new, during a key change), or, only if its keys were" \
        "lost or leaked, add --old-key-lost-or-leaked."
    fi
    if [[ ${#held[@]} -gt 0 && -n "$lost_or_leaked" ]]; then
      refuse "--old-key-lost-or-leaked is for new keys alone, yet ${held[*]} is in the keyring" \
        "$out published: leave its --key out, or the option if no key was lost or leaked."
    fi
    if [[ -n "$published_version" ]] && dpkg --compare-versions "$keyring_version" lt "$published_version"; then
      refuse "this keyring package, $keyring_version, would be older than the published" \
        "$published_version, which desks keep, so the keys they trust would not be these:" \
        "sign with every key that signs $out today (${published_keys[*]}), or, once the" \
        "overlap of a key change is over, with the new key alone."
    fi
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

# Each key checked before it signs: a probe signed by all of them, verified
# by Debian 13's sqv under apt's own policy, which tells why it rejects a key
# (DSA, SHA-1 bindings...), one that Debian 12's apt might still take.
check_keys_for_apt() {
  keys_dir=$work/keys
  mkdir "$keys_dir"
  gpg_ --export "${fingerprints[@]}" >"$keys_dir/$keyring.gpg"
  echo "scale-reader: the signing keys checked before they sign" >"$keys_dir/probe"
  gpg_ --pinentry-mode error "${signers[@]}" --detach-sign --output "$keys_dir/probe.sig" \
    "$keys_dir/probe" 2>"$work/probe.log" ||
    { cat "$work/probe.log" >&2; echo "gpg could not sign with the keys" >&2; exit 1; }
  checked_in=$keys_dir sqv_in=()
  if [[ $this != trixie ]]; then
    scripts/in-debian trixie --run mkdir -p build-repo-keys >"$work/run.log" 2>&1 ||
      { cat "$work/run.log" >&2; echo "the Debian 13 chroot could not be made" >&2; exit 1; }
    checked_in='build-repo-keys'
    cp "$keys_dir"/* "$top/build-debian-trixie/root/work/scale-reader/build-repo-keys/"
    sqv_in=(scripts/in-debian trixie --run)
  fi
  "${sqv_in[@]}" env SEQUOIA_CRYPTO_POLICY=/usr/share/apt/default-sequoia.config \
    sqv --signatures "${#fingerprints[@]}" --keyring "$checked_in/$keyring.gpg" \
    --signature-file "$checked_in/probe.sig" "$checked_in/probe" >/dev/null 2>"$work/sqv.log" || {
    printf '%s\n' "REFUSED: Debian 13's apt would reject this repository (\"not signed\"): its sqv," \
      "under apt's policy, does not accept a signature by each key:" >&2
    grep -v '^$' "$work/sqv.log" | tail -n 5 >&2
    printf '%s\n' "Make a key that Debian 12's and 13's apt accept, and export it:" \
      "  gpg --quick-gen-key 'scale-reader repository <YOU@EXAMPLE>' ed25519 sign never" \
      "  (umask 077 && gpg --export-secret-keys --armor FINGERPRINT >SECRET_KEY_FILE)" >&2
    exit 1
  }
  [[ $checked_in == "$keys_dir" ]] || rm -rf "$top/build-debian-trixie/root/work/scale-reader/$checked_in"
}
