#!/usr/bin/env bash
# The signed apt repository (scripts/build-repo) as a desk meets it: served
# from 127.0.0.1 to fresh Debian 12 and 13 chroots, where a desk user with
# sudo and a umask of 077 runs the README's own commands, read from its code
# blocks with only the address replaced: the first install with the
# fingerprint check, the ARM builds, upgrade and unattended-upgrades, a
# change of the repository's key that reaches the desks through their
# ordinary upgrades, a desk off for a whole change and one whose key
# leaked coming back with the README's steps for a changed key, the desk's
# own Debian 12 -> 13 upgrade, and removing. And the refusals: a package
# altered in the pool, a Release signed by a key the keyring does not hold,
# a key Debian 13's apt rejects; build-repo's own, of what it did not make,
# of an open secret key file, of a publication desks cannot follow, of a
# wrong passphrase; keys with passphrases asked for once on a terminal
# (tests/repo/type-passphrases.py's, and script's), refused without one; the
# guide's revocation command.
#   tests/repo/repo-test.sh
# The chroots' base tarballs (remade after a week) and Debian's downloaded
# packages are kept in build-repo-test/; every run starts from fresh chroots.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "needs root for the chroots" >&2; exit 1; }
  exec sudo --preserve-env=SCALE_READER_DEBIAN_MIRROR,SCALE_READER_DEBIAN_SECURITY_MIRROR,SCALE_READER_JOBS "$0" "$@"
fi
scripts/install-deps --repo
top=$(pwd -P)
dir=$top/build-repo-test
mkdir -p "$dir"
suites=(bookworm trixie)
declare -A number=([bookworm]=12 [trixie]=13)
started=$(date +%s)
step() { printf '\n--- %s (%d s in)\n' "$*" $(( $(date +%s) - started )); }
fail() { echo "FAIL: $*" >&2; exit 1; }

mirror=$(tests/testbed/debian-mirror.sh)
security=$(tests/testbed/debian-mirror.sh security)

# Keys of this test's own and the repositories, out of the tree (build-repo
# takes no OUT in it), gone at the end; the server and the chroots' mounts
# too.
keys=$(mktemp -d)
server=
unmount_all() {
  findmnt -rn -o TARGET | awk -v r="$dir/root-" 'index($0, r) == 1' | sort -r |
    while read -r target; do umount "$target" 2>/dev/null || umount -l "$target"; done
}
cleanup() {
  [[ -z "$server" ]] || kill "$server" 2>/dev/null || true
  unmount_all
  # The next run makes its desks afresh: the disk is not kept busy meanwhile.
  rm -rf --one-file-system "$dir"/root-*
  GNUPGHOME=$keys/gnupg gpgconf --kill all 2>/dev/null || true
  rm -rf "$keys"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
unmount_all
gpg_() { GNUPGHOME=$keys/gnupg gpg --batch --quiet --no-tty --passphrase '' "$@"; }
fingerprint_of() {  # name
  gpg_ --with-colons --list-keys "$1" | awk -F: '$1 == "fpr" { print $10; exit }'
}
declare -A passphrase_of
export_secret() {  # name, file: as the contributor guide does, by fingerprint, owner only
  (umask 077 && printf '%s\n' "${passphrase_of[$1]:-}" | GNUPGHOME=$keys/gnupg gpg --batch --quiet --no-tty \
    --pinentry-mode loopback --passphrase-fd 0 --armor --export-secret-keys "$(fingerprint_of "$1")" >"$2")
}
mkdir -m 700 "$keys/gnupg"
# The repository's keys, with passphrases that build-repo asks for on a
# terminal (tests/repo/type-passphrases.py types them from $keys/passphrases),
# one with a backslash and spaces at its ends. This test's own gpg has them
# preset, to export and sign unasked. Each key is newer than the one it
# replaces, as a new key is: the first two days back, then 12 hours apart.
# The fewest rounds of the passphrase's hash: its strength is not tested,
# and the agent's own calibration takes seconds a key.
printf '%s\n' allow-preset-passphrase 's2k-count 65536' >"$keys/gnupg/gpg-agent.conf"
repository_key() {  # hours back, passphrase, user id
  local fingerprint grip
  printf '%s\n' "$2" | GNUPGHOME=$keys/gnupg gpg --batch --quiet --no-tty --pinentry-mode loopback \
    --passphrase-fd 0 --faked-system-time "$(( $(date +%s) - $1 * 3600 ))" \
    --quick-gen-key "$3" ed25519 sign never 2>/dev/null
  fingerprint=$(fingerprint_of "$3")
  grip=$(gpg_ --with-colons --with-keygrip --list-secret-keys "$fingerprint" | awk -F: '$1 == "grp" { print $10; exit }')
  printf '%s\n' "$2" | GNUPGHOME=$keys/gnupg /usr/lib/gnupg/gpg-preset-passphrase --preset "$grip"
  printf '%s %s\n' "$fingerprint" "$2" >>"$keys/passphrases"
  passphrase_of[${3% <*}]=$2
}
repository_key 48 ' old\key passphrase ' 'scale-reader repository test <test@scale-reader.invalid>'
repository_key 36 'next key passphrase' 'scale-reader next key <next@scale-reader.invalid>'
repository_key 24 'passphrase of 2027' 'scale-reader repository 2027 <2027@scale-reader.invalid>'
repository_key 12 'passphrase of 2028' 'scale-reader repository 2028 <2028@scale-reader.invalid>'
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

# The server: a free port the kernel picks, read from what it prints.
out=$keys/repo
mkdir -p "$out"
/usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$out" >"$dir/server.log" 2>&1 &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\).*/\1/p' "$dir/server.log")
  [[ -z "$port" ]] || break
  sleep 0.1
done
[[ -n "$port" ]] || fail "the web server did not start: $(cat "$dir/server.log")"
url=http://127.0.0.1:$port

step "the repository, signed by a key of the test's"
signing=(--key "$keys/a.key")
build_repo() {  # build-repo's options besides the keys...
  tests/repo/type-passphrases.py "$keys/passphrases" scripts/build-repo "$out" "${signing[@]}" --url "$url" "$@" \
    >"$dir/build-repo.log" 2>&1 </dev/null ||
    fail "scripts/build-repo: $(cat "$dir/build-repo.log")"
  grep -E '^(building|the repository is|scale-reader-archive-keyring|  )' "$dir/build-repo.log"
}
build_repo
grep -qx "  $key_a" "$dir/build-repo.log" || fail "build-repo does not print the fingerprint to publish"
version=$(scripts/build-deb --version)
version=${version%+deb*}
! grep -rlq 'PRIVATE KEY' "$out" || fail "a secret key in $out"
gpg --list-packets "$out/scale-reader-archive-keyring.gpg" 2>/dev/null | grep -qi 'secret' &&
  fail "a secret key in the keyring"

step "build-repo refuses, changing nothing: what it did not make, an OUT in the tree, an open key file"
refusals=$keys/refusals
mkdir -p "$refusals/keyrings" "$refusals/made.new"
# A directory like a desk's /etc/apt/keyrings, another key beside the repository's.
touch "$refusals/keyrings/scale-reader.asc" "$refusals/keyrings/other.asc"
cp -a "$out" "$refusals/made"
touch "$refusals/made.new/not-build-repo's"
cp "$keys/a.key" "$refusals/open.key"
chmod 640 "$refusals/open.key"
snapshot() { { find "$refusals" "$top/build-repo-test/in-tree" -printf '%p %s %m %T@\n' 2>&1 || true; } | sort; }
before=$(snapshot)
# OUT, key file, what the refusal names
while read -r target key says; do
  status=0
  output=$(scripts/build-repo "$target" --key "$key" 2>&1) || status=$?
  [[ $status -ne 0 && "$output" == *"$says"* && "$(snapshot)" == "$before" ]] ||
    fail "build-repo $target --key $key (status $status): $output"
  echo "$(basename "$target"), $(basename "$key"): $output" | head -n 1
done <<EOF_CASES
$refusals/keyrings $keys/a.key did not make
$top/build-repo-test/in-tree $keys/a.key source tree
$refusals/made $keys/a.key did not make
$refusals/new $refusals/open.key chmod 600
EOF_CASES

# A later release: the same package numbered higher, repacked (apt looks at
# the version, the files stay), the Debian 13 build above the Debian 12 one.
later() {  # suite, version: its amd64 package, so numbered
  local deb=$dir/later/scale-reader_$2+deb${number[$1]}_amd64.deb
  if [[ ! -e "$deb" ]]; then
    rm -rf "$dir/later/tree"
    dpkg-deb -R "$dir/later/scale-reader_${version}+deb${number[$1]}_amd64.deb" "$dir/later/tree"
    sed -i "s/^Version: .*/Version: $2+deb${number[$1]}/" "$dir/later/tree/DEBIAN/control"
    # Its AppStream release too, which the catalogue then names, and its
    # checksum, which dpkg --verify reads.
    sed -i "s/<release version=\"[^\"]*\"/<release version=\"$2\"/" "$dir/later/tree/usr/share/metainfo/"*.metainfo.xml
    (cd "$dir/later/tree" && find usr -type f -exec md5sum {} + | sort -k 2 >DEBIAN/md5sums)
    dpkg-deb --root-owner-group -b "$dir/later/tree" "$deb" >/dev/null
  fi
  echo "$deb"
}
rm -rf "$dir/later"
mkdir -p "$dir/later"
cp "$out"/pool/main/s/scale-reader/scale-reader_"$version"+deb*_amd64.deb "$dir/later/"
later_releases() {  # versions...: --add for each, on both releases
  local suite
  for version_; do for suite in "${suites[@]}"; do echo --add; later "$suite" "$version_"; done; done
}

# The README's commands, as a desk runs them: its code blocks, with only the
# address and the fingerprint replaced.
readme_blocks() {  # heading: the sh blocks under that ### heading, into $dir/readme/N.sh
  rm -rf "$dir/readme"
  mkdir -p "$dir/readme"
  awk -v heading="### $1" -v into="$dir/readme" '
    $0 == heading { inside = 1; next }
    inside && /^##/ { inside = 0 }
    inside && $0 == "```sh" { n++; file = into "/" n ".sh"; printf "" >file; next }
    file && $0 == "```" { close(file); file = ""; next }
    file { print >file }' README.md
}
readme_blocks "From the project's apt repository"
declare -A readme
for block in fetch:1:'gpg --show-keys' install:2:'apt install scale-reader' upgrade:3:'apt upgrade' \
             unattended:4:'unattended-upgrade --dry-run' release_upgrade:5:'full-upgrade'; do
  IFS=: read -r name n holds <<<"$block"
  text=$(cat "$dir/readme/$n.sh" 2>/dev/null) || fail "README.md has no code block $n in its apt repository section"
  [[ "$text" == *"$holds"* ]] || fail "README.md's code block $n there is not the $name one ($holds): $text"
  readme[$name]=$text
done
readme_blocks Removing
readme[remove]=$(cat "$dir/readme/1.sh" 2>/dev/null) || fail "README.md's Removing has no code block"
# The first install up to its apt install, before which a desk's software
# centre already lists the program.
readme[apt_install]="sudo apt install ${readme[install]#*sudo apt install }"
readme[before_install]=${readme[install]%"${readme[apt_install]}"}
[[ "${readme[apt_install]}" == *scale-reader && "${readme[before_install]}" == *'sudo apt update'* ]] ||
  fail "the README's install block no longer ends in apt update and then apt install: ${readme[install]}"
# For a changed key: its block, then the first install's again. The
# warnings it quotes are those a desk's update shows.
readme_blocks "When the repository's key changed"
readme[rekey]=$(cat "$dir/readme/1.sh" 2>/dev/null) || fail "README.md's section for a changed key has no code block"
[[ "${readme[rekey]}" == *'apt purge scale-reader-archive-keyring'* ]] ||
  fail "README.md's steps for a changed key do not purge the keyring package: ${readme[rekey]}"
declare -A warning=([bookworm]='NO_PUBKEY' [trixie]='Missing key')
for suite in "${suites[@]}"; do
  awk '/^### / { inside = $0 == "### When the repository'"'"'s key changed" } inside' README.md |
    grep -qF "${warning[$suite]}" || fail "README.md's section for a changed key does not quote ${warning[$suite]}"
done
for name in fetch install before_install; do
  [[ "${readme[$name]}" == *https://scale-reader.example/apt* ]] ||
    fail "the README's $name block no longer has the placeholder address https://scale-reader.example/apt"
  readme[$name]=${readme[$name]//https:\/\/scale-reader.example\/apt/$url}
done

# The desks: fresh chroots from a base made once a week, with sudo and a
# desk user; no package lists, as on a machine whose lists are stale.
root_of() { echo "$dir/root-$1"; }
# appstream and apt-config-icons, which software centres bring: the desks
# fetch the repository's AppStream catalogue and its icons.
desk_packages=sudo,passwd,appstream,apt-config-icons
make_base() {  # suite: its base tarball, made again after a week
  local suite=$1 base=$dir/base-$1.tar lists
  lists=("deb $mirror $suite main" "deb $mirror $suite-updates main"
         "deb $security $suite-security main")
  if [[ ! -s "$base" || -n "$(find "$base" -mtime +7)" ||
        "$(cat "$base.sources" 2>/dev/null)" != "$(printf '%s\n' "$desk_packages" "${lists[@]}")" ]]; then
    mmdebstrap --quiet --variant=apt --include="$desk_packages" --format=tar "$suite" "$base.tmp" "${lists[@]}"
    mv "$base.tmp" "$base"
    printf '%s\n' "$desk_packages" "${lists[@]}" >"$base.sources"
  fi
}
unpack() {  # suite, name: a fresh machine of that base in $dir/root-NAME
  local root=$dir/root-$2 archives=$dir/apt-archives-$2
  make_base "$1"
  rm -rf --one-file-system "$root"
  mkdir -p "$root" "$archives/partial"
  tar -x -C "$root" -f "$dir/base-$1.tar"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  # sudo looks the host's name up.
  printf '127.0.1.1 %s\n' "$(hostname)" >>"$root/etc/hosts"
  # Debian's packages are kept between runs; this repository's never.
  rm -f "$archives"/scale-reader* "$archives"/partial/*
  mount --bind "$archives" "$root/var/cache/apt/archives"
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
}
make_desk() {  # suite
  local suite=$1 root
  root=$(root_of "$suite")
  unpack "$suite" "$suite"
  on "$suite" useradd --create-home --shell /bin/bash desk
  printf '%s\n' 'desk ALL=(ALL) NOPASSWD: ALL' 'Defaults env_keep += "DEBIAN_FRONTEND"' \
    >"$root/etc/sudoers.d/desk"
  chmod 440 "$root/etc/sudoers.d/desk"
  # The answers a desk would type at apt's and dpkg's questions; and no
  # translated descriptions, whose download only costs time here.
  printf '%s\n' 'APT::Get::Assume-Yes "true";' 'Dpkg::Use-Pty "0";' \
    'Dpkg::Options { "--force-confdef"; "--force-confold"; };' 'Acquire::Languages "none";' \
    >"$root/etc/apt/apt.conf.d/00desk-answers"
  # Debian's own catalogue left out: what is checked is this repository's,
  # and Debian's tens of thousands of entries would cost each update a refresh.
  sed -i 's/^deb /deb [target-=DEP-11,DEP-11-icons-small,DEP-11-icons] /' "$root/etc/apt/sources.list"
}
on() {  # suite, command...: in that desk
  local root
  root=$(root_of "$1")
  shift
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
desk_runs() {  # suite, commands: run by the desk user, umask 077, stopping at the first failure
  # shellcheck disable=SC2016 # the desk's shell expands it
  on "$1" runuser -u desk -- env HOME=/home/desk USER=desk LOGNAME=desk \
    bash -euo pipefail -c 'umask 077; cd; eval "$1"' _ "$2" >"$dir/desk-$1.log" 2>&1
}
as_desk() {  # suite, commands: as desk_runs, which they must pass
  desk_runs "$@" ||
    fail "$1: the README's commands failed: $2"$'\n'"$(tail -n 30 "$dir/desk-$1.log")"
}
desk_said() { cat "$dir/desk-$1.log"; }  # suite: what the README's commands printed there
apt_() { local suite=$1; shift; on "$suite" apt-get -q -y -o Dpkg::Use-Pty=0 "$@"; }
quietly() {  # suite, apt-get arguments...: its output shown only when it fails
  local output
  output=$(apt_ "$@" 2>&1) || fail "$1: apt-get ${*:2}: $output"
}
# shellcheck disable=SC2016 # dpkg-query's format, not the shell's
installed() { on "$1" dpkg-query -W -f='${Version}' "${2:-scale-reader}" 2>/dev/null || true; }
update() {  # suite: apt-get update, with Debian 13's audit; no word on this repository
  local output audit=()
  [[ $1 == bookworm ]] || audit=(--audit)
  output=$(apt_ "$1" update "${audit[@]}" 2>&1) || fail "$1: apt-get update: $output"
  ! grep -E '^(W|E|N|A): ' <<<"$output" | grep -E "127\.0\.0\.1|scale-reader" ||
    fail "$1: apt-get update said the above about this repository"
}
expect_version() {  # suite, version
  [[ "$(installed "$1")" == "$2" ]] || fail "$1: scale-reader $(installed "$1") installed, not $2"
}
keyring_file=usr/share/keyrings/scale-reader-archive-keyring.gpg
expect_keyring() {  # suite: the desk's keyring is the repository's, installed by its package
  local root
  root=$(root_of "$1")
  cmp -s "$root/$keyring_file" "$out/scale-reader-archive-keyring.gpg" ||
    fail "$1: the desk's keyring is not the repository's"
  [[ "$(on "$1" dpkg-query -S "/$keyring_file")" == scale-reader-archive-keyring:* ]] ||
    fail "$1: /$keyring_file is not the keyring package's"
  [[ "$(stat -c %a "$root/$keyring_file")" == 644 ]] || fail "$1: the keyring is not mode 644"
}
# Each step runs on both desks side by side, each into a log of its own.
on_both() {  # function: called with each suite
  local suite pids=() status=0 i=0
  for suite in "${suites[@]}"; do
    "$@" "$suite" >"$dir/$suite.log" 2>&1 &
    pids+=($!)
  done
  for suite in "${suites[@]}"; do
    wait "${pids[$i]}" || status=1
    sed "s/^/$suite: /" "$dir/$suite.log"
    i=$((i + 1))
  done
  [[ $status -eq 0 ]] || fail "on a desk, as above"
}

# The AppStream catalogue, as a software centre reads it before installing.
id=example.c_seed_cf6b07de.scale_reader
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
# The catalogue in each Release, each file by its name and its uncompressed
# name, with the hashes of what the server serves.
catalogue_in_releases() {
  local suite name size sha256 listed file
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
step "the AppStream catalogue in each Release"
catalogue_in_releases
# One byte in the middle changed, to another value whatever it was, the size
# kept: only a hash can tell.
alter_a_byte() {  # file
  local offset byte
  offset=$(( $(stat -c %s "$1") / 2 ))
  byte=$(od -An -tu1 -j "$offset" -N 1 "$1")
  # shellcheck disable=SC2059 # the format is the byte's octal escape
  printf "\\$(printf '%03o' $(( 255 - byte )))" | dd of="$1" bs=1 seek="$offset" conv=notrunc status=none
}
# A catalogue altered on the server: apt refuses it for its hash, keeps the
# one it had, and takes the whole one once it is back.
catalogue_altered() {  # suite, the version the catalogue had, the version it has now
  local suite=$1 file=$out/dists/$1/main/dep11/Components-amd64.yml.gz lists output status=0
  lists=$(root_of "$suite")/var/lib/apt/lists
  cp "$file" "$dir/catalogue-$suite.intact"
  cp "$lists"/*_dep11_Components-amd64.yml.gz "$dir/catalogue-$suite.kept"
  alter_a_byte "$file"
  output=$(apt_ "$suite" update 2>&1) || status=$?
  cmp -s "$file" "$dir/catalogue-$suite.intact" && fail "$suite: the catalogue was not altered"
  cp "$dir/catalogue-$suite.intact" "$file"
  [[ $status -ne 0 && "$output" == *"Hash Sum mismatch"* &&
     "$(grep -c 'dep11/Components-amd64.yml' <<<"$output")" -gt 0 ]] ||
    fail "$suite: the altered catalogue was not refused for its hash (status $status): $output"
  cmp -s "$lists"/*_dep11_Components-amd64.yml.gz "$dir/catalogue-$suite.kept" ||
    fail "$suite: apt did not keep the catalogue it had"
  as_desk "$suite" "appstreamcli dump $id"
  grep -qE "<release [^>]*version=\"$2\"" "$dir/desk-$suite.log" ||
    fail "$suite: after the refusal, the catalogue's release is not $2: $(desk_said "$suite")"
  grep -m 1 'Hash Sum mismatch' <<<"$output"
  update "$suite"
  catalogue_lists "$suite" "$3"
}

step "a desk of each release: the README's first install, by a desk user with umask 077; arm64 and armhf fetched"
# Keyrings a tampered server might serve, beside the repository's own.
key_other=$(fingerprint_of 'another key')
mkdir -p "$out/tampered/with-another" "$out/tampered/another-alone"
gpg_ --export "$key_a" "$key_other" >"$out/tampered/with-another/scale-reader-archive-keyring.gpg"
gpg_ --export "$key_other" >"$out/tampered/another-alone/scale-reader-archive-keyring.gpg"
declare -A tampered_shows=(
  [tampered/with-another]=$(printf '%s\n' "$key_a" "$key_other" | sort | paste -sd ' ')
  [tampered/another-alone]=$key_other)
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
on_both first_install

step "a later release published, its package altered in the pool: refused"
mapfile -t adds < <(later_releases "$version.1")
build_repo "${adds[@]}"
for suite in "${suites[@]}"; do
  deb=$out/pool/main/s/scale-reader/scale-reader_$version.1+deb${number[$suite]}_amd64.deb
  cp "$deb" "$dir/later/intact-$suite.deb"
  alter_a_byte "$deb"
done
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
on_both altered

step "the pool whole again: the README's unattended-upgrades line and upgrade bring the later release"
for suite in "${suites[@]}"; do
  cp "$dir/later/intact-$suite.deb" \
    "$out/pool/main/s/scale-reader/scale-reader_$version.1+deb${number[$suite]}_amd64.deb"
done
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
on_both upgraded
rm -rf "$dir/repo-signed"
cp -a "$out" "$dir/repo-signed"

# A Release signed by another key than the keyring's: apt keeps the lists it
# had and says so; it fails only where it has none.
expect_refused() {  # suite, version that stays the candidate
  local output candidate
  output=$(apt_ "$1" update 2>&1) || true
  [[ "$output" == *"Failed to fetch ${url}/dists/$1/InRelease"* &&
     "$output" =~ NO_PUBKEY|"Missing key"|"not signed" ]] ||
    fail "$1: the update took a Release signed by a key the keyring does not hold: $output"
  candidate=$(on "$1" apt-cache policy scale-reader | sed -n 's/^ *Candidate: //p')
  [[ "$candidate" == "$2+deb${number[$1]}" ]] || fail "$1: apt now offers $candidate"
  quietly "$1" upgrade
  expect_version "$1" "$2+deb${number[$1]}"
  grep -m 1 '^W: Failed to fetch' <<<"$output"
}
sign_by() {  # key name: sign both releases' Release by that key alone
  local release
  for release in "${suites[@]}"; do
    release=$out/dists/$release
    gpg_ --yes --local-user "$1" --clearsign --output "$release/InRelease" "$release/Release"
    gpg_ --yes --local-user "$1" --armor --detach-sign --output "$release/Release.gpg" "$release/Release"
  done
}

step "a release after that, its Release signed by another key: refused"
mapfile -t adds < <(later_releases "$version.1" "$version.2")
build_repo "${adds[@]}"
sign_by 'another key'
other_key() { expect_refused "$1" "$version.1"; }
on_both other_key
rm -rf "$out"
mv "$dir/repo-signed" "$out"

step "a new key: the keyring package with both, signed by both; the desks' ordinary upgrade"
signing=(--key "$keys/a.key" --key "$keys/b.key")
mapfile -t adds < <(later_releases "$version.1")
build_repo "${adds[@]}"
gpg_ --export "$key_a" "$key_b" >"$keys/both.gpg"
for suite in "${suites[@]}"; do
  [[ $(gpgv --status-fd 1 --keyring "$keys/both.gpg" "$out/dists/$suite/InRelease" 2>/dev/null |
       grep -c '^\[GNUPG:\] VALIDSIG') -eq 2 ]] || fail "$suite's InRelease is not signed by both keys"
done
keyring_upgrade() {  # suite
  as_desk "$1" "${readme[upgrade]}"
  expect_keyring "$1"
  update "$1"
  echo "the keyring package $(installed "$1" scale-reader-archive-keyring) with both keys"
}
on_both keyring_upgrade

# build-repo's refusals of what desks cannot follow: OUT byte for byte as it
# was, and the reason said.
published() { { find "$out" "$out.new" -printf '%p %s %m %T@\n'; find "$out" -type f -exec sha256sum {} +; } 2>&1 | sort; }
refused() {  # what the refusal says, build-repo's options...: run with the passphrases in $typed
  local says=$1 before output status=0
  shift
  before=$(published)
  output=$(tests/repo/type-passphrases.py "${typed:-$keys/passphrases}" scripts/build-repo "$out" --url "$url" "$@" \
    2>&1 </dev/null) || status=$?
  [[ $status -ne 0 && "$output" == *"$says"* && "$(published)" == "$before" ]] ||
    fail "build-repo ${*//$keys\//}: not refused, or $out changed (status $status): $output"
  grep -m 1 -E 'NOT PUBLISHED|passphrase' <<<"$output"
}
step "during the overlap, refused: the old key alone (its keyring package older), a wrong passphrase"
refused 'would be older than the published' --key "$keys/a.key"
grep -v "^$key_b " "$keys/passphrases" >"$keys/wrong"
echo "$key_b not b's passphrase" >>"$keys/wrong"
typed=$keys/wrong refused "wrong passphrase: it does not unlock the key $key_b" --key "$keys/a.key" --key "$keys/b.key"

step "the old key dropped: the repository signed by the new one alone, the desks upgrade as ever"
signing=(--key "$keys/b.key")
mapfile -t adds < <(later_releases "$version.1" "$version.2")
build_repo "${adds[@]}"
new_key_alone() {  # suite
  as_desk "$1" "${readme[upgrade]}"
  expect_version "$1" "$version.2+deb${number[$1]}"
  expect_keyring "$1"
  update "$1"
  echo "upgraded to $version.2+deb${number[$1]}, the keyring package $(installed "$1" scale-reader-archive-keyring) with the new key alone"
}
on_both new_key_alone
step "the new key alone published, refused: the old key alone, a key the keyring does not hold"
refused 'none of these keys is in the keyring' --key "$keys/a.key"
refused 'none of these keys is in the keyring' --key "$keys/other.key"
rm -rf "$dir/repo-signed"
cp -a "$out" "$dir/repo-signed"

step "a Release signed by the dropped key alone: refused"
mapfile -t adds < <(later_releases "$version.1" "$version.2" "$version.3")
build_repo "${adds[@]}"
sign_by 'scale-reader repository test'
dropped_key() { expect_refused "$1" "$version.2"; }
on_both dropped_key
rm -rf "$out"
mv "$dir/repo-signed" "$out"

# A desk whose keyring holds no key that signs: its upgrade warns as the
# README quotes, and stays; the README's steps for a changed key bring it
# back, trusting the published keyring alone, dpkg --verify clean.
stale() {  # suite
  local before
  before=$(installed "$1")
  as_desk "$1" "${readme[upgrade]}"
  grep -m 1 -F "${warning[$1]}" "$dir/desk-$1.log" || fail "$1: no ${warning[$1]} warning: $(desk_said "$1")"
  expect_version "$1" "$before"
}
rekeyed() {  # suite, fingerprint published
  local verify
  as_desk "$1" "${readme[rekey]}"$'\n'"${readme[fetch]}"$'\n'"${readme[install]}"
  [[ "$(grep -E '^[0-9A-F]{40}$' "$dir/desk-$1.log")" == "$2" ]] ||
    fail "$1: the README's check did not show the published fingerprint $2 alone"
  expect_keyring "$1"
  expect_version "$1" "$version.2+deb${number[$1]}"
  [[ "$(installed "$1" scale-reader-archive-keyring)" == "$(dpkg-deb -f "$out"/pool/main/s/scale-reader-archive-keyring/*.deb Version)" ]] ||
    fail "$1: the keyring package $(installed "$1" scale-reader-archive-keyring) is not the repository's"
  verify=$(on "$1" dpkg --verify scale-reader-archive-keyring scale-reader 2>&1) && [[ -z "$verify" ]] ||
    fail "$1: dpkg --verify: $verify"
  update "$1"
  echo "back with the README's steps for a changed key: $(installed "$1" scale-reader-archive-keyring), dpkg --verify clean"
}

step "a next key change, the desks off for the whole overlap: the warning the README quotes, and its steps"
signing=(--key "$keys/b.key" --key "$keys/c.key")
mapfile -t adds < <(later_releases "$version.1" "$version.2")
build_repo "${adds[@]}"
signing=(--key "$keys/c.key")
build_repo "${adds[@]}"
off_for_the_overlap() { stale "$1" && rekeyed "$1" "$key_c"; }
on_both off_for_the_overlap

step "the key leaked: a server holding it serves a keyring package with a key of its own too, higher; the desks take it"
rm -rf "$dir/repo-signed" "$dir/attacker"
cp -a "$out" "$dir/repo-signed"
mkdir -p "$dir/attacker"
dpkg-deb -R "$out"/pool/main/s/scale-reader-archive-keyring/*.deb "$dir/attacker/tree"
gpg_ --export "$key_c" "$key_other" >"$dir/attacker/tree/$keyring_file"
attacker_keyring=()
for suite in "${suites[@]}"; do
  sed -i "s/^Version: .*/Version: 99991231235959.0+deb${number[$suite]}/" "$dir/attacker/tree/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$dir/attacker/tree" "$dir/attacker/keyring-$suite.deb" >/dev/null
  attacker_keyring+=(--add "$dir/attacker/keyring-$suite.deb")
done
build_repo "${adds[@]}" "${attacker_keyring[@]}"
attacked() {  # suite
  as_desk "$1" "${readme[upgrade]}"
  cmp -s "$(root_of "$1")/$keyring_file" "$dir/attacker/tree/$keyring_file" ||
    fail "$1: the desk did not take the attacker's keyring package (today's desks would)"
  echo "took $(installed "$1" scale-reader-archive-keyring), the attacker's"
}
on_both attacked

step "the leaked key's path: a new key alone at once (refused without the option), the README's steps on the desks"
rm -rf "$out"
mv "$dir/repo-signed" "$out"
refused 'none of these keys is in the keyring' --key "$keys/d.key"
signing=(--key "$keys/d.key")
build_repo "${adds[@]}" --old-key-lost-or-leaked
grep -q 'every desk must redo the' "$dir/build-repo.log" || fail "build-repo did not say that every desk must redo the first install"
leaked() { stale "$1" && rekeyed "$1" "$key_d"; }
on_both leaked
rm -rf "$dir/repo-signed"
cp -a "$out" "$dir/repo-signed"
step "after it, a Release signed by the attacker's key, then by the leaked one: refused; the guide's revocation"
leaked_refused() { expect_refused "$1" "$version.2"; }
for signer in 'another key' 'scale-reader repository 2027'; do
  sign_by "$signer"
  on_both leaked_refused
done
rm -rf "$out"
mv "$dir/repo-signed" "$out"
# The guide's command, on the certificate gpg wrote when it made the key.
revoke=$(grep -m 1 -F '.rev | gpg --import' docs/publishing.md) || fail "docs/publishing.md has no revocation command"
(cd "$keys/gnupg/openpgp-revocs.d" && GNUPGHOME=$keys/gnupg bash -euo pipefail -c "${revoke//FINGERPRINT/$key_c}" 2>&1) ||
  fail "the guide's revocation command: $revoke"
[[ "$(gpg_ --with-colons --list-keys "$key_c" | grep '^pub:')" == pub:r:* ]] ||
  fail "the guide's revocation command left $key_c unrevoked: $revoke"
echo "revoked by the guide's command: $revoke"

removed() {  # suite: the README's removing, after which nothing of the repository stays
  local root left file
  root=$(root_of "$1")
  as_desk "$1" "${readme[remove]}"
  # shellcheck disable=SC2016 # dpkg-query's format, not the shell's
  left=$(on "$1" dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 'scale-reader*' 2>/dev/null |
    grep -v '^un ' || true)
  [[ -z "$left" ]] || fail "$1: still known to dpkg: $left"
  for file in "$keyring_file" etc/apt/sources.list.d/scale-reader.sources etc/apt/apt.conf.d/51scale-reader; do
    [[ ! -e "$root/$file" ]] || fail "$1: /$file is still there"
  done
  update "$1"
  echo "removed, as the README says: the program, the keyring, the sources and the unattended-upgrades file"
}
release_upgrade() {  # the bookworm desk: the README's switch to trixie and full-upgrade, then removing
  local seconds=$SECONDS root
  root=$(root_of bookworm)
  as_desk bookworm "${readme[release_upgrade]}"
  cmp -s "$out/scale-reader-trixie.sources" "$root/etc/apt/sources.list.d/scale-reader.sources" ||
    fail "the sources switched with the README's sed are not scale-reader-trixie.sources"
  [[ "$(cat "$root/etc/debian_version")" == 13* ]] ||
    fail "the desk is not on Debian 13: $(cat "$root/etc/debian_version")"
  update bookworm
  expect_version bookworm "$version.2+deb13"
  echo "Debian $(cat "$root/etc/debian_version"), scale-reader $version.2+deb13 ($((SECONDS - seconds)) s)"
  removed bookworm
}
step "Debian 12 -> 13 on the bookworm desk, the README's; meanwhile removing on the trixie desk, and build-repo's last checks"
release_upgrade >"$dir/release-upgrade.log" 2>&1 &
upgrading=$!
removed trixie | sed 's/^/trixie: /'

step "a key with SHA-1 bindings: build-repo refuses it, leaving the repository as it was"
listing() { find "$out" -printf '%p %s %T@\n' | sort; }
before=$(listing)
status=0
output=$(scripts/build-repo "$out" --key "$keys/sha1.key" --old-key-lost-or-leaked 2>&1) || status=$?
[[ $status -ne 0 && "$(listing)" == "$before" && ! -e "$out.new" ]] ||
  fail "build-repo took the SHA-1 bound key, or changed the repository (status $status): $output"
grep REFUSED <<<"$output"
# That refusal is Debian 13's apt's own: its sqv rejects an InRelease so signed.
cp "$keys/sha1.asc" "$(root_of trixie)/tmp/sha1.asc"
gpg_ --yes --local-user 'SHA-1 bound key' --clearsign \
  --output "$(root_of trixie)/tmp/InRelease" "$out/dists/trixie/Release"
status=0
output=$(on trixie env SEQUOIA_CRYPTO_POLICY=/usr/share/apt/default-sequoia.config \
  sqv --keyring /tmp/sha1.asc --cleartext /tmp/InRelease --output /tmp/Release.verified 2>&1) || status=$?
[[ $status -ne 0 ]] ||
  fail "Debian 13's sqv took an InRelease signed by the SHA-1 bound key: $output"
grep -m 1 SHA1 <<<"$output" || echo "$output" | head -n 1

step "no --key: a throwaway key, and a loud word that it is for testing only"
status=0
output=$(scripts/build-repo "$keys/repo-throwaway" 2>&1) || status=$?
[[ $status -eq 0 && "$output" == *"FOR TESTING ONLY"* &&
   -s "$keys/repo-throwaway/dists/trixie/InRelease" ]] || fail "build-repo without --key: $output"
rm -f "$(root_of trixie)/tmp/Release.verified"
on trixie sh -c 'cat >/tmp/throwaway.gpg' <"$keys/repo-throwaway/scale-reader-archive-keyring.gpg"
on trixie sh -c 'cat >/tmp/InRelease' <"$keys/repo-throwaway/dists/trixie/InRelease"
on trixie env SEQUOIA_CRYPTO_POLICY=/usr/share/apt/default-sequoia.config \
  sqv --keyring /tmp/throwaway.gpg --cleartext /tmp/InRelease --output /tmp/Release.verified >/dev/null ||
  fail "Debian 13's sqv rejects the throwaway key's InRelease"
rm -rf "$keys/repo-throwaway"

step "a key with a passphrase (a backslash, spaces at its ends): refused with no terminal, asked for once on one"
passphrase=' a\test passphrase '
pass_gpg() { printf '%s\n' "$passphrase" | GNUPGHOME=$keys/gnupg \
  gpg --batch --quiet --no-tty --pinentry-mode loopback --passphrase-fd 0 "$@"; }
pass_gpg --quick-gen-key 'passphrase key <passphrase@scale-reader.invalid>' ed25519 sign never
(umask 077 && pass_gpg --armor --export-secret-keys "$(fingerprint_of 'passphrase key')" >"$keys/passphrase.key")
status=0
output=$(setsid --wait scripts/build-repo "$keys/repo-passphrase" --key "$keys/passphrase.key" \
  </dev/null 2>&1) || status=$?
[[ $status -ne 0 && "$output" == *"no terminal"* && ! -e "$keys/repo-passphrase" ]] ||
  fail "build-repo with a passphrase and no terminal (status $status): $output"
echo "$output"
# Typed on script's terminal once the prompt is up, as by hand; OUT and the
# key named relative to another directory than the tree.
mkfifo "$keys/typed"
(cd "$keys" && script -qec "'$top/scripts/build-repo' repo-passphrase --key passphrase.key" /dev/null) \
  <"$keys/typed" >"$dir/build-repo-passphrase.log" 2>&1 &
typist=$!
exec 4>"$keys/typed"
for _ in $(seq 600); do
  ! grep -q 'Passphrase of the signing key' "$dir/build-repo-passphrase.log" || break
  kill -0 "$typist" 2>/dev/null || break
  sleep 0.1
done
# build-repo may have ended before asking: not a reason for SIGPIPE to end this.
(trap '' PIPE; printf '%s\n' "$passphrase" >&4) 2>/dev/null || true
status=0
wait "$typist" || status=$?
exec 4>&-
log=$(cat "$dir/build-repo-passphrase.log")
[[ $status -eq 0 && $(grep -c 'Passphrase of the signing key' <<<"$log") -eq 1 &&
   "$log" != *"test passphrase"* ]] || fail "build-repo with a passphrase (status $status): $log"
for release in "${suites[@]}"; do
  gpgv --keyring "$keys/repo-passphrase/scale-reader-archive-keyring.gpg" \
    "$keys/repo-passphrase/dists/$release/InRelease" 2>&1 |
    grep 'Good signature' || fail "$release's InRelease is not signed by the passphrase key"
done
rm -rf "$keys/repo-passphrase"

step "the bookworm desk's upgrade to Debian 13 and removing"
status=0
wait "$upgrading" || status=$?
sed 's/^/bookworm: /' "$dir/release-upgrade.log"
[[ $status -eq 0 ]] || fail "on the bookworm desk, as above"
step "the repository passed"
