# shellcheck shell=bash disable=SC2154 # build-repo's settings, and what its other pieces set
# What scripts/build-repo publishes, sourced by it: the keyring package, and
# the program's packages for each release and architecture.

# The keyring package: one build for every release, its version above.
build_keyring_package() {
  package=$work/$keyring
  mkdir -p "$package/DEBIAN" "$package/usr/share/keyrings" "$package/usr/share/doc/$keyring"
  cp "$keys_dir/$keyring.gpg" "$package/usr/share/keyrings/"
  maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
  cat >"$package/DEBIAN/control" <<CONTROL
Package: $keyring
Version: $keyring_version
Architecture: all
Multi-Arch: foreign
Maintainer: $maintainer
Section: misc
Priority: optional
Description: keys of the scale-reader apt repository
 The OpenPGP keys that sign the scale-reader apt repository, in the
 keyring that its sources files name (Signed-By). A new key comes with
 an upgrade of this package before it signs alone.
CONTROL
  cp debian/copyright "$package/usr/share/doc/$keyring/copyright"
  find "$package" -type d -exec chmod 755 {} + && find "$package" -type f -exec chmod 644 {} +
  find "$package" -exec touch -h -d "@${created[-1]}" {} +
  SOURCE_DATE_EPOCH=${created[-1]} dpkg-deb --root-owner-group -Zxz -b "$package" \
    "$work/${keyring}_${keyring_version}_all.deb" >/dev/null
}

# The packages: the changelog's version built on each release, for each
# architecture. Reused where built already and newer than the sources.
tree_of() {  # release: the source tree its packages are built in
  if [[ "$1" == "$this" ]]; then echo "$top"; else echo "$top/build-debian-$1/root/work/scale-reader"; fi
}
gather_packages() {
  declare -gA debs
  jobs=${SCALE_READER_JOBS:-$(nproc)}
  for release in "${releases[@]}"; do
    version=$changelog_version+deb${number[$release]}
    missing=()
    for arch in "${arches[@]}"; do
      for dir in build-deb-$arch build-repo-packages/$arch; do
        deb=$(tree_of "$release")/$dir/scale-reader_${version}_$arch.deb
        if machine_newer_than_sources "$deb"; then debs[$release-$arch]=$deb; break; fi
      done
      [[ -n "${debs[$release-$arch]:-}" ]] || missing+=("$arch")
    done
    [[ ${#missing[@]} -gt 0 ]] || continue
    echo "building the $release packages: ${missing[*]}"
    # shellcheck disable=SC2016 # expanded by the inner shell
    build='pids=()
      for arch; do scripts/build-deb "$arch" "build-repo-packages/$arch" >/dev/null & pids+=($!); done
      for pid in "${pids[@]}"; do wait "$pid" || exit 1; done'
    command=(env SCALE_READER_JOBS=$(( jobs / ${#missing[@]} > 0 ? jobs / ${#missing[@]} : 1 ))
             bash -c "$build" _ "${missing[@]}")
    status=0
    if [[ "$release" == "$this" ]]; then
      "${command[@]}" 2>"$work/run.log" || status=$?
    else
      scripts/in-debian "$release" --run "${command[@]}" 2>"$work/run.log" || status=$?
    fi
    [[ $status -eq 0 ]] || { cat "$work/run.log" >&2; echo "building the $release packages failed" >&2; exit 1; }
    for arch in "${missing[@]}"; do
      debs[$release-$arch]=$(tree_of "$release")/build-repo-packages/$arch/scale-reader_${version}_$arch.deb
      [[ -e "${debs[$release-$arch]}" ]] || { echo "no ${debs[$release-$arch]}" >&2; exit 1; }
    done
  done
}
