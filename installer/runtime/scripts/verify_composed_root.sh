# Composed-root verification: every file and folder of the payload, the container configuration,
# the environment file, the masks, the enabled units and the required paths, read back from the
# inactive partition mounted read-only. Needs require_commands, check_boot_state_dir,
# call_on_exit, verify_payload_permissions, fixed_masks and verify_slot_mapping.
# $1 partition, $2 file manifest, $3 enabled units, $4 required paths, $5 boot-state folder,
# $6 extra masks.
set -euf
partition=$1
file_manifest=$2
enabled_units=$3
required_paths=$4
state_dir=$5
extra_masks=${6:-}
mount_point=/tmp/vd-installer-target
config_copy=/tmp/vd-installer-oci-config.$$
permission_manifest=/tmp/vd-installer-payload.permissions
config_path=usr/lib/verdane/oci/config.json
placeholder=@VD_BOOT_STATE_SYSFS_DIR@

require_commands 69 mount umount grep find sha256sum mkdir readlink sed cp rm stat
check_boot_state_dir "$state_dir" 69

if grep -qF " $mount_point " /proc/mounts; then exit 70; fi
mkdir -p "$mount_point"
finish() {
  status=$1
  trap - EXIT HUP INT TERM
  rm -f "$config_copy"
  umount "$mount_point" 2>/dev/null || true
  exit "$status"
}
call_on_exit finish

mount -o ro,noload "$partition" "$mount_point"
verify_payload_permissions "$mount_point" "$permission_manifest" || exit 80

# The configuration was rendered at composition: its placeholder goes back in a copy before the
# copy is compared with the archive's digest.
config=$mount_point/$config_path
[ -f "$config" ] || exit 71
if grep -qF "$placeholder" "$config"; then exit 71; fi
[ "$(grep -cF "\"$state_dir\"" "$config" || true)" = 1 ] || exit 71
[ "$(grep -c "  $config_path\$" "$file_manifest" || true)" = 1 ] || exit 71
expected=$(grep "  $config_path\$" "$file_manifest")
expected=${expected%%  *}
[ "${#expected}" = 64 ] || exit 71
case $expected in
*[!0-9a-f]*) exit 71 ;;
esac
cp "$config" "$config_copy"
state_dir_pattern=$(printf '%s' "$state_dir" | sed 's/\./\\./g')
sed -i "s|\"$state_dir_pattern\"|\"$placeholder\"|" "$config_copy"
digest=$(sha256sum "$config_copy")
[ "${digest%% *}" = "$expected" ] || exit 71
(cd "$mount_point" && grep -v "  $config_path\$" "$file_manifest" | sha256sum -c) >/dev/null 2>&1 ||
  exit 71

[ -e "$mount_point/etc/verdane/device.env" ] || exit 72
verify_slot_mapping "$mount_point" "$enabled_units" "$required_paths" "$extra_masks" 74 75 79 76 77
if [ -n "$(find "$mount_point/etc/systemd" "$mount_point/usr/lib/systemd" -name xochitl.service -type l)" ]; then
  exit 78
fi

rm -f "$config_copy"
umount "$mount_point"
trap - EXIT HUP INT TERM
echo VDINSTALLER_ROOT_VERIFIED
