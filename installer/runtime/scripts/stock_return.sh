#!/bin/sh
# Returns a tablet running Android to its untouched stock slot: checks the stock root (mounted
# read-only), switches the boot selection to it through the release's slot tool and queues a
# reboot. The installer fills in the values below; every one is assigned here once.
set -eu

device=__VD_DEVICE__
root_state=__VD_ROOT_STATE__
android_slot=__VD_ANDROID_SLOT__
stock_slot=__VD_STOCK_SLOT__
stock_partition=__VD_STOCK_PARTITION__
base_os=__VD_BASE_OS__
quill_sha256=__VD_QUILL_SHA256__
error_path=__VD_ERROR_PATH__
boot_flow_path=__VD_BOOT_FLOW_PATH__
stock_fit_name=__VD_STOCK_FIT_NAME__
restore_confirm=__VD_RESTORE_CONFIRM__
select_confirm=__VD_SELECT_CONFIRM__
watchdog_delay=__VD_WATCHDOG_DELAY__

mountpoint="/tmp/vd-installer-stock-return.$$"
slotctl=/usr/sbin/vd-slotctl
stage=initial
armed=0
mounted=0
android_runtime_stopped=0
watchdog_pid=

restore_running_selection() {
  "$slotctl" restore-running --device "$device" --root-state "$root_state" \
    --expected-selected "$stock_slot" --execute --confirm "$restore_confirm"
}

cleanup_stock_return() {
  status=$?
  trap - EXIT HUP INT TERM
  if [ "$mounted" = 1 ]; then
    umount "$mountpoint" 2>/dev/null || true
  fi
  rmdir "$mountpoint" 2>/dev/null || true
  if [ -n "$watchdog_pid" ]; then
    kill "$watchdog_pid" 2>/dev/null || true
    wait "$watchdog_pid" 2>/dev/null || true
  fi
  if [ "$armed" = 1 ]; then
    restore_running_selection || true
  fi
  if [ "$android_runtime_stopped" = 1 ]; then
    systemctl start verdane-container.service || true
  fi
  if [ "$status" -ne 0 ]; then
    printf 'VDINSTALLER_STOCK_REBOOT_FAILED stage=%s status=%s\n' "$stage" "$status" >&2
  fi
  exit "$status"
}
trap cleanup_stock_return EXIT HUP INT TERM

# The last value of a shell assignment in a file: quotes of `quote` removed, empty when absent.
last_value() {
  sed -n "s/^$2=//p" "$1" | tail -n 1 | tr -d "$3"
}

stage=prerequisites
for tool in cut grep mkdir mount readlink rm rmdir sed sha256sum sleep sync systemctl tail tr umount; do
  command -v "$tool" >/dev/null 2>&1 || exit 80
done

stage=running-slot
[ "$(tr -d '\n' < "$root_state")" = "$android_slot" ]

stage=slot-tool
[ -x "$slotctl" ]
tool_digest=$(sha256sum "$slotctl" | cut -d ' ' -f 1)
expected_digest=$(cut -d ' ' -f 1 "$slotctl.sha256")
[ -n "$tool_digest" ]
[ "$tool_digest" = "$expected_digest" ]

stage=installed-metadata
env_file=/etc/verdane/device.env
[ -f "$env_file" ]
installed_slot=$(last_value "$env_file" VERDANE_SLOT "'")
installed_stock_slot=$(last_value "$env_file" VD_STOCK_SLOT "'")
case "$installed_slot" in a | b) ;; *) exit 1 ;; esac
case "$installed_stock_slot" in a | b) ;; *) exit 1 ;; esac
[ "$installed_slot" = "$android_slot" ]
[ "$installed_stock_slot" = "$stock_slot" ]
declared_kernel=
if grep -q '^VD_STOCK_KERNEL_RELEASE=' "$env_file"; then
  declared_kernel=$(sed -n "s/^VD_STOCK_KERNEL_RELEASE='\{0,1\}\([^']*\)'\{0,1\}$/\1/p" "$env_file" | tail -n 1)
fi

stage=mount-stock
mkdir "$mountpoint"
mount -o ro,noload "$stock_partition" "$mountpoint"
mounted=1

stage=stock-identity
{ [ ! -e "$mountpoint/usr/lib/verdane" ] && [ ! -L "$mountpoint/usr/lib/verdane" ]; } || exit 1
stock_version=$(last_value "$mountpoint/etc/os-release" IMG_VERSION '"')
[ "$stock_version" = "$base_os" ]

stage=stock-kernel
fit="$mountpoint/boot/$stock_fit_name"
[ -f "$fit" ] && [ -s "$fit" ] || exit 81
if [ -L "$fit" ]; then
  fit_target=$(readlink "$fit") || exit 81
  case "$fit_target" in
    */* | "$stock_fit_name"-) exit 81 ;;
    "$stock_fit_name"-*) ;;
    *) exit 81 ;;
  esac
  [ -f "$mountpoint/boot/$fit_target" ] && [ ! -L "$mountpoint/boot/$fit_target" ] || exit 81
fi
module_count=0
stock_kernel=
for entry in "$mountpoint"/usr/lib/modules/*; do
  [ -d "$entry" ] || continue
  [ ! -L "$entry" ] || exit 81
  module_count=$((module_count + 1))
  stock_kernel=${entry##*/}
done
[ "$module_count" -eq 1 ] || exit 81
case "$stock_kernel" in *[!A-Za-z0-9._+-]*) exit 81 ;; esac
if [ -n "$declared_kernel" ] && [ "$declared_kernel" != "$stock_kernel" ]; then
  exit 81
fi

stage=stock-display-library
library="$mountpoint/usr/lib/plugins/scenegraph/libqsgepaper.so"
[ -f "$library" ]
[ "$(sha256sum "$library" | cut -d ' ' -f 1)" = "$quill_sha256" ]
umount "$mountpoint"
mounted=0
rmdir "$mountpoint"

stage=stop-android-runtime
if systemctl -q is-active verdane-container.service; then
  android_runtime_stopped=1
  systemctl stop verdane-container.service || true
fi
sync

stage=selector-preparation
printf 'regular\n' > "$boot_flow_path"
printf '0\n' > "$error_path"
[ "$(tr -d '\n' < "$error_path")" = 0 ]

stage=select-stock
"$slotctl" select --device "$device" --root-state "$root_state" \
  --expected-current "$android_slot" --target "$stock_slot" --execute --confirm "$select_confirm"
armed=1

stage=queue-reboot
vd_selector_revert_is_safe() {
  case "$(systemctl is-system-running 2>/dev/null || true)" in
    running | degraded | maintenance | initializing | starting) ;;
    *) return 1 ;;
  esac
  if systemctl list-jobs 2>/dev/null |
    grep -Eq '(^|[[:space:]])(reboot|shutdown|halt|poweroff|final)\.target([[:space:]]|$)'; then
    return 1
  fi
  return 0
}
(
  sleep "$watchdog_delay"
  vd_selector_revert_is_safe || exit 0
  if [ "$(tr -d '\n' < "$root_state")" = "$android_slot" ]; then
    restore_running_selection
  fi
) </dev/null >/tmp/vd-installer-stock-return-watchdog.log 2>&1 &
watchdog_pid=$!
sync

stage=request-reboot
systemctl --no-block reboot || exit 82
armed=0
trap - EXIT HUP INT TERM
echo VDINSTALLER_STOCK_REBOOT_QUEUED
