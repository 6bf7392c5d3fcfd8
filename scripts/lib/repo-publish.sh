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

# Signed here rather than by reprepro, which signs with one key only.
sign_repository() {
  for release in "${releases[@]}"; do
    gpg_ --pinentry-mode error "${signers[@]}" --clearsign \
      --output "$new/dists/$release/InRelease" "$new/dists/$release/Release"
    gpg_ --pinentry-mode error "${signers[@]}" --armor --detach-sign \
      --output "$new/dists/$release/Release.gpg" "$new/dists/$release/Release"
  done
  cp "$keys_dir/$keyring.gpg" "$new/$keyring.gpg"
  for release in "${releases[@]}"; do
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/%s.gpg\n' \
      "$url" "$release" "$keyring" >"$new/scale-reader-$release.sources"
  done
}

# OUT.new becomes OUT, and what it holds is said.
put_in_place() {
  chmod -R u=rwX,go=rX "$new"
  rm -rf "$out.old"
  [[ ! -e "$out" ]] || mv "$out" "$out.old"
  mv "$new" "$out"
  rm -rf "$out.old"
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
