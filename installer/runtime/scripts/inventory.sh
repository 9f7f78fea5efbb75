# Reads the tablet's state and prints it as key=value lines. Changes nothing on the tablet: the
# inactive root is only mounted read-only on a private folder, and always taken down again.
set -eu

emit() {
  printf '%s=%s\n' "$1" "$2"
}

# A file's content without its trailing line feeds; empty when it cannot be read.
read_file() {
  cat "$1" 2>/dev/null || true
}

read_nul_free() {
  tr -d '\000' 2>/dev/null <"$1" || true
}

sha256_of() {
  sha256sum "$1" 2>/dev/null | awk '{ print $1 }' || true
}

# "yes" when the partition's device numbers appear as a mount's source in the mount table.
mounted_state() {
  numbers=$(read_file "/sys/class/block/$1/dev")
  if [ -n "$numbers" ] && awk -v d="$numbers" '$3 == d { found = 1 } END { exit found ? 0 : 1 }' \
    /proc/self/mountinfo 2>/dev/null; then
    echo yes
  else
    echo no
  fi
}

# The last line NAME=VALUE or NAME='VALUE' whose value matches the pattern; the file is never run.
env_value() {
  awk -v name="$2" -v pattern="^$3\$" -v q="'" '
    index($0, name "=") == 1 {
      v = substr($0, length(name) + 2)
      if (v ~ pattern) {
        found = v
      } else if (length(v) >= 2 && substr(v, 1, 1) == q && substr(v, length(v), 1) == q) {
        inner = substr(v, 2, length(v) - 2)
        if (inner ~ pattern) found = inner
      }
    }
    END { print found }
  ' "$1" 2>/dev/null || true
}

root_part_file=$(find /sys/devices/platform -type f -name root_part -print -quit 2>/dev/null || true)
[ -n "$root_part_file" ] || exit 1
lpgpr_dir=${root_part_file%/*}

# The mount of "/": its device numbers, its own options and its source.
set -f
root_numbers=""
root_options=""
mount_source=""
root_found=no
while IFS= read -r line || [ -n "$line" ]; do
  # shellcheck disable=SC2086
  set -- $line
  [ "$#" -ge 10 ] || continue
  [ "$5" = "/" ] || continue
  root_numbers=$3
  root_options=$6
  case $line in
    *" - "*) ;;
    *) exit 1 ;;
  esac
  # shellcheck disable=SC2086
  set -- ${line#* - }
  [ "$#" -ge 3 ] || exit 1
  mount_source=$2
  root_found=yes
  break
done </proc/self/mountinfo
set +f
[ "$root_found" = yes ] || exit 1

root_source=$(readlink -f "$mount_source" 2>/dev/null || true)
case $root_source in
  /dev/mmcblk*p2 | /dev/mmcblk*p3) ;;
  *)
    root_source=""
    rest=$(read_file /proc/cmdline)
    while :; do
      case $rest in
        *" root="*)
          rest=${rest#* root=}
          root_source=${rest%% *}
          ;;
        *) break ;;
      esac
    done
    case $root_source in
      /dev/mmcblk*p2 | /dev/mmcblk*p3) ;;
      *) exit 31 ;;
    esac
    ;;
esac
[ -b "$root_source" ] || exit 1
root_name=${root_source#/dev/}
[ "$(read_file "/sys/class/block/$root_name/dev")" = "$root_numbers" ] || exit 1
mmc_device=${root_source%p?}
mmc_name=${mmc_device#/dev/}

emit model "$(read_nul_free /sys/firmware/devicetree/base/model)"
emit compatible "$(read_nul_free /sys/firmware/devicetree/base/compatible)"
# shellcheck disable=SC1003 # the tr set is a double quote and a backslash
emit os_version "$(awk 'index($0, "IMG_VERSION=") == 1 { print substr($0, 13); exit }' \
  /etc/os-release 2>/dev/null | tr -d '"\\' || true)"
emit kernel_release "$(uname -r 2>/dev/null || true)"
emit quill_library_sha256 "$(sha256_of /usr/lib/plugins/scenegraph/libqsgepaper.so)"
emit root_source "$root_source"
case ",$root_options," in
  *,ro,*) emit root_read_only yes ;;
  *) emit root_read_only no ;;
esac
emit mmc_device "$mmc_device"

# The digest of the card identification register is the tablet's identity. A register that cannot
# be read gives no digest at all: the digest of nothing would be the same on every tablet.
cid_file=/sys/class/block/$mmc_name/device/cid
serial_hash=""
if cid=$(cat "$cid_file" 2>/dev/null) && [ -n "$cid" ]; then
  serial_hash=$(sha256_of "$cid_file")
fi
emit serial_hash "$serial_hash"

emit running_slot "$(read_file "$root_part_file")"
boot_part=$(tr -d '\n' <"/sys/class/block/$mmc_name/device/boot_part")
case $boot_part in
  1) emit selected_slot a ;;
  2) emit selected_slot b ;;
  *) emit selected_slot unknown ;;
esac
emit root_a_errors "$(read_file "$lpgpr_dir/roota_errcnt")"
emit root_b_errors "$(read_file "$lpgpr_dir/rootb_errcnt")"
emit swu_status "$(read_file "$lpgpr_dir/swu_status")"
emit swu_applied "$(read_file "$lpgpr_dir/swu_applied")"
emit boot_flow "$(read_file "$lpgpr_dir/boot_flow")"
emit secure_boot "$(read_file "$lpgpr_dir/secboot")"

battery_percent=0
battery_status=Unknown
for supply in /sys/class/power_supply/*; do
  [ -r "$supply/type" ] || continue
  [ "$(read_file "$supply/type")" = Battery ] || continue
  battery_percent=$(cat "$supply/capacity" 2>/dev/null) || battery_percent=0
  battery_status=$(cat "$supply/status" 2>/dev/null) || battery_status=Unknown
  break
done
emit battery_percent "$battery_percent"
emit battery_status "$battery_status"
emit home_free_bytes "$(df -kP /home 2>/dev/null | awk 'NR == 2 { printf "%.0f", $4 * 1024 }' || true)"

data_channel=""
data_bytes=0
for image in /home/root/.local/share/verdane/*/android-data.ext4; do
  [ -f "$image" ] || continue
  meta=$(stat -c '%s:%u:%g:%a' "$image" 2>/dev/null) || continue
  case $meta in
    *:0:0:600) ;;
    *) continue ;;
  esac
  size=${meta%%:*}
  case $size in
    '' | *[!0-9]*)
      data_bytes=0
      continue
      ;;
  esac
  data_bytes=$size
  folder=${image%/*}
  data_channel=${folder##*/}
  break
done
emit reusable_android_data_channel "$data_channel"
emit reusable_android_data_bytes "$data_bytes"

emit root_a_bytes "$(awk '{ printf "%.0f", $1 * 512 }' "/sys/class/block/${mmc_name}p2/size" 2>/dev/null || true)"
emit root_b_bytes "$(awk '{ printf "%.0f", $1 * 512 }' "/sys/class/block/${mmc_name}p3/size" 2>/dev/null || true)"
emit root_a_mounted "$(mounted_state "${mmc_name}p2")"
emit root_b_mounted "$(mounted_state "${mmc_name}p3")"

# An Android installation on the inactive slot, identified only so that its release can be
# matched; nothing of that root is sourced, run or trusted.
case $(read_file "$root_part_file") in
  a) inactive_name=${mmc_name}p3 ;;
  b) inactive_name=${mmc_name}p2 ;;
  *) exit 32 ;;
esac
present=no
inactive_os=""
inactive_quill=""
inactive_channel=""
inactive_release=""
inactive_stock_slot=""
inactive_slot=""
inactive_family=""
if [ "$(mounted_state "$inactive_name")" = no ]; then
  umask 077
  probe=/tmp/vd-installer-inactive-probe.$$
  mkdir "$probe"
  probe_mounted=no
  # rmdir, never a recursive removal: a folder that is still mounted keeps its contents.
  cleanup() {
    if [ "$probe_mounted" = yes ]; then umount "$probe" 2>/dev/null || true; fi
    rmdir "$probe" 2>/dev/null || true
  }
  # shellcheck disable=SC2154 # status is set inside the trap
  trap 'status=$?; cleanup; exit "$status"' EXIT
  # A signal never ends the script with a success status.
  trap 'cleanup; trap - EXIT; exit 129' HUP
  trap 'cleanup; trap - EXIT; exit 130' INT
  trap 'cleanup; trap - EXIT; exit 143' TERM
  if mount -o ro,noload "/dev/$inactive_name" "$probe" 2>/dev/null; then
    probe_mounted=yes
    if [ -f "$probe/etc/verdane/device.env" ] && [ -f "$probe/etc/os-release" ] &&
      [ -f "$probe/usr/lib/plugins/scenegraph/libqsgepaper.so" ] &&
      { [ -f "$probe/boot/fitImage" ] || [ -f "$probe/boot/fitImage.ahab" ]; } &&
      [ -x "$probe/usr/bin/runc" ] && [ -x "$probe/usr/lib/verdane/ack-android-boot" ]; then
      present=yes
      # shellcheck disable=SC1003 # the tr set is a double quote and a backslash
      inactive_os=$(awk 'index($0, "IMG_VERSION=") == 1 { v = substr($0, 13) } END { print v }' \
        "$probe/etc/os-release" 2>/dev/null | tr -d '"\\' || true)
      inactive_quill=$(sha256_of "$probe/usr/lib/plugins/scenegraph/libqsgepaper.so")
      device_env=$probe/etc/verdane/device.env
      inactive_channel=$(env_value "$device_env" VERDANE_RUNTIME_CHANNEL '[A-Za-z0-9._-]*')
      inactive_release=$(env_value "$device_env" VERDANE_RELEASE_ID '[A-Za-z0-9._-]*')
      inactive_stock_slot=$(env_value "$device_env" VD_STOCK_SLOT '[ab]')
      inactive_slot=$(env_value "$device_env" VERDANE_SLOT '[ab]')
      inactive_family=$(env_value "$device_env" VD_DEVICE_FAMILY '[A-Za-z0-9._-]*')
    fi
  fi
  if [ "$probe_mounted" = yes ]; then
    umount "$probe"
    probe_mounted=no
  fi
  rmdir "$probe" 2>/dev/null || true
  trap - EXIT HUP INT TERM
fi
emit inactive_android_present "$present"
emit inactive_android_os_version "$inactive_os"
emit inactive_android_quill_sha256 "$inactive_quill"
emit inactive_android_runtime_channel "$inactive_channel"
emit inactive_android_release_id "$inactive_release"
emit inactive_android_stock_slot "$inactive_stock_slot"
emit inactive_android_slot "$inactive_slot"
emit inactive_android_device_family "$inactive_family"

masked=yes
for unit in update-engine.service swupdate.service swupdate.socket rm-apply-ota.service; do
  link=/run/systemd/system/$unit
  if [ ! -L "$link" ] || [ "$(readlink "$link" 2>/dev/null || true)" != /dev/null ]; then
    masked=no
  fi
done
emit updater_runtime_masked "$masked"
if [ -d /usr/lib/verdane ]; then emit android_present yes; else emit android_present no; fi

auto_update=yes
settings=/home/root/.config/remarkable/xochitl.conf
if [ -r "$settings" ]; then
  auto_update=$(awk '
    $0 == "[General]" { general = 1; next }
    /^\[/ { general = 0 }
    general && index($0, "AutoUpdate=") == 1 { value = substr($0, 12) }
    END { print (value == "false") ? "no" : "yes" }
  ' "$settings" 2>/dev/null || true)
  [ "$auto_update" = no ] || auto_update=yes
fi
emit auto_update_enabled "$auto_update"
if [ -e /etc/systemd/system/xovi-boot.service ]; then
  emit xovi_autostart_present yes
else
  emit xovi_autostart_present no
fi
if [ -e /home/root/.xovi-boot/disable ]; then emit xovi_kill_switch yes; else emit xovi_kill_switch no; fi

found_commands=""
for name in awk busctl cat chmod chown cp cut dd dirname e2fsck find grep ip ln mkdir mkfs.ext4 \
  modprobe mount mv readlink rm rmdir sed sha256sum sleep stat sync sysctl systemctl \
  systemd-inhibit tail tar tr umount wpa_cli; do
  if command -v "$name" >/dev/null 2>&1; then
    found_commands=${found_commands:+$found_commands,}$name
  fi
done
emit runtime_commands "$found_commands"
emit lpgpr_dir "$lpgpr_dir"
