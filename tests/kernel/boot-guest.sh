#!/usr/bin/env bash
# Boots the kernel tier's guest under TCG and keeps what it says.
#   boot-guest.sh KERNEL_DIR IMAGE OUT_DIR tests[:NAME,...]
#     one result file per scenario in OUT_DIR/results/NAME: PASS or FAIL on
#     its first line, then what the scenario said.
#   boot-guest.sh KERNEL_DIR IMAGE OUT_DIR bench
#     prints the benchmark's figures.
# The whole serial console is kept in OUT_DIR/console.log.
set -euo pipefail
kernel_dir=$1 image=$2 out=$3 mode=$4
console=$out/console.log
mkdir -p "$out"
rm -rf "$out/results" "$console"

# The kernel directory's architecture (fetch-kernel.sh) picks the machine:
# for ARM, QEMU's virt board with the cores of the boards the package is for.
arch=$(cat "$kernel_dir/arch" 2>/dev/null || dpkg --print-architecture)
case $arch in
  amd64) machine=(qemu-system-x86_64) tty=ttyS0 ;;
  arm64) machine=(qemu-system-aarch64 -M virt -cpu cortex-a72) tty=ttyAMA0 ;;
  armhf) machine=(qemu-system-arm -M virt -cpu cortex-a15) tty=ttyAMA0 ;;
  *) echo "no guest machine for $arch" >&2; exit 1 ;;
esac

started=$(date +%s)
# No KVM: a guest hung at boot with it. Bounded, to catch a hung guest.
# The Debian guest asks for more memory and its own kernel arguments.
timeout 600 "${machine[@]}" -accel tcg -smp 2 -m "${GUEST_MEMORY:-1024}" \
  -kernel "$(echo "$kernel_dir"/boot/vmlinuz-*)" -initrd "$image" \
  -append "console=$tty quiet loglevel=3 panic=-1 ktier=$mode ${GUEST_APPEND:-}" \
  -display none -monitor none -nic none -no-reboot \
  -serial "file:$console" || {
  echo "qemu failed or timed out; the console said:"
  tail -n 40 "$console"
  exit 1
}
tr -d '\r' <"$console" >"$console.tmp" && mv "$console.tmp" "$console"
echo "$arch guest ran for $(($(date +%s) - started)) s (TCG, 2 vCPUs)"

if grep -q '^@@ error' "$console"; then
  grep '^@@ error' "$console"
  exit 1
fi
if [[ "$mode" == bench ]]; then
  sed -n 's/^@@ bench //p' "$console"
else
  mkdir -p "$out/results"
  awk -v dir="$out/results" '
    $1 == "@@" && $2 == "detail" { text[$3] = text[$3] substr($0, length("@@ detail " $3 " ") + 1) "\n" }
    $1 == "@@" && $2 == "result" {
      file = dir "/" $3
      printf "%s\n%s", $4, text[$3] > file
      close(file)
      print $3 ": " $4
    }' "$console"
fi
grep -q '^@@ end$' "$console" || {
  echo "the guest did not finish; the console ends with:"
  tail -n 40 "$console"
  exit 1
}
