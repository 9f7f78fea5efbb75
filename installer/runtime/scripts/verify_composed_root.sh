# Composed-root verification: every file and folder of the payload, the container configuration,
# the environment file, the masks, the enabled units and the required paths, read back from the
# inactive partition mounted read-only. Needs verify_payload_permissions.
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
fixed_masks='boot-reason-check.service boot-reason-check-shutdown.service rm-apply-ota.service
rm-emergency.service rm-reset-boot-count.service rm-sanity.service rm-sanity.timer swupdate.service
swupdate.socket swupdate-progress.service update-engine.service xovi-boot.service
xovi-tripletap.service'

for tool in mount umount grep find sha256sum mkdir readlink sed cp rm stat; do
  command -v "$tool" >/dev/null 2>&1 || exit 69
done
case $state_dir in
/sys/*) ;;
*) exit 69 ;;
esac
case $state_dir in
*[!A-Za-z0-9_./:@-]*) exit 69 ;;
esac

if grep -qF " $mount_point " /proc/mounts; then exit 70; fi
mkdir -p "$mount_point"
finish() {
  status=$1
  trap - EXIT HUP INT TERM
  rm -f "$config_copy"
  umount "$mount_point" 2>/dev/null || true
  exit "$status"
}
trap 'finish $?' EXIT
trap 'finish 129' HUP
trap 'finish 130' INT
trap 'finish 143' TERM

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
for retired in usr/sbin/verdane-bootmenu usr/lib/verdane/select-stock-next \
  usr/lib/systemd/system/verdane-bootmenu.service usr/lib/systemd/system/vd-stock-next.service \
  etc/systemd/system/sysinit.target.wants/vd-stock-next.service; do
  if [ -e "$mount_point/$retired" ] || [ -L "$mount_point/$retired" ]; then exit 74; fi
done
stock_ui_link=$mount_point/etc/systemd/system/multi-user.target.wants/xochitl.service
if [ -e "$stock_ui_link" ] || [ -L "$stock_ui_link" ]; then exit 75; fi
if [ -f "$mount_point/usr/lib/systemd/system/verdane-home-unlock.service" ] &&
  [ -n "$(find "$mount_point/etc/systemd" "$mount_point/usr/lib/systemd" -name rm-sync.service -type l)" ]; then
  exit 75
fi
for unit in $fixed_masks $extra_masks; do
  mask=$mount_point/etc/systemd/system/$unit
  if [ ! -L "$mask" ] || [ "$(readlink "$mask")" != /dev/null ]; then exit 79; fi
done
for unit in $enabled_units; do
  [ -L "$mount_point/etc/systemd/system/multi-user.target.wants/$unit" ] || exit 76
done
for path in $required_paths; do
  if [ ! -e "$mount_point/$path" ] && [ ! -L "$mount_point/$path" ]; then exit 77; fi
done
if [ -n "$(find "$mount_point/etc/systemd" "$mount_point/usr/lib/systemd" -name xochitl.service -type l)" ]; then
  exit 78
fi

rm -f "$config_copy"
umount "$mount_point"
trap - EXIT HUP INT TERM
echo VDINSTALLER_ROOT_VERIFIED
