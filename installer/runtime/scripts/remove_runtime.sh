# Removes Android's runtime images from one channel folder of the stock home, and its app-data
# image only when asked. Every refusal comes before anything is removed.
set -eu

storage_base=/home/root/.local/share/verdane
runtime_root=${1-}
delete_user_data=${2-}

case $runtime_root in
"$storage_base"/*) ;;
*) exit 90 ;;
esac
channel=${runtime_root#"$storage_base"/}
case $channel in
'' | *[!A-Za-z0-9_-]*) exit 90 ;;
esac
case $delete_user_data in
yes | no) ;;
*) exit 91 ;;
esac

for tool in rm rmdir sync readlink; do
  command -v "$tool" >/dev/null 2>&1 || exit 92
done

for folder in /home/root /home/root/.local /home/root/.local/share "$storage_base" "$runtime_root"; do
  if [ -L "$folder" ]; then
    exit 94
  fi
done
if [ -e "$runtime_root" ]; then
  if [ ! -d "$runtime_root" ]; then
    exit 94
  fi
  canonical=$(readlink -f "$runtime_root") || exit 94
  if [ "$canonical" != "$runtime_root" ]; then
    exit 94
  fi
fi

# An image still attached to a loop device keeps running until reboot even once unlinked.
for backing in /sys/block/loop*/loop/backing_file; do
  [ -r "$backing" ] || continue
  line=
  { IFS= read -r line || [ -n "$line" ]; } <"$backing" 2>/dev/null || exit 95
  case $line in
  "$runtime_root"/*) exit 95 ;;
  esac
done

present() {
  [ -e "$1" ] || [ -L "$1" ]
}

rm -f "$runtime_root/redroid-rootfs.squashfs" "$runtime_root/verdane-overlay.squashfs"
for entry in "$runtime_root"/rollback-*; do
  if present "$entry"; then
    rm -f "$entry"
  fi
done
if [ "$delete_user_data" = yes ]; then
  rm -f "$runtime_root/android-data.ext4" "$runtime_root/android-data.ext4.partial"
fi

for entry in "$runtime_root/redroid-rootfs.squashfs" "$runtime_root/verdane-overlay.squashfs" \
  "$runtime_root"/rollback-*; do
  if present "$entry"; then
    exit 96
  fi
done
if [ "$delete_user_data" = yes ]; then
  for entry in "$runtime_root/android-data.ext4" "$runtime_root/android-data.ext4.partial"; do
    if present "$entry"; then
      exit 96
    fi
  done
  printf 'VDINSTALLER_USERDATA_REMOVED\n'
fi

# The folder stays while it still holds kept app data or anything else.
rmdir "$runtime_root" 2>/dev/null || true
sync
printf 'VDINSTALLER_RUNTIME_REMOVED\n'
