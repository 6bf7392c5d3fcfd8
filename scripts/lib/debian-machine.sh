# shellcheck shell=bash
# The one place that makes Debian machines, the publisher's Debian 13 chroot
# and the tests' (chroots, guests' roots, desks): the mirror, the sources
# lines, the base tarballs and when they are made again, mounts and their
# undoing, becoming root, desk users, and whether a built package is still
# newer than the sources.
# Sourced by bash drivers:  . "$top/scripts/lib/debian-machine.sh"

machine_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)

# These machines' own settings survive sudo; nothing else from the caller's
# environment does.
machine_env=SCALE_READER_DEBIAN_MIRROR,SCALE_READER_DEBIAN_SECURITY_MIRROR,SCALE_READER_JOBS,CI
machine_as_root() {  # the caller's "$0" "$@": runs it again as root when it is not
  [[ $(id -u) -ne 0 ]] || return 0
  command -v sudo >/dev/null || { echo "$(basename "$1"): needs root for its chroots" >&2; exit 1; }
  exec sudo --preserve-env="$machine_env" "$@"
}

machine_mirror() {  # [security]
  "$machine_top/scripts/lib/debian-mirror.sh" "$@"
}

# Debian testing is served as a snapshot past its Release files' Valid-Until,
# and has no -updates suite; stable releases stay checked.
machine_is_testing() { [[ "$1" =~ ^(forky|testing|sid|unstable)$ ]]; }
machine_sources() {  # suite: its sources.list lines, one a line
  local main security
  main=$(machine_mirror) security=$(machine_mirror security)
  echo "deb $main $1 main"
  machine_is_testing "$1" || echo "deb $main $1-updates main"
  echo "deb $security $1-security main"
}

# Descriptors a caller leaves open (ctest leaves its log's) shift those that
# mmdebstrap hands apt by number, whose scripts then fail with "Bad fd
# number": what makes or enters a machine gets the standard three alone.
machine_alone() {  # command...
  (
    for fd in /proc/"$BASHPID"/fd/*; do
      fd=${fd##*/}
      [[ $fd -le 2 ]] || eval "exec $fd>&-"
    done
    exec "$@"
  )
}

# A base tarball is reused exactly while what went into it is the same (the
# release, the architecture, the sources lines, mmdebstrap's options with the
# package set and hooks) and it is less than a week old, so that it follows
# the point releases.
machine_base() {  # tarball (.tar or .tar.gz), suite, mmdebstrap options...
  local tarball=$1 suite=$2 key
  shift 2
  local lines=()
  mapfile -t lines < <(machine_sources "$suite")
  machine_is_testing "$suite" && set -- --aptopt='Acquire::Check-Valid-Until "false"' "$@"
  key=$(printf '%s\n' "$suite" "$(dpkg --print-architecture)" "${lines[@]}" "$@" | sha256sum | cut -c1-16)
  if [[ -s "$tarball" && -z "$(find "$tarball" -mtime +7)" &&
        "$(cat "$tarball.key" 2>/dev/null)" == "$key" ]]; then
    return 0
  fi
  echo "making the $suite base $(basename "$tarball") from ${lines[0]#deb }"
  mkdir -p "$(dirname "$tarball")"
  rm -f "$tarball.key"
  local partial  # named so that mmdebstrap still sees the format
  partial=$(dirname "$tarball")/partial-$(basename "$tarball")
  # The machine is made on the disk beside the tarball, not in a /tmp that
  # may be a tmpfs. A mirror's passing fault fails a whole download: apt
  # retries, then the whole once more, saying why.
  local options=(--aptopt='Acquire::Retries "5"' "$@" "$suite" "$partial" "${lines[@]}")
  TMPDIR=$(dirname "$tarball") machine_alone mmdebstrap --quiet "${options[@]}" </dev/null || {
    echo "mmdebstrap failed; once more in 30 s, with its whole output"
    sleep 30
    TMPDIR=$(dirname "$tarball") machine_alone mmdebstrap "${options[@]}" </dev/null
  }
  mv "$partial" "$tarball"
  echo "$key" >"$tarball.key"
}

machine_unpack() {  # tarball, root: a fresh machine there
  machine_unmount "$2"
  rm -rf --one-file-system "$2"
  mkdir -p "$2"
  tar -x -C "$2" -f "$1"
}

# Downloaded packages outlive the machine in APT_ARCHIVES. "full" adds what
# builds and the tests' own terminals need: /sys, a pty of its own, tmpfs.
machine_mount() {  # root, apt archives directory, [full]
  local root=$1
  mkdir -p "$2/partial"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  mount --bind "$2" "$root/var/cache/apt/archives"
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
  [[ "${3:-}" == full ]] || return 0
  mount --bind /sys "$root/sys"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  mount -t tmpfs tmpfs "$root/dev/shm"
  mount -t tmpfs tmpfs "$root/tmp"
}
machine_mounted() {  # root: what is mounted under it
  findmnt -rn -o TARGET | awk -v r="$1/" 'index($0, r) == 1'
}
machine_unmount() {  # root...: deepest first; lazily if something still holds one
  local root target
  for root; do
    machine_mounted "$root" | sort -r | while read -r target; do
      umount "$target" 2>/dev/null || umount -l "$target"
    done
  done
}

machine_run() {  # root, command...: with a plain Debian environment
  local root=$1
  shift
  machine_alone chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive "$@"
}

machine_desk_user() {  # root, name: a login with sudo that asks nothing
  machine_run "$1" useradd --create-home --shell /bin/bash "$2"
  printf '%s\n' "$2 ALL=(ALL) NOPASSWD: ALL" 'Defaults env_keep += "DEBIAN_FRONTEND"' \
    >"$1/etc/sudoers.d/$2"
  chmod 440 "$1/etc/sudoers.d/$2"
  # sudo looks the host's name up.
  printf '127.0.1.1 %s\n' "$(hostname)" >>"$1/etc/hosts"
}

machine_copy_source() {  # directory
  "$machine_top/scripts/lib/copy-source.sh" "$1"
}

# What a package is built from: one built later than all of it is current.
machine_sources_of_a_package=(src debian packaging CMakeLists.txt README.md)
machine_newer_than_sources() {  # file, [source tree, default the checkout]
  local tree=${2:-$machine_top}
  [[ -e "$1" ]] && (cd "$tree" &&
    [[ -z "$(find "${machine_sources_of_a_package[@]}" -newer "$1" -print -quit)" ]])
}
