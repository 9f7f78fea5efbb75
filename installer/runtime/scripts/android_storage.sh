# Keeps, repairs, removes or creates Android's app-data image in its runtime folder under the stock
# home. Every check comes before any change; only the repair changes an existing image, only mode
# "replace" removes one, and a new image gets its final name only once it is complete.
set -eu

storage_base=/home/root/.local/share/verdane

# True when a loop device is backed by a file inside the runtime folder (or such a file cannot
# be read), or something is mounted below the runtime folder.
storage_in_use() {
  for backing in /sys/block/loop*/loop/backing_file; do
    [ -r "$backing" ] || continue
    line=
    if ! { IFS= read -r line || [ -n "$line" ]; } <"$backing" 2>/dev/null; then
      return 0
    fi
    case $line in
    "$runtime_dir"/*) return 0 ;;
    esac
  done
  grep -F -q " $runtime_dir/" /proc/mounts 2>/dev/null
}

storage_fsck_line() {
  printf 'VDINSTALLER_STORAGE_FSCK check=%s repair=%s verify=%s\n' "$1" "$2" "$3"
}

# Checks an existing image and repairs it when needed; sets `outcome` or exits.
storage_settle() {
  if [ -L "$destination" ] || [ ! -f "$destination" ]; then
    exit 81
  fi
  shape=$(stat -c '%s:%u:%g:%a' "$destination" 2>/dev/null) || shape=
  if [ "$shape" != "$size_bytes:0:0:600" ]; then
    exit 81
  fi
  if storage_in_use; then
    exit 85
  fi
  check=0
  e2fsck -fn "$destination" >/dev/null 2>&1 || check=$?
  if [ "$check" -eq 0 ]; then
    storage_fsck_line 0 none none
    outcome=VDINSTALLER_STORAGE_KEPT
    return 0
  fi
  repair=0
  e2fsck -fp "$destination" >/dev/null 2>&1 || repair=$?
  case $repair in
  0 | 1) ;;
  4 | 5 | 6 | 7)
    storage_fsck_line "$check" "$repair" none
    exit 82
    ;;
  *)
    storage_fsck_line "$check" "$repair" none
    exit 86
    ;;
  esac
  verify=0
  e2fsck -fn "$destination" >/dev/null 2>&1 || verify=$?
  storage_fsck_line "$check" "$repair" "$verify"
  if [ "$verify" -ne 0 ]; then
    if [ $((verify & 4)) -ne 0 ]; then
      exit 82
    fi
    exit 86
  fi
  sync
  outcome=VDINSTALLER_STORAGE_REPAIRED
}

storage_cleanup() {
  cleanup_status=$?
  trap - EXIT HUP INT TERM
  rm -f "$partial"
  exit "$cleanup_status"
}

android_storage_main() {
  mode=${1-}
  destination=${2-}
  size_bytes=${3-}
  label=${4-}
  case $mode in
  check | replace | create) ;;
  *) exit 87 ;;
  esac
  case $size_bytes in
  '' | *[!0-9]*) exit 87 ;;
  esac
  case $destination in
  "$storage_base"/*/android-data.ext4) ;;
  *) exit 87 ;;
  esac
  runtime_dir=${destination%/android-data.ext4}
  channel=${runtime_dir#"$storage_base"/}
  case $channel in
  '' | *[!A-Za-z0-9_-]*) exit 87 ;;
  esac
  partial=$destination.partial

  for tool in dd mkfs.ext4 e2fsck stat chmod chown dirname mkdir mv rm sync grep; do
    command -v "$tool" >/dev/null 2>&1 || exit 80
  done
  for folder in /home/root /home/root/.local /home/root/.local/share "$storage_base" "$runtime_dir"; do
    if [ -L "$folder" ]; then
      exit 87
    fi
  done

  outcome=
  case $mode in
  check)
    if [ -e "$destination" ] || [ -L "$destination" ]; then
      storage_settle
      printf '%s\n' "$outcome"
    else
      printf 'VDINSTALLER_STORAGE_ABSENT\n'
    fi
    ;;
  replace)
    if storage_in_use; then
      exit 85
    fi
    if [ -d "$destination" ]; then
      exit 81
    fi
    if [ -e "$destination" ] || [ -L "$destination" ] || [ -e "$partial" ] || [ -L "$partial" ]; then
      rm -f "$destination" "$partial"
      if [ -e "$destination" ] || [ -L "$destination" ] || [ -e "$partial" ] || [ -L "$partial" ]; then
        exit 81
      fi
      sync
      printf 'VDINSTALLER_STORAGE_REMOVED\n'
    else
      printf 'VDINSTALLER_STORAGE_ABSENT\n'
    fi
    ;;
  create)
    if [ -z "$label" ]; then
      exit 87
    fi
    if [ -e "$destination" ] || [ -L "$destination" ]; then
      storage_settle
      printf '%s\n' "$outcome"
      return 0
    fi
    mkdir -p "$runtime_dir"
    rm -f "$partial"
    trap storage_cleanup EXIT HUP INT TERM
    dd if=/dev/zero of="$partial" bs=1 count=0 seek="$size_bytes" 2>/dev/null
    # No reserved blocks; inode tables and journal are written now, not on Android's first boot.
    mkfs.ext4 -F -L "$label" -m 0 -E lazy_itable_init=0,lazy_journal_init=0 "$partial" >/dev/null 2>&1
    made=$(stat -c '%s' "$partial")
    if [ "$made" != "$size_bytes" ]; then
      exit 83
    fi
    chown 0:0 "$partial"
    chmod 0600 "$partial"
    e2fsck -fn "$partial" >/dev/null 2>&1 || exit 84
    mv "$partial" "$destination"
    sync
    trap - EXIT HUP INT TERM
    printf 'VDINSTALLER_STORAGE_CREATED\n'
    ;;
  esac
}
