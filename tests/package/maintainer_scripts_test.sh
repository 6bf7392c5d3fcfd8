#!/usr/bin/env bash
# The package's maintainer scripts give a scale already plugged in a change
# event when the rule comes, changes (an upgrade) and goes, and only where
# udev runs. Each runs in a mount namespace of its own whose /run has udev's
# control socket, only /run/udev (a container's, where udevd does not run),
# or neither, with a udevadm that records its arguments and, like udev's,
# fails to reach a udevd that is not there; or with no udevadm at all.
#   tests/package/maintainer_scripts_test.sh BUILD
set -euo pipefail
. "$(dirname "$0")/package.sh"
deb=$(package_under_test "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

dpkg-deb -e "$deb" "$scratch/control"
mkdir -p "$scratch/fake-bin" "$scratch/no-bin"
printf '#!/bin/sh\necho "$*" >>"$UDEVADM_LOG"\n[ "$1" != control ] || [ -e /run/udev/control ]\n' \
  >"$scratch/fake-bin/udevadm"
chmod +x "$scratch/fake-bin/udevadm"
namespace=(unshare --mount)
"${namespace[@]}" true 2>/dev/null || namespace=(unshare --mount --map-root-user)
change_event='control --reload
trigger --action=change --subsystem-match=usb --attr-match=idVendor=1446 --attr-match=idProduct=6a73'
if "${namespace[@]}" true 2>/dev/null; then
  while read -r udev script arguments calls; do
    IFS=, read -ra arguments <<<"$arguments"
    path=$scratch/fake-bin:$PATH
    [[ $udev != no-udevadm ]] || path=$scratch/no-bin
    : >"$scratch/udevadm.log"
    status=0
    "${namespace[@]}" env UDEVADM_LOG="$scratch/udevadm.log" sh -c '
        mount -t tmpfs tmpfs /run
        case $0 in
          running|no-udevadm) mkdir /run/udev && : >/run/udev/control ;;
          no-socket) mkdir /run/udev ;;
        esac
        PATH=$1
        shift
        exec "$@"' "$udev" "$path" "$scratch/control/$script" "${arguments[@]}" ||
      status=$?
    what="$script ${arguments[*]} (udev: $udev)"
    [[ $status -eq 0 ]] || fail "$what exited with $status"
    expected=""
    [[ $calls == event ]] && expected=$change_event
    [[ "$(cat "$scratch/udevadm.log")" == "$expected" ]] ||
      fail "$what ran udevadm with:"$'\n'"$(cat "$scratch/udevadm.log")"
  done <<'EOF'
running postinst configure event
running postinst configure,0.9.0+deb12 event
no-socket postinst configure none
stopped postinst configure none
no-udevadm postinst configure none
running postrm remove event
no-socket postrm remove none
stopped postrm remove none
no-udevadm postrm remove none
running postrm purge none
running postrm upgrade,1.0.1+deb12 none
EOF
  echo "maintainer scripts: a change event on install, upgrade and remove, where udev runs"
else
  echo "maintainer scripts left out: no mount namespace may be made here"
fi
