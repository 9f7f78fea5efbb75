# Composed-root verification: every file and folder of the payload, the container configuration,
# the environment file, the masks, the enabled units and the required paths, read back from the
# inactive partition mounted read-only. Needs require_commands, check_boot_state_dir,
# call_on_exit, verify_payload_permissions, verify_payload_files, fixed_masks and
# verify_slot_mapping.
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
verify_payload_files "$mount_point" "$file_manifest" "$state_dir" "$config_copy" 71 71

[ -e "$mount_point/etc/verdane/device.env" ] || exit 72
verify_slot_mapping "$mount_point" "$enabled_units" "$required_paths" "$extra_masks" 74 75 79 76 77
if [ -n "$(find "$mount_point/etc/systemd" "$mount_point/usr/lib/systemd" -name xochitl.service -type l)" ]; then
  exit 78
fi

rm -f "$config_copy"
umount "$mount_point"
trap - EXIT HUP INT TERM
echo VDINSTALLER_ROOT_VERIFIED
