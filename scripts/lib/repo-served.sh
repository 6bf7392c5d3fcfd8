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
