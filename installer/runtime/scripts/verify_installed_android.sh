# Installed-Android verification: proves without writing that the inactive slot and the Android
# runtime files are exactly what the signed release installed, then stages the authenticated slot
# tool in memory for the boot that follows. Needs require_commands, check_boot_state_dir,
# call_on_exit, verify_payload_permissions, verify_payload_files, fixed_masks and
# verify_slot_mapping.
# $1 partition, $2 stock version, $3 kernel release, $4 display-library SHA-256, $5 file manifest,
# $6 enabled units, $7 required paths, $8 boot-state folder, $9 expected device environment file,
# $10 runtime channel, $11 runtime root image SHA-256, $12 runtime overlay image SHA-256,
# $13 app-data image bytes, $14 slot-tool SHA-256, $15 extra masks.
set -euf
partition=$1
base_os=$2
kernel_release=$3
quill_sha256=$4
file_manifest=$5
enabled_units=$6
required_paths=$7
state_dir=$8
expected_env=$9
runtime_channel=${10}
rootfs_sha256=${11}
overlay_sha256=${12}
data_bytes=${13}
slotctl_sha256=${14}
extra_masks=${15:-}
mount_point=/tmp/vd-installer-target
config_copy=/tmp/vd-installer-oci-config.$$
env_copy=/tmp/vd-installer-device-env.$$
permission_manifest=/tmp/vd-installer-payload.permissions
staged_tool=/tmp/vd-slotctl

is_sha256() {
  [ "${#1}" = 64 ] || return 1
  case $1 in *[!0-9a-f]*) return 1 ;; esac
}
digest_of() {
  _digest=$(sha256sum "$1" 2>/dev/null) || return 0
  printf '%s' "${_digest%% *}"
}

require_commands 110 chmod cp cut find grep mkdir mount readlink rm rmdir sed sha256sum stat tr \
  umount
case $partition in
/dev/mmcblk[0-9]p2 | /dev/mmcblk[0-9]p3) ;;
*) exit 110 ;;
esac
check_boot_state_dir "$state_dir" 110
# The channel names a folder under the runtime base: it can never climb out of it.
case $runtime_channel in
'' | *[!A-Za-z0-9_-]*) exit 110 ;;
esac
case $data_bytes in
'' | *[!0-9]*) exit 110 ;;
esac
for value in "$quill_sha256" "$rootfs_sha256" "$overlay_sha256" "$slotctl_sha256"; do
  is_sha256 "$value" || exit 110
done

umask 077
mkdir "$mount_point"
finish() {
  status=$1
  trap - EXIT HUP INT TERM
  rm -f "$config_copy" "$env_copy"
  umount "$mount_point" 2>/dev/null || true
  rmdir "$mount_point" 2>/dev/null || true
  exit "$status"
}
call_on_exit finish

echo VDINSTALLER_STAGE=verify_mount
mount -o ro,noload "$partition" "$mount_point"

echo VDINSTALLER_STAGE=verify_host
version=$(grep '^IMG_VERSION=' "$mount_point/etc/os-release" | sed 's/^IMG_VERSION=//' | tr -d '"\n')
verify_payload_permissions "$mount_point" "$permission_manifest" || exit 125
[ "$version" = "$base_os" ] || exit 112
[ -d "$mount_point/usr/lib/modules/$kernel_release" ] || exit 113
library=$mount_point/usr/lib/plugins/scenegraph/libqsgepaper.so
[ -f "$library" ] || exit 114
[ "$(digest_of "$library")" = "$quill_sha256" ] || exit 115
verify_payload_files "$mount_point" "$file_manifest" "$state_dir" "$config_copy" 116 117

echo VDINSTALLER_STAGE=verify_mapping
installed_env=$mount_point/etc/verdane/device.env
if [ ! -f "$installed_env" ] || [ ! -f "$expected_env" ]; then exit 118; fi
if grep -q '^VD_STOCK_KERNEL_RELEASE=' "$installed_env"; then
  [ "$(digest_of "$installed_env")" = "$(digest_of "$expected_env")" ] || exit 118
else
  # Installations made before the stock kernel line existed: only that one line may be missing.
  [ "$(grep -c '^VD_STOCK_KERNEL_RELEASE=' "$expected_env" || true)" = 1 ] || exit 118
  grep -v '^VD_STOCK_KERNEL_RELEASE=' "$expected_env" >"$env_copy" || true
  [ "$(digest_of "$installed_env")" = "$(digest_of "$env_copy")" ] || exit 118
fi
verify_slot_mapping "$mount_point" "$enabled_units" "$required_paths" "$extra_masks" \
  120 121 122 123 124

runtime_dir=/home/root/.local/share/verdane/$runtime_channel
echo VDINSTALLER_STAGE=verify_rootfs
[ "$(digest_of "$runtime_dir/redroid-rootfs.squashfs")" = "$rootfs_sha256" ] || exit 125
echo VDINSTALLER_STAGE=verify_overlay
[ "$(digest_of "$runtime_dir/verdane-overlay.squashfs")" = "$overlay_sha256" ] || exit 126
echo VDINSTALLER_STAGE=verify_data
[ "$(stat -c '%s:%u:%g:%a' "$runtime_dir/android-data.ext4" 2>/dev/null || true)" = "$data_bytes:0:0:600" ] ||
  exit 127

# Only this authenticated copy is ever run, and only after every check above passed.
echo VDINSTALLER_STAGE=verify_slot_tool
root_tool=$mount_point/usr/sbin/vd-slotctl
if [ -L "$root_tool" ] || [ ! -f "$root_tool" ]; then exit 128; fi
[ "$(digest_of "$root_tool")" = "$slotctl_sha256" ] || exit 128
rm -f "$staged_tool" || exit 128
cp "$root_tool" "$staged_tool" || exit 128
[ "$(digest_of "$staged_tool")" = "$slotctl_sha256" ] || exit 128
chmod 700 "$staged_tool" || exit 128

echo VDINSTALLER_STAGE=verify_unmount
rm -f "$config_copy" "$env_copy"
umount "$mount_point"
rmdir "$mount_point"
trap - EXIT HUP INT TERM
echo VDINSTALLER_ANDROID_INSTALL_VERIFIED
