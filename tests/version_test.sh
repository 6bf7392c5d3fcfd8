#!/usr/bin/env bash
# The version is written once, in debian/changelog: the CMake project, the
# man page made from src/scale-reader.1 and the AppStream data's release
# follow it, and the documents name no version in a file name, which would go
# stale at the next release.
#   version_test.sh PROJECT_VERSION GENERATED_MAN_PAGE GENERATED_METAINFO
#   version_test.sh --documents
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
. "$source_dir/scripts/lib/changelog.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }

if [[ "$1" == --documents ]]; then
  cd "$source_dir"
  for document in README.md CONTRIBUTING.md docs/*.md; do
    ! grep -nE 'scale-reader(-dbgsym)?_[0-9]' "$document" ||
      fail "$document names a package file by its version: write * instead"
  done
  echo "the documents name no version in a file name"
  exit 0
fi
project_version=$1 man_page=$2 metainfo=$3
# A build for a Debian release carries +debNN in its copy's changelog.
version=$(changelog_version "$source_dir/debian/changelog")
upstream=$(sed -E 's/\+deb([0-9]+|testing)$//' <<<"$version")
[[ -n "$upstream" ]] || fail "debian/changelog's top line names no version"
[[ "$project_version" == "$upstream" ]] ||
  fail "CMake's project version is $project_version, debian/changelog's is $upstream"
# The man page is dated by the month of the top entry's signature.
signed=$(sed -n '/^ -- /{s/^ -- .*>  //p;q}' "$source_dir/debian/changelog")
month=$(LC_ALL=C date -u -d "$signed" '+%B %Y') ||
  fail "debian/changelog's top entry has no date: $signed"
header=$(head -n 1 "$man_page")
[[ "$header" == ".TH SCALE-READER 1 \"$month\" \"scale-reader $upstream\" \"User Commands\"" ]] ||
  fail "the man page's header is not version $upstream's of $month: $header"
# The release a software centre lists, of the entry's day.
day=$(date -u -d "$signed" +%F)
releases=$(grep '<release ' "$metainfo")
[[ "$releases" == "    <release version=\"$upstream\" date=\"$day\"/>" ]] ||
  fail "the AppStream data's release is not version $upstream of $day: $releases"
echo "version $upstream of $day: debian/changelog, CMake, the man page and the AppStream data agree"
