#!/usr/bin/env bash
# The helper against a real kernel's uinput and evdev: an arm64 virtual machine booting Debian's
# arm64 kernel with a BusyBox initramfs built here. The kernel and BusyBox packages are fetched
# once with apt into a cache folder (signature-checked by apt; the machine's own package state and
# architectures are left alone: a private list folder and status file are used).
set -euo pipefail
qemu=$1 helper=$(realpath "$2") cache=$(realpath -m "$3") run=$(realpath -m "$4")
here=$(cd "$(dirname "$0")" && pwd)

if [[ ! -x $qemu ]]; then echo "FAIL: qemu-system-aarch64 not found ($qemu)"; exit 1; fi
started=$(date +%s.%N)

apt_options=(
  -o APT::Architecture=arm64 -o APT::Architectures::=arm64
  -o Dir::State::Lists="$cache/apt/lists" -o Dir::State::status="$cache/apt/status"
  -o Dir::Cache::archives="$cache/apt/archives" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
  -o APT::Sandbox::User="$(id -un)"
)

fetch_packages() {
  mkdir -p "$cache/apt/lists/partial" "$cache/apt/archives/partial"
  : >"$cache/apt/status"
  # Sources other than the distribution's may not serve arm64; the look-ups below fail clearly
  # when the distribution's own lists are missing.
  apt-get "${apt_options[@]}" -qq update || true
  local kernel
  kernel=$(apt-cache "${apt_options[@]}" depends linux-image-arm64 |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
  if [[ -z $kernel ]]; then echo "FAIL: no arm64 kernel package found"; exit 1; fi
  (cd "$cache" && apt-get "${apt_options[@]}" -qq download "$kernel:arm64" busybox-static:arm64)
}

kernel_deb() { compgen -G "$cache/linux-image-*-arm64_*_arm64.deb" | head -n 1; }
busybox_deb() { compgen -G "$cache/busybox-static_*_arm64.deb" | head -n 1; }

mkdir -p "$cache"
if [[ -z $(kernel_deb) || -z $(busybox_deb) ]]; then fetch_packages; fi

# Only the kernel image and the two input modules are needed from the kernel package.
extracted=$cache/extracted-$(basename "$(kernel_deb)" .deb)
if [[ ! -f $extracted/done ]]; then
  rm -rf "$extracted" && mkdir -p "$extracted"
  dpkg-deb --fsys-tarfile "$(kernel_deb)" |
    tar -x -C "$extracted" --wildcards './boot/vmlinuz-*' '*/kernel/drivers/input/evdev.ko' \
      '*/kernel/drivers/input/misc/uinput.ko'
  touch "$extracted/done"
fi

rm -rf "$run" && mkdir -p "$run/root/bin" "$run/root/modules"
dpkg-deb --fsys-tarfile "$(busybox_deb)" | tar -x -O ./bin/busybox >"$run/root/bin/busybox"
chmod 755 "$run/root/bin/busybox"
find "$extracted" -name evdev.ko -exec cp {} "$run/root/modules/" \;
find "$extracted" -name uinput.ko -exec cp {} "$run/root/modules/" \;
install -m 755 "$helper" "$run/root/helper"
install -m 755 "$here/init" "$run/root/init"
(cd "$run/root" && find . | cpio -o -H newc --quiet | gzip -1 >"$run/initramfs.gz")

set +e
timeout 150 "$qemu" -machine virt -cpu cortex-a53 -smp 2 -m 256 -nic none \
  -display none -monitor none -serial "file:$run/console.log" -no-reboot \
  -kernel "$(compgen -G "$extracted/boot/vmlinuz-*")" -initrd "$run/initramfs.gz" \
  -append "console=ttyAMA0 panic=-1 quiet loglevel=1" </dev/null
code=$?
set -e
grep -a '^VDT ' "$run/console.log" | tr -d '\r' >"$run/actual.txt" || true
seconds=$(echo "$(date +%s.%N) - $started" | bc)
if [[ $code != 0 ]]; then echo "FAIL: the virtual machine ended with status $code"; fi
if diff -u "$here/expected.txt" "$run/actual.txt"; then
  printf 'arm64 machine saw the expected device, presses and markers (%.1f s)\n' "$seconds"
  exit "$code"
fi
echo "FAIL: console log in $run/console.log"
exit 1
