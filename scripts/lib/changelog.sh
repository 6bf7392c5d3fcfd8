# shellcheck shell=bash
# The version of a debian/changelog's top entry, which every other place
# follows (CMake reads it on its own).
# Sourced by bash drivers:  . "$top/scripts/lib/changelog.sh"

changelog_version() {  # changelog file
  sed -n '1s/^scale-reader (\([^)]*\)).*/\1/p' "$1"
}
