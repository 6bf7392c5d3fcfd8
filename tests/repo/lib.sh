# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # shared with tests/repo/repo-test.sh and the files it sources
# What the repository's steps share: this test's keys, the server, build-repo
# as the test runs it, later releases, the README's code blocks. Sourced by
# tests/repo/repo-test.sh, which sets top, dir (the caches and logs, in the
# tree) and merged (the steps' state, out of it).
keys=$merged/keys out=$merged/out work=$merged/work
suites=(bookworm trixie)
declare -A number=([bookworm]=12 [trixie]=13)
id=example.c_seed_cf6b07de.scale_reader  # the program's in the AppStream catalogue
fail() { echo "FAIL: $*" >&2; exit 1; }

gpg_() { GNUPGHOME=$keys/gnupg gpg --batch --quiet --no-tty --passphrase '' "$@"; }
fingerprint_of() {  # name
  gpg_ --with-colons --list-keys "$1" | awk -F: '$1 == "fpr" { print $10; exit }'
}
# The agent forgets what was preset when a step ends; each step tells it
# again, so that this test's gpg signs unasked.
preset_passphrases() {
  local line grip
  [[ -s "$keys/passphrases" ]] || return 0
  while IFS= read -r line; do  # the passphrase is the rest of the line, spaces too
    grip=$(gpg_ --with-colons --with-keygrip --list-secret-keys "${line%% *}" | awk -F: '$1 == "grp" { print $10; exit }')
    printf '%s\n' "${line#* }" | GNUPGHOME=$keys/gnupg /usr/lib/gnupg/gpg-preset-passphrase --preset "$grip"
  done <"$keys/passphrases"
}

# The server: a free port the kernel picks the first time, the same one
# afterwards, since the desks' sources name it. It runs as a user of its
# own, nobody, as a web server does: OUT must be readable by all.
server=
start_server() {  # port, 0 for any
  mkdir -p "$out"
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    /usr/bin/python3 -u -m http.server "$1" --bind 127.0.0.1 --directory "$out" >"$dir/server.log" 2>&1 &
  server=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\).*/\1/p' "$dir/server.log")
    [[ -z "$port" ]] || break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n "$port" ]] || fail "the web server did not start on port $1 (the desks' sources name it;" \
    "if another program holds it, run all the steps): $(cat "$dir/server.log")"
  url=http://127.0.0.1:$port
}
stop_server() { [[ -z "$server" ]] || kill "$server" 2>/dev/null || true; server=; }

# build-repo's temporary directory, the test's own: empty after every run.
temporary=$merged/tmp
nothing_left() {
  local left
  left=$(find "$temporary" -mindepth 1 -maxdepth 1 -printf '%f ' 2>/dev/null)
  [[ -z "$left" ]] || fail "build-repo left ${left% } in its temporary directory ($temporary)"
}
keyring_package() {  # the version of the keyring package in OUT, and its keys
  local deb
  for deb in "$out"/pool/main/s/scale-reader-archive-keyring/*.deb; do
    [[ ! -e "$deb" ]] || dpkg-deb -f "$deb" Version
  done | sort -V | tail -n 1
  [[ ! -s "$out/scale-reader-archive-keyring.gpg" ]] ||
    gpg --show-keys --with-colons "$out/scale-reader-archive-keyring.gpg" | awk -F: '$1 == "fpr"' | sort
}
build_repo() {  # build-repo's options besides the keys...: under a careful maintainer's umask
  local before after
  before=$(keyring_package)
  mkdir -p "$temporary"
  (umask 077 && TMPDIR=$temporary tests/repo/type-passphrases.py "$keys/passphrases" scripts/build-repo "$out" \
    "${signing[@]}" --url "$url" "$@" >"$dir/build-repo.log" 2>&1 </dev/null) ||
    fail "scripts/build-repo: $(cat "$dir/build-repo.log")"
  nothing_left
  after=$(keyring_package)
  # Other keys reach desks only in a higher keyring package.
  [[ "$(tail -n +2 <<<"$before")" == "$(tail -n +2 <<<"$after")" ]] ||
    dpkg --compare-versions "$(head -n 1 <<<"$after")" gt "$(head -n 1 <<<"$before")" ||
    fail "build-repo published other keys in the keyring package $(head -n 1 <<<"$after"), not above $(head -n 1 <<<"$before")"
  grep -E '^(building|the repository is|scale-reader-archive-keyring|  )' "$dir/build-repo.log"
}

# A later release: the same package numbered higher, repacked (apt looks at
# the version, the files stay), the Debian 13 build above the Debian 12 one.
later() {  # suite, version: its amd64 package, so numbered
  local deb=$work/later/scale-reader_$2+deb${number[$1]}_amd64.deb
  if [[ ! -e "$deb" ]]; then
    rm -rf "$work/later/tree"
    dpkg-deb -R "$work/later/scale-reader_${version}+deb${number[$1]}_amd64.deb" "$work/later/tree"
    sed -i "s/^Version: .*/Version: $2+deb${number[$1]}/" "$work/later/tree/DEBIAN/control"
    # Its AppStream release too, which the catalogue then names, and its
    # checksum, which dpkg --verify reads.
    sed -i "s/<release version=\"[^\"]*\"/<release version=\"$2\"/" "$work/later/tree/usr/share/metainfo/"*.metainfo.xml
    (cd "$work/later/tree" && find usr -type f -exec md5sum {} + | sort -k 2 >DEBIAN/md5sums)
    dpkg-deb --root-owner-group -b "$work/later/tree" "$deb" >/dev/null
  fi
  echo "$deb"
}
later_releases() {  # versions...: --add for each, on both releases
  local suite
  for version_; do for suite in "${suites[@]}"; do echo --add; later "$suite" "$version_"; done; done
}

# One byte in the middle changed, to another value whatever it was, the size
# kept: only a hash can tell.
alter_a_byte() {  # file
  local offset byte
  offset=$(( $(stat -c %s "$1") / 2 ))
  byte=$(od -An -tu1 -j "$offset" -N 1 "$1")
  # shellcheck disable=SC2059 # the format is the byte's octal escape
  printf "\\$(printf '%03o' $(( 255 - byte )))" | dd of="$1" bs=1 seek="$offset" conv=notrunc status=none
}

# The README's commands, as a desk runs them: its code blocks, with only the
# address and the fingerprint replaced. Read again by every run, so that a
# changed block is what the steps run.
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
declare -A readme warning=([bookworm]='NO_PUBKEY' [trixie]='Missing key')
read_readme() {  # the blocks, into readme[NAME], for the server at $url
  local block name n holds text suite
  readme_blocks "From the project's apt repository"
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
  for suite in "${suites[@]}"; do
    awk '/^### / { inside = $0 == "### When the repository'"'"'s key changed" } inside' README.md |
      grep -qF "${warning[$suite]}" || fail "README.md's section for a changed key does not quote ${warning[$suite]}"
  done
  for name in fetch install before_install; do
    [[ "${readme[$name]}" == *https://scale-reader.example/apt* ]] ||
      fail "the README's $name block no longer has the placeholder address https://scale-reader.example/apt"
    readme[$name]=${readme[$name]//https:\/\/scale-reader.example\/apt/$url}
  done
}

sign_by() {  # key name: sign both releases' Release by that key alone
  local release
  for release in "${suites[@]}"; do
    release=$out/dists/$release
    gpg_ --yes --local-user "$1" --clearsign --output "$release/InRelease" "$release/Release"
    gpg_ --yes --local-user "$1" --armor --detach-sign --output "$release/Release.gpg" "$release/Release"
  done
}
# build-repo's refusals of what desks cannot follow: OUT byte for byte as it
# was, and the reason said.
published() { { find "$out" "$out.new" -printf '%p %s %m %T@\n'; find "$out" -type f -exec sha256sum {} +; } 2>&1 | sort; }
refused() {  # what the refusal says, build-repo's options...: run with the passphrases in $typed, into ${into:-$out}
  local says=$1 before output status=0
  shift
  before=$(published)
  mkdir -p "$temporary"
  output=$(TMPDIR=$temporary tests/repo/type-passphrases.py "${typed:-$keys/passphrases}" scripts/build-repo \
    "${into:-$out}" --url "$url" "$@" 2>&1 </dev/null) || status=$?
  [[ $status -ne 0 && "$output" == *"$says"* && "$(published)" == "$before" && ( -z "${into:-}" || ! -e "$into" ) ]] ||
    fail "build-repo ${*//$keys\//}: not refused, or $out changed (status $status): $output"
  nothing_left
  grep -m 1 -E 'NOT PUBLISHED|passphrase|REFUSED' <<<"$output"
}
