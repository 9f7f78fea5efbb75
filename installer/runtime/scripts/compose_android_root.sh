# Root composition: turns the verified stock clone on the inactive slot into an Android host root.
# The stock boot writers are neutralised before anything else is written, so even a partial
# composition cannot reselect itself.
# $1 partition, $2 payload archive, $3 its SHA-256, $4 boot-writers manifest,
# $5 device environment file, $6 units to enable, $7 boot-state folder, $8 extra masks.
# Needs require_commands, check_boot_state_dir, call_on_exit and fixed_masks.
set -euf
partition=$1
archive=$2
archive_sha256=$3
writers_manifest=$4
device_env=$5
enabled_units=$6
state_dir=$7
extra_masks=${8:-}
mount_point=/tmp/vd-installer-target
placeholder=@VD_BOOT_STATE_SYSFS_DIR@

require_commands 60 mount umount tar grep find sha256sum ln rm mkdir cp chmod sed sync
check_boot_state_dir "$state_dir" 60

digest=$(sha256sum "$archive")
[ "${digest%% *}" = "$archive_sha256" ] || exit 61
# The archive is unpacked over a mounted root: a member that could escape it stops here. Both
# GNU tar and BusyBox tar strip such a name in their listing and say so on standard error, so
# that notice counts as well.
members=$(tar -tf "$archive" 2>&1 </dev/null)
if printf '%s\n' "$members" | grep -Eqi '(^/|(^|/)\.\.(/|$)|removing leading)'; then exit 68; fi

if grep -qF " $mount_point " /proc/mounts; then exit 62; fi
mkdir -p "$mount_point"

finish() {
  status=$1
  trap - EXIT HUP INT TERM
  sync || true
  umount "$mount_point" 2>/dev/null || true
  exit "$status"
}
call_on_exit finish

mount -o rw "$partition" "$mount_point"
[ -d "$mount_point/usr/lib/modules" ]
[ -d "$mount_point/usr/lib/systemd/system" ]

while read -r _digest writer; do
  [ -n "$writer" ] || continue
  if [ -e "$mount_point/$writer" ] || [ -L "$mount_point/$writer" ]; then
    ln -sfn /dev/null "$mount_point/$writer"
  fi
done <"$writers_manifest"

tar -xf "$archive" -C "$mount_point" --numeric-owner </dev/null

config=$mount_point/usr/lib/verdane/oci/config.json
[ -f "$config" ] || exit 69
[ "$(grep -cF "\"$placeholder\"" "$config" || true)" = 1 ] || exit 69
sed -i "s|\"$placeholder\"|\"$state_dir\"|" "$config"
if grep -qF "$placeholder" "$config"; then exit 69; fi
[ "$(grep -cF "\"$state_dir\"" "$config" || true)" = 1 ] || exit 69

mkdir -p "$mount_point/etc/verdane"
cp "$device_env" "$mount_point/etc/verdane/device.env"
chmod 0600 "$mount_point/etc/verdane/device.env"
cp "$writers_manifest" "$mount_point/usr/lib/verdane/stock-boot-writers.sha256"
chmod 0444 "$mount_point/usr/lib/verdane/stock-boot-writers.sha256"

units_dir=$mount_point/etc/systemd/system
mkdir -p "$units_dir/multi-user.target.wants" "$units_dir/sysinit.target.wants"
# The masks exist only on the Android slot.
for unit in $(fixed_masks) $extra_masks; do
  ln -sfn /dev/null "$units_dir/$unit"
done
for unit in $enabled_units; do
  [ -f "$mount_point/usr/lib/systemd/system/$unit" ] || exit 63
  ln -sfn "../../../../usr/lib/systemd/system/$unit" "$units_dir/multi-user.target.wants/$unit"
done

# The per-boot stock preselection and the early chooser of earlier releases: the confirmed
# transaction selects Android, and the stock failure counter stays the way back.
rm -f "$mount_point/usr/sbin/verdane-bootmenu" "$mount_point/usr/lib/verdane/select-stock-next" \
  "$mount_point/usr/lib/systemd/system/verdane-bootmenu.service" \
  "$mount_point/usr/lib/systemd/system/vd-stock-next.service" \
  "$units_dir/sysinit.target.wants/vd-stock-next.service"
# On the Android slot the session broker starts the stock interface.
rm -f "$units_dir/multi-user.target.wants/xochitl.service" \
  "$mount_point/usr/lib/systemd/system/multi-user.target.wants/xochitl.service" \
  "$units_dir/xochitl.service"
# The stock sync would cancel the queued Android display start during the passcode hand-off.
rm -f "$units_dir/multi-user.target.wants/rm-sync.service" \
  "$mount_point/usr/lib/systemd/system/multi-user.target.wants/rm-sync.service"

if [ -n "$(find "$mount_point/etc/systemd" "$mount_point/usr/lib/systemd" -name rm-sync.service -type l)" ]; then
  exit 67
fi
[ -f "$units_dir/xochitl.service.d/zz-vd-session.conf" ] || exit 65
[ -f "$mount_point/usr/lib/systemd/system/xochitl.service" ] || exit 66
if [ -n "$(find "$mount_point/etc/systemd" "$mount_point/usr/lib/systemd" -name xochitl.service -type l)" ]; then
  exit 67
fi

sync
umount "$mount_point"
trap - EXIT HUP INT TERM
echo VDINSTALLER_ROOT_COMPOSED
