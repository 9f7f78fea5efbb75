# Filesystem repair: a forced, repairing check of the unmounted inactive partition.
# $1 partition.
set -eu
partition=$1
case $partition in
/dev/mmcblk[0-9]p2 | /dev/mmcblk[0-9]p3) ;;
*) exit 59 ;;
esac
for tool in e2fsck grep sync; do
  command -v "$tool" >/dev/null 2>&1 || exit 59
done
if grep -q "^$partition " /proc/mounts; then exit 59; fi
status=0
e2fsck -fy "$partition" </dev/null >&2 || status=$?
case $status in
0 | 1) ;;
*) exit "$status" ;;
esac
sync
echo VDINSTALLER_FILESYSTEM_NORMALIZED
