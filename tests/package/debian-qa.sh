#!/usr/bin/env bash
# What Debian's own QA runs, on the packages tests/package/check-packages.sh built in
# build-deb-ARCH/: blhc on the build logs; two more builds, varied as Debian's
# reproducible builds are, that must give bit-identical packages
# (tests/package/reproducible.sh); and on this machine's package autopkgtest
# (debian/tests) and piuparts (install, upgrade, remove, purge, left-overs,
# adequate), each in a throwaway Debian chroot of this machine's release, made
# once with mmdebstrap and kept in build-qa/. Any problem reported fails it.
#   tests/package/debian-qa.sh [architecture...]  default: this machine's, and arm64 and armhf
#                                             (cross-built) on amd64
# SCALE_READER_SKIP_DEBIAN_QA=1 skips it (scripts/test runs it).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/debian-machine.sh
. tests/package/package.sh
if [[ -n "${SCALE_READER_SKIP_DEBIAN_QA:-}" ]]; then
  echo "Debian QA skipped (SCALE_READER_SKIP_DEBIAN_QA is set)"
  exit 0
fi

scripts/install-deps --test
host=$(dpkg --print-architecture)
arches=("$@")
[[ ${#arches[@]} -gt 0 ]] || mapfile -t arches < <(package_arches)
version=$(dpkg-parsechangelog -S Version)
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
qa=$PWD/build-qa
mkdir -p "$qa"
for arch in "${arches[@]}"; do
  [[ -e "$(package_deb "$arch")" ]] || fail "no $(package_deb "$arch"): run tests/package/check-packages.sh"
done
# A chroot refuses new user namespaces, and so autopkgtest's unshare back end.
if [[ " ${arches[*]} " == *" $host "* ]] && ! unshare --user --map-root-user true 2>/dev/null; then
  echo "autopkgtest's unshare back end needs user namespaces, refused here" \
    "(in a chroot?); SCALE_READER_SKIP_DEBIAN_QA=1 skips Debian's QA" >&2
  exit 1
fi
failed=()
qa_failed() { echo "FAIL ($1): $2"; failed+=("$1"); }  # check, message

# The source, as build-deb copies it, into an emptied destination.
copy_source() {  # destination
  rm -rf "$1"
  machine_copy_source "$1"
}

# --- the chroot: both tools unpack it afresh for each run.
tarball=$qa/$suite-$host.tar.gz
machine_base "$tarball" "$suite" --variant=minbase
mirror=$(machine_mirror) security=$(machine_mirror security)

# --- blhc: every compiler and linker line has the hardening flags. Each
# "Building CXX object" of CMake must come with its command line, else blhc
# would have nothing to check.
for arch in "${arches[@]}"; do
  log=build-deb-$arch/build.log
  objects=$(grep -c 'Building CXX object' "$log" || true)
  commands=$(grep -cE '^/usr/bin/[a-z0-9_-]*(c\+\+|g\+\+)[^ ]* .* -c ' "$log" || true)
  if [[ $objects -eq 0 || $commands -lt $objects ]]; then
    qa_failed "blhc-$arch" "$log shows $commands compiler lines for $objects objects"
  elif ! blhc_output=$(blhc --debian --all --arch="$arch" --line-numbers "$log" 2>&1); then
    qa_failed "blhc-$arch" "blhc on $log:"$'\n'"$blhc_output"
  else
    echo "blhc on $log ($commands compiler lines): ${blhc_output:-nothing to report}"
  fi
done

# --- in the background: the reproducibility builds, autopkgtest, piuparts.
pids=()
names=()
background() {  # name, command...: output in build-qa/NAME.log
  "${@:2}" >"$qa/$1.log" 2>&1 &
  pids+=($!)
  names+=("$1")
}

for arch in "${arches[@]}"; do background "reproducible-$arch" tests/package/reproducible.sh "$arch"; done

if [[ " ${arches[*]} " == *" $host "* ]]; then
  # autopkgtest's unshare back end maps the chroot's users to subordinate ids
  # of root's; a fresh machine gives root none.
  if ! grep -q '^root:' /etc/subuid || ! grep -q '^root:' /etc/subgid; then
    start=$(cat /etc/subuid /etc/subgid | awk -F: '{ e = $2 + $3 } e > m { m = e } END { print (m > 100000 ? m : 100000) }')
    usermod --add-subuids "$start-$((start + 65535))" --add-subgids "$start-$((start + 65535))" root
  fi
  # The tests of the installed package, built from a clean copy of the source;
  # the chroot's downloads are kept for the next run.
  copy_source "$qa/autopkgtest-source"
  mkdir -p "$qa/apt-cache"
  background autopkgtest autopkgtest --apt-upgrade --no-built-binaries \
    --summary-file="$qa/autopkgtest.summary" \
    "$(package_deb "$host")" "$qa/autopkgtest-source/" -- \
    unshare --tarball "$tarball" --bind "$qa/apt-cache" /var/cache/apt/archives

  # piuparts' upgrade test starts from a version apt knows: the same source,
  # numbered lower by a changelog entry of its own, in a local repository.
  # What an upgrade runs (postinst configure with the old version, the old
  # postrm upgrade) is the same whatever the old version holds.
  piuparts_run() {
    local old=$qa/piuparts-old repo=$qa/piuparts-repo entry
    copy_source "$old/source"
    entry="scale-reader ($version~piuparts) unstable; urgency=medium

  * The same source, numbered lower, for piuparts' upgrade test.

 -- $(dpkg-parsechangelog -S Maintainer)  $(dpkg-parsechangelog -S Date)
"
    printf '%s\n' "$entry" | cat - debian/changelog >"$old/source/debian/changelog"
    DEB_BUILD_OPTIONS=nocheck "$old/source/scripts/build-deb" "$host" "$old/build" >/dev/null
    rm -rf "$repo"
    mkdir -p "$repo"
    cp "$old/build"/scale-reader_*.deb "$repo/"
    (cd "$repo" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)
    piuparts --basetgz="$tarball" --distribution="$suite" --mirror="$mirror main" \
      --extra-repo="deb $mirror $suite-updates main" \
      --extra-repo="deb $security $suite-security main" \
      --bindmount="$repo" --extra-repo="deb [trusted=yes] file://$repo ./" \
      --fail-if-inadequate --tmpdir="$qa" "$(package_deb "$host")"
  }
  background piuparts piuparts_run
fi

for i in "${!pids[@]}"; do
  name=${names[$i]}
  log=$qa/$name.log
  if ! wait "${pids[$i]}"; then
    qa_failed "$name" "$name (the whole log: $log):"
    case $name in
      reproducible-*) head -n 200 "$log" ;;
      piuparts) grep -E -A 4 '^[0-9hms.]+ (WARN|ERROR|FAIL):' "$log" | head -n 60 ;;
      *) tail -n 60 "$log" ;;
    esac
  # piuparts passes with warnings too: those fail here as well.
  elif [[ "$name" == piuparts ]] && grep -E '^[0-9hms.]+ (WARN|ERROR|FAIL):' "$log"; then
    qa_failed "$name" "piuparts warned (the whole log: $log)"
  else
    case $name in
      reproducible-*) cat "$log" ;;
      autopkgtest) cat "$qa/autopkgtest.summary" ;;
      piuparts) grep -E '(INFO|DEBUG): (Installation of|Upgrade|PASS)|PASS: ' "$log" | tail -n 6 ;;
    esac
  fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "Debian QA failed: ${failed[*]}"
  exit 1
fi
echo "Debian QA passed: blhc, reproducible builds, autopkgtest, piuparts"
