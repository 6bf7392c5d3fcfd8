# shellcheck shell=bash
# What desks fetch from where OUT is served (http(s):// or file://).
fetch_served() {  # url, path under it, file to write: fails when it is not served
  curl --fail --silent --show-error --location --max-time 60 -o "$3" -- "${1%/}/$2"
}

# The releases OUT publishes, the same for build-repo and what reads OUT back.
# shellcheck disable=SC2034 # read by those that source this
served_releases=(bookworm trixie)

# A Release's fields as desks read them: its Date and Valid-Until in seconds
# since the epoch, empty where the field is missing.
release_field() {  # Release file, field
  sed -n "s/^$2: //p" "$1" | head -n 1
}
release_time() {  # Release file, Date or Valid-Until
  local value
  value=$(release_field "$1" "$2")
  [[ -n "$value" ]] || return 0
  date -u -d "$value" +%s
}
# The files a Release lists, with their SHA256 and size: "path size hash".
release_sha256() {  # Release file
  awk '/^[^ ]/ { inside = $0 == "SHA256:" } inside && /^ / { print $3, $2, $1 }' "$1"
}

# The address desks fetch from: the one given, else the one OUT's sources
# files name, else none (OUT alone, served nowhere yet).
served_address() {  # url given or '', OUT
  local named
  if [[ -n "$1" ]]; then echo "$1"; return; fi
  named=$(sed -n 's/^URIs: //p' "$2"/scale-reader-*.sources 2>/dev/null | head -n 1)
  [[ -z "$named" || "$named" == "file://$2" ]] || echo "$named"
}

# What desks follow there: the keyring of a first install, and the keyring
# package's highest version in the releases' indexes. Nothing is written
# where nothing is served yet (curl's 22 for HTTP, 37 for a file); any other
# failure stops, as what desks follow cannot then be known.
fetch_published() {  # url, directory to write keyring.gpg and version into, release...
  local url=$1 into=$2 release status=0 version=
  shift 2
  fetch_served "$url" scale-reader-archive-keyring.gpg "$into/keyring.gpg" 2>"$into/curl.log" || status=$?
  if [[ $status -eq 22 || $status -eq 37 ]]; then rm -f "$into/keyring.gpg"; return 0; fi
  [[ $status -eq 0 ]] || {
    cat "$into/curl.log" >&2
    echo "cannot read what is served at $url (above: why), so not what desks follow: nothing was changed." \
      "Check the address (--url), or the server" >&2
    exit 1
  }
  for release; do
    fetch_served "$url" "dists/$release/main/binary-amd64/Packages.gz" "$into/Packages.gz" 2>/dev/null || continue
    zcat "$into/Packages.gz" | awk -v RS= '/(^|\n)Package: scale-reader-archive-keyring\n/' |
      sed -n 's/^Version: //p' >>"$into/versions"
  done
  [[ ! -s "$into/versions" ]] || version=$(sort -V "$into/versions" | tail -n 1)
  printf '%s\n' "$version" >"$into/version"
}
