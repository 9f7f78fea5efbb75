# Stock preparation: while Android is installed, the stock updater must not replace or reselect a
# slot. Turns automatic updates off (keeping a one-time copy of the settings), inhibits Xovi's
# autostart, clears a pending update and masks the updater units for the running boot.
# $1 root state file, $2 eMMC device, $3 stock slot.
set -eu

read_file() {
  _text=
  while IFS= read -r _line || [ -n "$_line" ]; do _text=$_text$_line; done <"$1"
  printf '%s' "$_text"
}
is_null_link() { [ -L "$1" ] && [ "$(readlink "$1")" = /dev/null ]; }

echo VDPREPARE_STOCK_STAGE=boot_state
root_state_file=$1
mmc_device=$2
stock_slot=$3
state_dir=${root_state_file%/*}
case $stock_slot in
a) boot_number=1 ;;
b) boot_number=2 ;;
*) exit 40 ;;
esac
[ "$(read_file "$root_state_file")" = "$stock_slot" ]
[ "$(read_file "/sys/class/block/${mmc_device#/dev/}/device/boot_part")" = "$boot_number" ]
[ "$(read_file "$state_dir/swu_applied")" = 0 ]
initial_status=$(read_file "$state_dir/swu_status")
case $initial_status in
0 | 1) ;;
*) exit 43 ;;
esac

echo VDPREPARE_STOCK_STAGE=required_commands
for tool in awk busctl chmod cp dirname grep mkdir mv readlink rm sed sync systemctl tail; do
  command -v "$tool" >/dev/null 2>&1 || exit 41
done

settings=/home/root/.config/remarkable/xochitl.conf
settings_copy=$settings.pre-verdane
settings_partial=$settings.verdane.partial
xovi_dir=/home/root/.xovi-boot
updater_units='update-engine.service swupdate.service swupdate.socket rm-apply-ota.service'
manager='no.remarkable.update1 /no/remarkable/update1 no.remarkable.update1.Manager'
guard_updater=no
guard_stock_ui=no

# Whatever ends the run, a stopped updater stays masked and stopped and the stock interface
# comes back.
finish() {
  status=$1
  trap - EXIT HUP INT TERM
  rm -f "$settings_partial"
  if [ "$guard_updater" = yes ]; then
    # shellcheck disable=SC2086
    systemctl mask --runtime $updater_units >/dev/null 2>&1 || true
    # shellcheck disable=SC2086
    systemctl stop $updater_units >/dev/null 2>&1 || true
  fi
  if [ "$guard_stock_ui" = yes ]; then systemctl start xochitl.service >/dev/null 2>&1 || true; fi
  exit "$status"
}
trap 'finish $?' EXIT
trap 'finish 129' HUP
trap 'finish 130' INT
trap 'finish 143' TERM

echo VDPREPARE_STOCK_STAGE=backup_stock_settings
[ -f "$settings" ]
if [ ! -e "$settings_copy" ] && [ ! -L "$settings_copy" ]; then cp -p "$settings" "$settings_copy"; fi

echo VDPREPARE_STOCK_STAGE=stop_stock_ui
systemctl stop xochitl.service
guard_stock_ui=yes
umask 077

echo VDPREPARE_STOCK_STAGE=disable_automatic_updates
[ "$(grep -c -x '\[General\]' "$settings" || true)" = 1 ]
awk '
  $0 == "[General]" { print; in_general = 1; next }
  in_general && /^\[/ {
    if (!written) { print "AutoUpdate=false"; written = 1 }
    in_general = 0; print; next
  }
  in_general && /^AutoUpdate=/ {
    if (!written) { print "AutoUpdate=false"; written = 1 }
    next
  }
  { print }
  END { if (in_general && !written) print "AutoUpdate=false" }
' "$settings" >"$settings_partial"
chmod 0600 "$settings_partial"
mv -f "$settings_partial" "$settings"
auto_update=$(awk '
  $0 == "[General]" { in_general = 1; next }
  in_general && /^\[/ { in_general = 0 }
  in_general && /^AutoUpdate=/ { printf "%s", substr($0, 12) }
' "$settings")
[ "$auto_update" = false ]

echo VDPREPARE_STOCK_STAGE=inhibit_xovi
mkdir -p "$xovi_dir"
chmod 0700 "$xovi_dir"
if [ ! -e "$xovi_dir/disable" ] && [ ! -L "$xovi_dir/disable" ]; then
  : >"$xovi_dir/disable.verdane-owned"
  chmod 0600 "$xovi_dir/disable.verdane-owned"
fi
: >"$xovi_dir/disable"
chmod 0600 "$xovi_dir/disable"

if [ "$initial_status" = 1 ]; then
  echo VDPREPARE_STOCK_STAGE=reset_pending_update
  # shellcheck disable=SC2086
  busctl call $manager ResetStatus </dev/null >/dev/null
fi

echo VDPREPARE_STOCK_STAGE=verify_idle_boot_state
if [ "$(read_file "$state_dir/swu_status")" = 1 ]; then
  [ -w "$state_dir/swu_status" ]
  printf '0\n' >"$state_dir/swu_status"
fi
[ "$(read_file "$state_dir/swu_status")" = 0 ]

if is_null_link /run/systemd/system/update-engine.service ||
  is_null_link /run/systemd/system/swupdate.service; then
  # Restarting only the manager would fail against its still-masked dependency on some stock
  # releases: a blocked, idle updater stays closed.
  echo VDPREPARE_STOCK_STAGE=reuse_idle_updater
  [ "$initial_status" = 0 ]
  for unit in update-engine.service swupdate.service; do
    case $(systemctl show --property=ActiveState --value "$unit") in
    inactive | failed) ;;
    *) exit 44 ;;
    esac
  done
else
  echo VDPREPARE_STOCK_STAGE=restart_update_manager
  guard_updater=yes
  systemctl restart update-engine.service
  echo VDPREPARE_STOCK_STAGE=reset_update_manager
  # shellcheck disable=SC2086
  busctl call $manager ResetStatus </dev/null >/dev/null
  echo VDPREPARE_STOCK_STAGE=verify_update_manager_idle
  # shellcheck disable=SC2086
  manager_status=$(busctl call $manager GetStatus </dev/null)
  case $manager_status in
  *UPDATE_STATUS_IDLE*) ;;
  *) exit 42 ;;
  esac
fi

echo VDPREPARE_STOCK_STAGE=mask_updater_services
# shellcheck disable=SC2086
systemctl mask --runtime $updater_units >/dev/null 2>&1

echo VDPREPARE_STOCK_STAGE=stop_updater_services
# shellcheck disable=SC2086
systemctl stop $updater_units
guard_updater=no

echo VDPREPARE_STOCK_STAGE=restore_stock_ui
systemctl start xochitl.service
guard_stock_ui=no
systemctl -q is-active xochitl.service

echo VDPREPARE_STOCK_STAGE=verify_runtime_masks
for unit in $updater_units; do
  is_null_link "/run/systemd/system/$unit"
done

echo VDPREPARE_STOCK_STAGE=sync_stock_settings
sync

trap - EXIT HUP INT TERM
echo VDPREPARE_STOCK_READY
