# shellcheck shell=bash disable=SC2154 # build-repo's settings, and what its other pieces set
# The repository scripts/build-repo makes of the packages, sourced by it:
# reprepro's tree in OUT.new, its AppStream catalogue, its signatures.

reprepro_() { reprepro --silent --basedir "$work/reprepro" --outdir "$new" "$@"; }

# The repository, made whole in OUT.new from nothing and then put in place.
make_repository() {
  new=$out.new
  rm -rf "$new"
  mkdir -p "$work/reprepro/conf" "$new"
  touch "$new/$mark"
  for release in "${releases[@]}"; do
    cat <<DISTRIBUTION
Origin: scale-reader
Label: scale-reader
Codename: $release
Architectures: ${arches[*]}
Components: main
Description: scale-reader, built on Debian ${number[$release]} ($release)

DISTRIBUTION
  done >"$work/reprepro/conf/distributions"
  for release in "${releases[@]}"; do
    for arch in "${arches[@]}"; do
      reprepro_ --export=silent-never includedeb "$release" "${debs[$release-$arch]}"
    done
    reprepro_ --export=silent-never includedeb "$release" "$work/${keyring}_${keyring_version}_all.deb"
  done
  for deb in "${added[@]}"; do
    suffix=$(dpkg-deb -f "$deb" Version | sed -n 's/.*+deb\([0-9]*\)$/\1/p')
    release=
    for candidate in "${releases[@]}"; do
      [[ "${number[$candidate]}" != "$suffix" ]] || release=$candidate
    done
    [[ -n "$release" ]] || { echo "$deb is built for no release here (+deb12, +deb13)" >&2; exit 1; }
    reprepro_ --export=silent-never includedeb "$release" "$deb"
  done
  reprepro_ export
}

# The AppStream catalogue (DEP-11), which software centres and appstreamcli
# search read before anything is installed: made by Debian's own
# appstream-generator from the packages, one run per release for all its
# architectures, without the network (the screenshot stays an address), and
# listed in the Release as Debian's archive lists it, each file's
# uncompressed name beside its .gz: apt fetches only what the Release names
# so, the icons where apt-config-icons asks for them.
catalogue() {  # release
  local release=$1 from=$work/appstream/export/data/$1/main into=$new/dists/$1/main/dep11 file arch name
  local listed
  listed=$(printf '"%s", ' "${arches[@]}")
  mkdir -p "$into" "$work/appstream"
  cat >"$work/appstream/asgen-config.json" <<CONFIG
{
  "ProjectName": "scale-reader",
  "ArchiveRoot": "$new",
  "Backend": "debian",
  "Features": {"noDownloads": true, "optimizePNGSize": false, "metadataTimestamps": false,
               "processFonts": false, "processGStreamer": false, "processLocale": false},
  "Suites": {"$release": {"sections": ["main"], "architectures": [${listed%, }]}},
  "Icons": {"48x48": {"cached": true, "remote": false}, "64x64": {"cached": true, "remote": false},
            "128x128": {"cached": true, "remote": false}}
}
CONFIG
  appstream-generator run "$release" -w "$work/appstream" >"$work/appstream.log" 2>&1 ||
    { cat "$work/appstream.log" >&2; echo "appstream-generator failed on $release" >&2; exit 1; }
  for arch in "${arches[@]}"; do
    zcat "$from/Components-$arch.yml.gz" 2>/dev/null | grep -qx 'Package: scale-reader' || {
      cat "$work/appstream.log" >&2
      zcat "$work/appstream/export/hints/$release/main/Hints-$arch.json.gz" >&2 2>/dev/null || true
      echo "appstream-generator made no $release $arch catalogue entry for scale-reader" >&2
      exit 1
    }
    cp "$from/Components-$arch.yml.gz" "$into/"
  done
  cp "$from"/icons-{48x48,64x64,128x128}.tar.gz "$into/"
  # Each file's name (the .gz, then what it unpacks to), size and hashes.
  local unpacked=$work/appstream/unpacked compressed sum
  for compressed in "$into"/*.gz; do
    name=${compressed#"$new/dists/$release/"}
    zcat "$compressed" >"$unpacked"
    for file in "$compressed" "$unpacked"; do
      printf '%s %s' "$name" "$(stat -c %s "$file")"
      for sum in md5sum sha1sum sha256sum; do printf ' %s' "$("$sum" <"$file" | cut -d ' ' -f 1)"; done
      printf '\n'
      name=${name%.gz}
    done
  done >"$work/appstream/listed"
  awk -v listed="$work/appstream/listed" '
    BEGIN { columns["MD5Sum:"] = 3; columns["SHA1:"] = 4; columns["SHA256:"] = 5 }
    function add(  line, field) {
      while (column && (getline line < listed) > 0) {
        split(line, field, " ")
        print " " field[column] " " field[2] " " field[1]
      }
      close(listed)
      column = 0
    }
    /^[^ ]/ { add() }
    $0 in columns { column = columns[$0] }
    { print }
    END { add() }' "$new/dists/$release/Release" >"$work/appstream/Release"
  cp "$work/appstream/Release" "$new/dists/$release/Release"
}

# Each index also under by-hash/SHA256/HASH beside it, as Debian's archive
# lays them out (Acquire-By-Hash): a desk whose InRelease is from the
# publication before, or the one after, still finds the indices it names,
# however the copy to the web server is ordered. The previous publication's
# stay until the next one replaces them. Copies, not links: a copy to the
# server that writes over an index in place leaves the by-hash ones whole.
indices_by_hash() {
  local release path hash from
  by_hash() {  # file, release, path, hash
    local into
    into=$new/dists/$2/$(dirname "$3")/by-hash/SHA256
    mkdir -p "$into"
    cp -p "$1" "$into/$4"
  }
  for release in "${releases[@]}"; do
    while read -r path _ hash; do
      [[ ! -f "$new/dists/$release/$path" ]] || by_hash "$new/dists/$release/$path" "$release" "$path" "$hash"
    done < <(release_sha256 "$new/dists/$release/Release")
    [[ -f "$out/dists/$release/Release" ]] || continue
    # A publication made before by-hash: its indices themselves.
    while read -r path _ hash; do
      for from in "$out/dists/$release/$(dirname "$path")/by-hash/SHA256/$hash" "$out/dists/$release/$path"; do
        [[ -f "$from" && "$(sha256sum <"$from" | cut -d ' ' -f 1)" == "$hash" ]] || continue
        [[ -e "$new/dists/$release/$(dirname "$path")/by-hash/SHA256/$hash" ]] ||
          by_hash "$from" "$release" "$path" "$hash"
        break
      done
    done < <(release_sha256 "$out/dists/$release/Release")
  done
}

# Date, and Valid-Until valid_days later, as Debian's -updates suites carry
# (a desk then refuses a repository frozen or replayed past it), in each
# Release, which is then signed. Signed here rather than by reprepro, which
# signs with one key only.
http_date() { LC_ALL=C date -u -d "@$1" '+%a, %d %b %Y %H:%M:%S UTC'; }
sign_releases() {
  local release signed_at
  # Never the Date published last, which desks would take for what they have.
  while signed_at=$(date +%s) && (( signed_at <= published_date )); do sleep 0.2; done
  for release in "${releases[@]}"; do
    release=$new/dists/$release
    awk -v date="$(http_date "$signed_at")" -v until="$(http_date $(( signed_at + valid_days * 86400 )))" '
      /^(Valid-Until|Acquire-By-Hash):/ { next }
      /^Date:/ { print "Date: " date; print "Valid-Until: " until; print "Acquire-By-Hash: yes"; next }
      { print }' "$release/Release" >"$release/Release.dated"
    mv "$release/Release.dated" "$release/Release"
    gpg_ --yes --pinentry-mode error "${signers[@]}" --clearsign --output "$release/InRelease" "$release/Release"
    gpg_ --yes --pinentry-mode error "${signers[@]}" --armor --detach-sign --output "$release/Release.gpg" "$release/Release"
  done
}
sign_repository() {
  sign_releases
  cp "$keys_dir/$keyring.gpg" "$new/$keyring.gpg"
  for release in "${releases[@]}"; do
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/%s.gpg\n' \
      "$url" "$release" "$keyring" >"$new/scale-reader-$release.sources"
  done
}

# A publication dated at or before the last is one that desks take for the
# one they have (as apt resists going back): refused when this clock is
# behind it; in the same second, the Date is the next one.
refuse_clock_behind() {
  local release at now
  published_date=0
  for release in "${releases[@]}"; do
    [[ -f "$out/dists/$release/Release" ]] || continue
    at=$(release_time "$out/dists/$release/Release" Date)
    (( ${at:-0} <= published_date )) || published_date=$at
  done
  now=$(date +%s)
  (( now >= published_date )) ||
    refuse "this machine's clock says $(http_date "$now"), before $(http_date "$published_date")," \
      "the Date of what $out published, so that every desk would take this publication" \
      "for the one it has: check this machine's clock and time zone (timedatectl), and publish again."
}

# --refresh: what OUT publishes, dated and signed anew, every other byte
# kept: refused when there is none, or a key signs that its keyring lacks.
refuse_nothing_to_renew() {
  local fingerprint
  [[ -f "$out/dists/${releases[0]}/Release" ]] ||
    refuse "$out holds no publication to renew: publish one first, without --refresh."
  grep -qx 'Acquire-By-Hash: yes' "$out/dists/${releases[0]}/Release" ||
    refuse "$out was published before its indices were served by hash: publish it once without --refresh."
  for fingerprint in "${fingerprints[@]}"; do
    printf '%s\n' "${published_keys[@]}" | grep -qxF "$fingerprint" ||
      refuse "the key $fingerprint is not in the keyring $out published (${published_keys[*]}):" \
        "a renewal signs with that keyring's keys alone."
  done
}
renew_repository() {
  new=$out.new
  rm -rf "$new"
  cp -a "$out" "$new"
}

# OUT.new becomes OUT, and what it holds is said.
put_in_place() {
  chmod -R u=rwX,go=rX "$new"
  rm -rf "$out.old"
  [[ ! -e "$out" ]] || mv "$out" "$out.old"
  mv "$new" "$out"
  rm -rf "$out.old"
  if [[ -n "$refresh" ]]; then
    echo "the repository in $out renewed, signed by ${fingerprints[*]}:"
    for release in "${releases[@]}"; do
      echo "  $release: valid until $(release_field "$out/dists/$release/Release" Valid-Until)"
    done
    return
  fi
  echo "the repository is in $out, signed by ${fingerprints[*]}:"
  for release in "${releases[@]}"; do
    echo "  $release: $(reprepro --basedir "$work/reprepro" --outdir "$out" list "$release" |
      awk '$2 == "scale-reader" { split($1, where, "|"); sub(/:$/, "", where[3]); printf "%s %s  ", $3, where[3] }')"
  done
  echo "$keyring $keyring_version holds the keys whose fingerprints desks check:"
  printf '  %s\n' "${fingerprints[@]}"
  if [[ -n "$lost_or_leaked" && ${#published_keys[@]} -gt 0 ]]; then
    printf '%s\n' "The old keys no longer sign (--old-key-lost-or-leaked): every desk must redo the" \
      "first install, as the README says for a changed key, and check the new fingerprints." \
      "Publish them with a word that the old key was lost or leaked."
  fi
}
