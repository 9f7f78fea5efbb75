# Inactive-root baseline check: the inactive root must be exactly the stock baseline the release
# was built against. Mounts it read-only on a private folder and writes nothing into it.
# $1 partition, $2 stock version, $3 kernel release, $4 display-library SHA-256,
# $5 boot-writers manifest. Needs require_commands and call_on_exit.
set -eu
partition=$1
base_os=$2
kernel_release=$3
quill_sha256=$4
writers_manifest=$5
mount_point=/tmp/vd-installer-installed.$$

require_commands 50 mount umount grep cut tr sha256sum mkdir
if grep -qF " $mount_point " /proc/mounts; then exit 51; fi
mkdir -p "$mount_point"

finish() {
  status=$1
  trap - EXIT HUP INT TERM
  umount "$mount_point" 2>/dev/null || true
  exit "$status"
}
call_on_exit finish

mount -o ro,noload "$partition" "$mount_point"

[ -f "$mount_point/etc/os-release" ]
version=$(grep '^IMG_VERSION=' "$mount_point/etc/os-release" | cut -d= -f2 | tr -d '"\n')
[ "$version" = "$base_os" ] || exit 52
[ -d "$mount_point/usr/lib/modules/$kernel_release" ] || exit 53
library=$mount_point/usr/lib/plugins/scenegraph/libqsgepaper.so
[ -f "$library" ] || exit 54
digest=$(sha256sum "$library" | cut -d' ' -f1)
[ "$digest" = "$quill_sha256" ] || exit 55
if [ -e "$mount_point/usr/lib/verdane" ] || [ -L "$mount_point/usr/lib/verdane" ]; then exit 56; fi
if [ -e "$mount_point/etc/verdane/device.env" ] || [ -L "$mount_point/etc/verdane/device.env" ]; then
  exit 57
fi
# The boot-writing file set is the reviewed surface: any change means another baseline.
(cd "$mount_point" && sha256sum -c "$writers_manifest") >/dev/null 2>&1 || exit 58

umount "$mount_point"
trap - EXIT HUP INT TERM
echo VDINSTALLER_BASE_VERIFIED
