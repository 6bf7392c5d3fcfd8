# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # shared with tests/repo/repo-test.sh and the files it sources
# The desks' first install, a package altered in the pool, the upgrades:
# steps of tests/repo/repo-test.sh, which sources this.

# The AppStream catalogue, as a software centre reads it before installing.
catalogue_lists() {  # suite, version: appstreamcli finds scale-reader with its icon, and the scale's ids name it
  local suite=$1 found icon cached
  as_desk "$suite" 'appstreamcli search scale'
  found=$(awk -v id="Identifier: $id [desktop-application]" '$0 == id { inside = 1 }
    inside && /^---$/ { exit } inside' "$dir/desk-$suite.log")
  [[ "$found" == *$'\nName: Scale reader\n'* && "$found" == *$'\nSummary: Shows the weight on the USB scale\n'* ]] ||
    fail "$suite: appstreamcli search scale does not list scale-reader with its name and summary:"$'\n'"$(desk_said "$suite")"
  icon=$(sed -n 's/^Icon: //p' <<<"$found")
  cached=$(root_of "$suite")/var/lib/swcatalog/icons/scale-reader-$suite-main/64x64/$icon
  # The tarball may hold an icon once per package version that has it.
  rm -rf "$dir/icons-$suite"
  mkdir -p "$dir/icons-$suite"
  tar -xzf "$out/dists/$suite/main/dep11/icons-64x64.tar.gz" -C "$dir/icons-$suite"
  [[ -n "$icon" && -f "$cached" ]] && cmp -s "$cached" "$dir/icons-$suite/$icon" ||
    fail "$suite: the icon '$icon' is not the repository's in the desk's icon cache: $(ls -R "$(root_of "$suite")/var/lib/swcatalog/icons")"
  as_desk "$suite" "appstreamcli what-provides modalias 'usb:v1446p6A73d*'"
  grep -qxF "Identifier: $id [desktop-application]" "$dir/desk-$suite.log" ||
    fail "$suite: appstreamcli what-provides modalias with the scale's ids: $(desk_said "$suite")"
  as_desk "$suite" "appstreamcli dump $id"
  grep -qE "<release [^>]*version=\"$2\"" "$dir/desk-$suite.log" ||
    fail "$suite: the catalogue's release is not $2: $(desk_said "$suite")"
  echo "appstreamcli lists scale-reader $2 before it is installed: $icon in the icon cache, found by the scale's ids"
}
# A catalogue altered on the server: apt refuses it for its hash, keeps the
# one it had, and takes the whole one once it is back.
catalogue_altered() {  # suite, the version the catalogue had, the version it has now
  local suite=$1 file=$out/dists/$1/main/dep11/Components-amd64.yml.gz lists output status=0 by
  lists=$(root_of "$suite")/var/lib/apt/lists
  # Desks fetch it by hash: that copy altered alike.
  by=$(dirname "$file")/by-hash/SHA256/$(sha256sum <"$file" | cut -d ' ' -f 1)
  cp "$file" "$dir/catalogue-$suite.intact"
  cp "$lists"/*_dep11_Components-amd64.yml.gz "$dir/catalogue-$suite.kept"
  alter_a_byte "$file"
  cp "$file" "$by"
  output=$(apt_ "$suite" update 2>&1) || status=$?
  cmp -s "$file" "$dir/catalogue-$suite.intact" && fail "$suite: the catalogue was not altered"
  cp "$dir/catalogue-$suite.intact" "$file"
  cp "$file" "$by"
  [[ $status -ne 0 && "$output" == *"Hash Sum mismatch"* &&
     "$(grep -cE "dep11/(Components-amd64.yml|by-hash/SHA256/${by##*/})" <<<"$output")" -gt 0 ]] ||
    fail "$suite: the altered catalogue was not refused for its hash (status $status): $output"
  cmp -s "$lists"/*_dep11_Components-amd64.yml.gz "$dir/catalogue-$suite.kept" ||
    fail "$suite: apt did not keep the catalogue it had"
  as_desk "$suite" "appstreamcli dump $id"
  grep -qE "<release [^>]*version=\"$2\"" "$dir/desk-$suite.log" ||
    fail "$suite: after the refusal, the catalogue's release is not $2: $(desk_said "$suite")"
  grep -m 1 'Hash Sum mismatch' <<<"$output"
  # Debian 13's appstream sees apt's new lists only when its refresh, which
  # the refused update ran too, falls in a later second than the last: it
  # marks a change with a time in whole seconds. A desk's next update comes
  # seconds later, and so does this one.
  after_the_second_of "$(root_of "$suite")/var/lib/swcatalog/yaml"
  update "$suite"
  catalogue_lists "$suite" "$3"
}

define_step first-install "a desk of each release: the README's first install, by a desk user with umask 077; arm64 and armhf fetched"
step_first_install() {
  # Keyrings a tampered server might serve, beside the repository's own.
  mkdir -p "$out/tampered/with-another" "$out/tampered/another-alone"
  gpg_ --export "$key_a" "$key_other" >"$out/tampered/with-another/scale-reader-archive-keyring.gpg"
  gpg_ --export "$key_other" >"$out/tampered/another-alone/scale-reader-archive-keyring.gpg"
  declare -A tampered_shows=(
    [tampered/with-another]=$(printf '%s\n' "$key_a" "$key_other" | sort | paste -sd ' ')
    [tampered/another-alone]=$key_other)
  on_both first_install
}
first_install() {  # suite
  local suite=$1 built=$version+deb${number[$1]} arch seconds=$SECONDS root
  root=$(root_of "$suite")
  make_desk "$suite"
  # The desk compares what the README's check prints with the published
  # fingerprint: it must show every key the keyring holds, one a server added
  # beside the maintainer's too, or a keyring of another key alone.
  local served shown
  for served in tampered/with-another tampered/another-alone; do
    as_desk "$suite" "${readme[fetch]//$url/$url/$served}"
    shown=$(grep -E '^[0-9A-F]{40}$' "$dir/desk-$suite.log" | sort | paste -sd ' ')
    [[ "$shown" == "${tampered_shows[$served]}" ]] ||
      fail "$suite: the README's check of $served's keyring shows '$shown', not '${tampered_shows[$served]}'"
  done
  [[ ! -e "$root/$keyring_file" && -z "$(installed "$suite")" ]] || fail "$suite: the check installed something"
  # The published fingerprint alone: the desk goes on.
  as_desk "$suite" "${readme[fetch]}"$'\n'"${readme[before_install]}"
  [[ "$(grep -E '^[0-9A-F]{40}$' "$dir/desk-$suite.log")" == "$key_a" ]] ||
    fail "$suite: the README's check did not show the published fingerprint alone"
  cmp -s "$out/scale-reader-$suite.sources" "$root/etc/apt/sources.list.d/scale-reader.sources" ||
    fail "$suite: the published scale-reader-$suite.sources is not the one the README writes"
  catalogue_lists "$suite" "$version"
  as_desk "$suite" "${readme[apt_install]}"
  expect_version "$suite" "$built"
  expect_keyring "$suite"
  update "$suite"
  [[ -f "$root/usr/lib/udev/rules.d/70-scale-reader.rules" ]] || fail "$suite: no udev rule"
  [[ "$(zcat "$root/usr/share/man/man1/scale-reader.1.gz" | head -n 1)" == *"scale-reader $version"* ]] ||
    fail "$suite: the man page is not version $version's"
  on "$suite" dpkg --add-architecture arm64
  on "$suite" dpkg --add-architecture armhf
  update "$suite"
  for arch in arm64 armhf; do
    quietly "$suite" install --download-only --no-install-recommends "scale-reader:$arch"
    [[ -e "$root/var/cache/apt/archives/scale-reader_${built}_$arch.deb" ]] ||
      fail "$suite: apt fetched no scale-reader_${built}_$arch.deb"
  done
  # Back to the desk's own architecture: the rest needs no other's indexes.
  on "$suite" dpkg --remove-architecture arm64
  on "$suite" dpkg --remove-architecture armhf
  update "$suite"
  echo "$built installed with its rule, man page and keyring; arm64 and armhf fetched ($((SECONDS - seconds)) s)"
}

define_step altered "a later release published, its package altered in the pool: refused"
step_altered() {
  local adds suite deb
  mapfile -t adds < <(later_releases "$version.1")
  build_repo "${adds[@]}"
  for suite in "${suites[@]}"; do
    deb=$out/pool/main/s/scale-reader/scale-reader_$version.1+deb${number[$suite]}_amd64.deb
    cp "$deb" "$work/later/intact-$suite.deb"
    alter_a_byte "$deb"
  done
  on_both altered
}
altered() {  # suite
  local output status=0
  catalogue_altered "$1" "$version" "$version.1"
  update "$1"
  output=$(apt_ "$1" upgrade 2>&1) || status=$?
  [[ $status -ne 0 && "$output" == *"Hash Sum mismatch"* ]] ||
    fail "$1: the altered package was not refused for its hash (status $status): $output"
  expect_version "$1" "$version+deb${number[$1]}"
  grep -m 1 -i 'hash sum mismatch' <<<"$output"
}

define_step upgrade "the pool whole again: the README's unattended-upgrades line and upgrade bring the later release"
step_upgrade() {
  local suite
  for suite in "${suites[@]}"; do
    cp "$work/later/intact-$suite.deb" \
      "$out/pool/main/s/scale-reader/scale-reader_$version.1+deb${number[$suite]}_amd64.deb"
  done
  on_both upgraded
  rm -rf "$work/repo-signed"
  cp -a "$out" "$work/repo-signed"
}
upgraded() {  # suite
  local output
  update "$1"
  quietly "$1" install --no-install-recommends unattended-upgrades
  output=$(on "$1" unattended-upgrade --dry-run --debug 2>&1) || fail "$1: unattended-upgrade: $output"
  ! grep -q '^Packages that will be upgraded:.*scale-reader' <<<"$output" ||
    fail "$1: unattended-upgrades takes scale-reader without its origin allowed"
  # The README's lines, whose dry run must show the origin allowed and the upgrade.
  as_desk "$1" "${readme[unattended]}"
  output=$(desk_said "$1")
  { grep -q 'origin=scale-reader' <<<"$output" &&
    grep '^Packages that will be upgraded:.*scale-reader' <<<"$output"; } ||
    fail "$1: unattended-upgrades does not take scale-reader from its origin: $output"
  [[ "$(stat -c %a "$(root_of "$1")/etc/apt/apt.conf.d/51scale-reader")" == 644 ]] ||
    fail "$1: 51scale-reader is not mode 644"
  as_desk "$1" "${readme[upgrade]}"
  output=$(desk_said "$1")
  expect_version "$1" "$version.1+deb${number[$1]}"
  grep -q "Installed: $version.1+deb${number[$1]}" <<<"$output" || fail "$1: apt policy says: $output"
  echo "upgraded to $version.1+deb${number[$1]}"
}
