#!/usr/bin/env bash
# What Debian's own QA runs, on the packages tests/package/check-packages.sh built in
# build-deb-ARCH/: blhc on the build logs; two more builds, varied as Debian's
# reproducible builds are, that must give bit-identical packages (diffoscope
# shows where they do not); and on this machine's package autopkgtest
# (debian/tests) and piuparts (install, upgrade, remove, purge, left-overs,
# adequate), each in a throwaway Debian chroot of this machine's release, made
# once with mmdebstrap and kept in build-qa/. Any problem reported fails it.
#   tests/package/debian-qa.sh [architecture...]  default: this machine's, and arm64 and armhf
#                                             (cross-built) on amd64
# SCALE_READER_SKIP_DEBIAN_QA=1 skips it (scripts/test runs it).
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/testbed/testbed.sh
if [[ -n "${SCALE_READER_SKIP_DEBIAN_QA:-}" ]]; then
  echo "Debian QA skipped (SCALE_READER_SKIP_DEBIAN_QA is set)"
  exit 0
fi

scripts/install-deps --test
host=$(dpkg --print-architecture)
arches=("$@")
if [[ ${#arches[@]} -eq 0 ]]; then
  arches=("$host")
  [[ "$host" != amd64 ]] || arches+=(arm64 armhf)
fi
version=$(dpkg-parsechangelog -S Version)
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
qa=$PWD/build-qa
mkdir -p "$qa"
deb() { echo "$PWD/build-deb-$1/scale-reader_$(scripts/build-deb --version)_$1.deb"; }
for arch in "${arches[@]}"; do
  [[ -e "$(deb "$arch")" ]] || { echo "no $(deb "$arch"): run tests/package/check-packages.sh" >&2; exit 1; }
done
# A chroot refuses new user namespaces, and so autopkgtest's unshare back end.
if [[ " ${arches[*]} " == *" $host "* ]] && ! unshare --user --map-root-user true 2>/dev/null; then
  echo "autopkgtest's unshare back end needs user namespaces, refused here" \
    "(in a chroot?); SCALE_READER_SKIP_DEBIAN_QA=1 skips Debian's QA" >&2
  exit 1
fi
failed=()
fail() { echo "FAIL ($1): $2"; failed+=("$1"); }  # check, message

# The source, as build-deb copies it, into an emptied destination.
copy_source() {  # destination
  rm -rf "$1"
  testbed_copy_source "$1"
}

# --- the chroot: both tools unpack it afresh for each run.
tarball=$qa/$suite-$host.tar.gz
testbed_base "$tarball" "$suite" --variant=minbase
mirror=$(testbed_mirror) security=$(testbed_mirror security)

# --- blhc: every compiler and linker line has the hardening flags. Each
# "Building CXX object" of CMake must come with its command line, else blhc
# would have nothing to check.
for arch in "${arches[@]}"; do
  log=build-deb-$arch/build.log
  objects=$(grep -c 'Building CXX object' "$log" || true)
  commands=$(grep -cE '^/usr/bin/[a-z0-9_-]*(c\+\+|g\+\+)[^ ]* .* -c ' "$log" || true)
  if [[ $objects -eq 0 || $commands -lt $objects ]]; then
    fail "blhc-$arch" "$log shows $commands compiler lines for $objects objects"
  elif ! blhc_output=$(blhc --debian --all --arch="$arch" --line-numbers "$log" 2>&1); then
    fail "blhc-$arch" "blhc on $log:"$'\n'"$blhc_output"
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

# Debug files are named by build id, so diffoscope does not pair them up
# inside the packages: compared here apart, they show what changed the id.
debug_files() {  # package, package
  local scratch one two
  scratch=$(mktemp -d)
  dpkg-deb -x "$1" "$scratch/1"
  dpkg-deb -x "$2" "$scratch/2"
  one=$(find "$scratch/1" -name '*.debug')
  two=$(find "$scratch/2" -name '*.debug')
  if [[ -n "$one" && -n "$two" && "$one" != *$'\n'* && "$two" != *$'\n'* ]]; then
    echo "the debug files, apart:"
    diffoscope --text - "$one" "$two" | head -n 200 || true
  fi
  rm -rf "$scratch"
}
# Two builds that differ in what Debian's reproducible builds vary: time
# (faketime, over a year ahead), build path, locale, time zone, umask, user and
# home, host name, kernel version, and the number of jobs. The second runs as
# nobody from a copy of the tree of its own, under the temporary directory
# (nobody might not reach into the checkout). scripts/build-deb runs the tests
# of the native one.
reproduce() {  # architecture
  local dir=$qa/repro-$1 second_root
  rm -rf "$dir"
  mkdir -p "$dir"
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C TZ=UTC \
    DEB_BUILD_OPTIONS=parallel=1 \
    sh -c 'umask 022 && exec "$@"' sh \
    scripts/build-deb "$1" "$dir/1" >/dev/null || return 1
  second_root=$(mktemp -d "${TMPDIR:-/tmp}/scale-reader-second-build.XXXXXX")
  chmod 755 "$second_root"
  copy_source "$second_root/tree"
  mkdir "$second_root/a-longer-build-path"
  chown -R nobody:nogroup "$second_root/tree" "$second_root/a-longer-build-path"
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/nonexistent/second-home \
    LC_ALL=C.UTF-8 LANGUAGE=fr:de TZ=Etc/GMT-14 DEB_BUILD_OPTIONS="parallel=$(nproc)" \
    unshare --uts sh -c 'hostname second-builder && umask 002 && exec "$@"' sh \
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
    setarch "$(uname -m)" --uname-2.6 \
    faketime -f +400d \
    "$second_root/tree/scripts/build-deb" "$1" "$second_root/a-longer-build-path/out" \
    >/dev/null || { rm -rf "$second_root"; return 1; }
  mkdir "$dir/2"
  cp "$second_root/a-longer-build-path/out"/{*.deb,build.log} "$dir/2/"
  rm -rf "$second_root"
  local one=$dir/1 two=$dir/2 first second status=0
  if [[ "$(cd "$one" && ls -- *.deb)" != "$(cd "$two" && ls -- *.deb)" ]]; then
    echo "the builds made different packages:" "$one"/*.deb "$two"/*.deb
    return 1
  fi
  for first in "$one"/*.deb; do
    second=$two/$(basename "$first")
    if ! cmp -s "$first" "$second"; then
      echo "$(basename "$first") differs between the builds:"
      diffoscope --text - "$first" "$second" || true
      debug_files "$first" "$second"
      status=1
    else
      echo "$(basename "$first"): bit-identical ($(sha256sum <"$first" | cut -c1-16))"
    fi
  done
  return $status
}
for arch in "${arches[@]}"; do background "reproducible-$arch" reproduce "$arch"; done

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
    "$(deb "$host")" "$qa/autopkgtest-source/" -- \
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
      --fail-if-inadequate --tmpdir="$qa" "$(deb "$host")"
  }
  background piuparts piuparts_run
fi

for i in "${!pids[@]}"; do
  name=${names[$i]}
  log=$qa/$name.log
  if ! wait "${pids[$i]}"; then
    fail "$name" "$name (the whole log: $log):"
    case $name in
      reproducible-*) head -n 200 "$log" ;;
      piuparts) grep -E -A 4 '^[0-9hms.]+ (WARN|ERROR|FAIL):' "$log" | head -n 60 ;;
      *) tail -n 60 "$log" ;;
    esac
  # piuparts passes with warnings too: those fail here as well.
  elif [[ "$name" == piuparts ]] && grep -E '^[0-9hms.]+ (WARN|ERROR|FAIL):' "$log"; then
    fail "$name" "piuparts warned (the whole log: $log)"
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
