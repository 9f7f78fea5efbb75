# verify_slot_mapping ROOT UNITS PATHS EXTRA_MASKS RETIRED_CODE STOCK_UI_CODE MASK_CODE UNIT_CODE
# PATH_CODE: the root starts Android and nothing of the stock boot path. Ends the script with
# RETIRED_CODE for a retired component; STOCK_UI_CODE for the stock interface's boot link or, in a
# root that can unlock the home partition, any link of the stock sync; MASK_CODE for a fixed or
# extra mask that is not a link to /dev/null; UNIT_CODE for an enabled unit without its link;
# PATH_CODE for a missing required path. Needs fixed_masks, and set -f for the lists.
verify_slot_mapping() {
  _root=$1
  _units=$2
  _paths=$3
  _extra_masks=$4
  for _retired in usr/sbin/verdane-bootmenu usr/lib/verdane/select-stock-next \
    usr/lib/systemd/system/verdane-bootmenu.service usr/lib/systemd/system/vd-stock-next.service \
    etc/systemd/system/sysinit.target.wants/vd-stock-next.service; do
    if [ -e "$_root/$_retired" ] || [ -L "$_root/$_retired" ]; then exit "$5"; fi
  done
  _stock_ui_link=$_root/etc/systemd/system/multi-user.target.wants/xochitl.service
  if [ -e "$_stock_ui_link" ] || [ -L "$_stock_ui_link" ]; then exit "$6"; fi
  if [ -f "$_root/usr/lib/systemd/system/verdane-home-unlock.service" ] &&
    [ -n "$(find "$_root/etc/systemd" "$_root/usr/lib/systemd" -name rm-sync.service -type l)" ]; then
    exit "$6"
  fi
  for _unit in $(fixed_masks) $_extra_masks; do
    _mask=$_root/etc/systemd/system/$_unit
    if [ ! -L "$_mask" ] || [ "$(readlink "$_mask")" != /dev/null ]; then exit "$7"; fi
  done
  for _unit in $_units; do
    [ -L "$_root/etc/systemd/system/multi-user.target.wants/$_unit" ] || exit "$8"
  done
  for _path in $_paths; do
    if [ ! -e "$_root/$_path" ] && [ ! -L "$_root/$_path" ]; then exit "$9"; fi
  done
}
