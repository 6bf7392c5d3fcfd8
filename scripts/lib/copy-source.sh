#!/usr/bin/env bash
# Copies the source tree as it is, uncommitted changes too, into DIRECTORY
# (made if missing; what is there already stays). The one list of what is no
# source: .git, the build trees (build*), and what an in-place
# dpkg-buildpackage leaves (obj-*, debian's generated files).
#   scripts/lib/copy-source.sh DIRECTORY
set -euo pipefail
destination=$(realpath -m "${1:?usage: scripts/lib/copy-source.sh DIRECTORY}")
cd "$(dirname "$0")/../.."
mkdir -p "$destination"
# The top directory's entries, not the directory itself, which changes while
# builds beside this one make their build* directories.
shopt -s dotglob
entries=()
for entry in *; do
  [[ "$entry" =~ ^(build.*|\.git|obj-.*)$ ]] || entries+=("$entry")
done
tar -c --exclude=debian/.debhelper --exclude=debian/scale-reader \
  --exclude=debian/files --exclude='debian/*.substvars' \
  --exclude=debian/debhelper-build-stamp --exclude='debian/*.debhelper.log' \
  "${entries[@]}" | tar -x -C "$destination"
