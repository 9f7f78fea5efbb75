# Filesystem check: a forced, read-only check of the unmounted inactive partition.
# $1 partition.
set -eu
partition=$1
case $partition in
/dev/mmcblk[0-9]p2 | /dev/mmcblk[0-9]p3) ;;
*) exit 59 ;;
esac
for tool in e2fsck grep; do
  command -v "$tool" >/dev/null 2>&1 || exit 59
done
if grep -q "^$partition " /proc/mounts; then exit 59; fi
e2fsck -fn "$partition" </dev/null >&2
echo VDINSTALLER_FILESYSTEM_VERIFIED
