# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # shared with tests/repo/repo-test.sh and the files it sources
# The first publication and what build-repo refuses before any desk: steps
# of tests/repo/repo-test.sh, which sources this.

declare -A passphrase_of
export_secret() {  # name, file: as the contributor guide does, by fingerprint, owner only
  (umask 077 && printf '%s\n' "${passphrase_of[$1]:-}" | GNUPGHOME=$keys/gnupg gpg --batch --quiet --no-tty \
    --pinentry-mode loopback --passphrase-fd 0 --armor --export-secret-keys "$(fingerprint_of "$1")" >"$2")
}
# The repository's keys, with passphrases that build-repo asks for on a
# terminal (tests/repo/type-passphrases.py types them from $keys/passphrases),
# one with a backslash and spaces at its ends. This test's own gpg has them
# preset, to export and sign unasked. Each key is newer than the one it
# replaces, as a new key is: the first two days back, then 12 hours apart.
repository_key() {  # hours back, passphrase, user id
  printf '%s\n' "$2" | GNUPGHOME=$keys/gnupg gpg --batch --quiet --no-tty --pinentry-mode loopback \
    --passphrase-fd 0 --faked-system-time "$(( $(date +%s) - $1 * 3600 ))" \
    --quick-gen-key "$3" ed25519 sign never 2>/dev/null
  printf '%s %s\n' "$(fingerprint_of "$3")" "$2" >>"$keys/passphrases"
  passphrase_of[${3% <*}]=$2
}
make_keys() {
  rm -rf "$keys"
  mkdir -p "$keys"
  mkdir -m 700 "$keys/gnupg"
  # The fewest rounds of the passphrase's hash: its strength is not tested,
  # and the agent's own calibration takes seconds a key.
  printf '%s\n' allow-preset-passphrase 's2k-count 65536' >"$keys/gnupg/gpg-agent.conf"
  repository_key 48 ' old\key passphrase ' 'scale-reader repository test <test@scale-reader.invalid>'
  repository_key 36 'next key passphrase' 'scale-reader next key <next@scale-reader.invalid>'
  repository_key 24 'passphrase of 2027' 'scale-reader repository 2027 <2027@scale-reader.invalid>'
  repository_key 12 'passphrase of 2028' 'scale-reader repository 2028 <2028@scale-reader.invalid>'
  preset_passphrases
  gpg_ --quick-gen-key 'another key <other@scale-reader.invalid>' ed25519 sign never
  gpg_ --cert-digest-algo SHA1 --quick-gen-key 'SHA-1 bound key <sha1@scale-reader.invalid>' \
    rsa2048 sign never
  export_secret 'scale-reader repository test' "$keys/a.key"
  export_secret 'scale-reader next key' "$keys/b.key"
  export_secret 'SHA-1 bound key' "$keys/sha1.key"
  gpg_ --armor --export 'SHA-1 bound key' >"$keys/sha1.asc"
  key_a=$(fingerprint_of 'scale-reader repository test')
  key_b=$(fingerprint_of 'scale-reader next key')
  export_secret 'scale-reader repository 2027' "$keys/c.key"
  export_secret 'scale-reader repository 2028' "$keys/d.key"
  export_secret 'another key' "$keys/other.key"
  key_c=$(fingerprint_of 'scale-reader repository 2027')
  key_d=$(fingerprint_of 'scale-reader repository 2028')
  key_other=$(fingerprint_of 'another key')
}

define_step repository "the repository, signed by a key of the test's"
step_repository() {
  make_keys
  signing=(--key "$keys/a.key")
  build_repo
  grep -qx "  $key_a" "$dir/build-repo.log" || fail "build-repo does not print the fingerprint to publish"
  version=$(scripts/build-deb --version)
  version=${version%+deb*}
  ! grep -rlq 'PRIVATE KEY' "$out" || fail "a secret key in $out"
  gpg --list-packets "$out/scale-reader-archive-keyring.gpg" 2>/dev/null | grep -qi 'secret' &&
    fail "a secret key in the keyring"
  # What later releases are repacked from.
  rm -rf "$work/later"
  mkdir -p "$work/later"
  cp "$out"/pool/main/s/scale-reader/scale-reader_"$version"+deb*_amd64.deb "$work/later/"
}

define_step refusals "build-repo refuses, changing nothing: what it did not make, an OUT in the tree, open or foreign key files, two keys in one"
step_refusals() {
  local refusals=$keys/refusals before target key says status output
  rm -rf "$refusals"
  mkdir -p "$refusals/keyrings" "$refusals/made.new" "$refusals/fresh.old"
  # A directory like a desk's /etc/apt/keyrings, another key beside the repository's.
  touch "$refusals/keyrings/scale-reader.asc" "$refusals/keyrings/other.asc"
  cp -a "$out" "$refusals/made"
  touch "$refusals/made.new/not-build-repo's" "$refusals/fresh.old/the maintainer's own"
  cp "$keys/a.key" "$refusals/group.key"
  chmod 640 "$refusals/group.key"
  cp "$keys/a.key" "$refusals/world.key"
  chmod 604 "$refusals/world.key"
  cp "$keys/a.key" "$refusals/foreign.key"
  chown nobody "$refusals/foreign.key"
  # An export by a name that two keys match.
  (umask 077 && gpg_ --pinentry-mode loopback --armor --export-secret-keys "$key_other" \
    "$(fingerprint_of 'SHA-1 bound key')" >"$refusals/two.key")
  snapshot() { { find "$refusals" "$dir/in-tree" -printf '%p %s %m %u %T@\n' 2>&1 || true; } | sort; }
  before=$(snapshot)
  mkdir -p "$temporary"
  # OUT, key file, what the refusal names
  while read -r target key says; do
    status=0
    output=$(TMPDIR=$temporary scripts/build-repo "$target" --key "$key" 2>&1) || status=$?
    [[ $status -ne 0 && "$output" == *"$says"* && "$(snapshot)" == "$before" ]] ||
      fail "build-repo $target --key $key (status $status): $output"
    nothing_left
    echo "$(basename "$target"), $(basename "$key"): $output" | head -n 1
  done <<EOF_CASES
$refusals/keyrings $keys/a.key did not make
$dir/in-tree $keys/a.key source tree
$refusals/made $keys/a.key did not make
$refusals/fresh $keys/a.key fresh.old holds something
$refusals/new $refusals/group.key chmod 600
$refusals/new $refusals/world.key chmod 600
$refusals/new $refusals/foreign.key chown root
$refusals/new $refusals/two.key holds 2 secret keys
EOF_CASES
  keyring_versions
}
# The keyring package's version for keys published or not: higher whenever
# the keys differ, by the keys' creation where that tells.
keyring_versions() {
  local of_keys was same_keys want got
  while read -r of_keys was same_keys want; do
    got=$(. scripts/lib/repo-keys.sh && keyring_version_after "$of_keys" "${was//-/}" "$same_keys")
    [[ "$got" == "$want" ]] ||
      fail "the keyring package's version for keys $of_keys, $was published (same keys: $same_keys): $got, not $want"
  done <<EOF_CASES
2.1 - no 2.1
2.1 2.1 yes 2.1
2.1 2.1 no 2.1.1
2.1 2.1.1 no 2.1.2
2.1 2.1.1 yes 2.1.1
3.1 2.1.4 no 3.1
1.1 2.1 no 1.1
EOF_CASES
  echo "the keyring package's version counts up for other keys of the same newest and oldest"
}

# The catalogue in each Release, each file by its name and its uncompressed
# name, with the hashes of what the server serves.
define_step catalogue "the AppStream catalogue in each Release"
step_catalogue() {
  local suite name size sha256 listed file arch
  for suite in "${suites[@]}"; do
    listed=$(sed -n '/^SHA256:$/,/^[^ ]/s|^ \([0-9a-f]\{64\}\) *\([0-9]*\) \(main/dep11/.*\)|\3 \2 \1|p' \
      "$out/dists/$suite/InRelease" | LC_ALL=C sort)
    [[ "$(cut -d ' ' -f 1 <<<"$listed" | paste -sd ' ')" == "$(printf 'main/dep11/%s ' \
        Components-{amd64,arm64,armhf}.yml{,.gz} icons-{128x128,48x48,64x64}.tar{,.gz} | sed 's/ $//')" ]] ||
      fail "$suite's InRelease does not list the catalogue's files: $listed"
    while read -r name size sha256; do
      file=$out/dists/$suite/${name%.gz}.gz
      if [[ $name == *.gz ]]; then cat "$file"; else zcat "$file"; fi >"$dir/catalogue-file"
      [[ "$(stat -c %s "$dir/catalogue-file") $(sha256sum <"$dir/catalogue-file" | cut -d ' ' -f 1)" == "$size $sha256" ]] ||
        fail "$suite's InRelease lists $name with another size or hash than the file's"
    done <<<"$listed"
    for arch in amd64 arm64 armhf; do
      zcat "$out/dists/$suite/main/dep11/Components-$arch.yml.gz" | grep -qx "ID: $id" ||
        fail "$suite's $arch catalogue has no $id"
    done
  done
  echo "each InRelease lists the catalogue's $(wc -l <<<"$listed") files of each release with their hashes"
}
