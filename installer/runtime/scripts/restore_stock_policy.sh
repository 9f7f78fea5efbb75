# Puts the stock automatic-update setting back as it was before the first stock preparation,
# lifts the Xovi inhibition the installer created, and unmasks the stock updater units for the
# running boot. A refused saved copy leaves every file as it was and unmasks nothing.
set -eu

settings=/home/root/.config/remarkable/xochitl.conf
saved=$settings.pre-verdane
partial=$settings.verdane-uninstall.partial
kill_switch=/home/root/.xovi-boot/disable
owned_marker=$kill_switch.verdane-owned
units="update-engine.service swupdate.service swupdate.socket rm-apply-ota.service"

for tool in awk chmod grep mv readlink rm sync systemctl; do
  command -v "$tool" >/dev/null 2>&1 || exit 93
done

policy_cleanup() {
  trap - EXIT HUP INT TERM
  rm -f "$partial"
  exit "$1"
}
trap 'policy_cleanup $?' EXIT
# The host takes status 0 for a restored policy: a signal never ends the script with it.
trap 'policy_cleanup 129' HUP
trap 'policy_cleanup 130' INT
trap 'policy_cleanup 143' TERM

regular_file() { [ -f "$1" ] && [ ! -L "$1" ]; }

if [ -e "$saved" ] || [ -L "$saved" ]; then
  regular_file "$saved"
  regular_file "$settings"
  general_lines=$(grep -c -x -F '[General]' "$settings" || true)
  [ "$general_lines" = 1 ]
  # "<count> <value of the last line>" of the AutoUpdate= lines in the saved [General] section.
  found=$(awk '
    /^\[/ { in_general = ($0 == "[General]"); next }
    in_general && index($0, "AutoUpdate=") == 1 { count++; value = substr($0, 12) }
    END { printf "%d %s", count, value }
  ' "$saved")
  count=${found%% *}
  desired=${found#* }
  case $count in
  0) desired= ;;
  1)
    case $desired in
    true | false) ;;
    *) exit 94 ;;
    esac
    ;;
  *) exit 94 ;;
  esac
  awk -v desired="$desired" '
    function settle() {
      if (in_general && !seen && desired != "") print "AutoUpdate=" desired
      seen = 1
    }
    /^\[/ {
      if (in_general) settle()
      in_general = ($0 == "[General]")
      print
      next
    }
    in_general && index($0, "AutoUpdate=") == 1 {
      if (!seen && desired != "") print "AutoUpdate=" desired
      seen = 1
      next
    }
    { print }
    END { if (in_general) settle() }
  ' "$settings" >"$partial"
  chmod 0600 "$partial"
  mv "$partial" "$settings"
  rm -f "$saved"
fi

# Without the marker the kill switch is the user's own and stays.
if [ -e "$owned_marker" ] || [ -L "$owned_marker" ]; then
  regular_file "$owned_marker"
  rm -f "$kill_switch" "$owned_marker"
fi

# shellcheck disable=SC2086 # the unit names are fixed words
systemctl unmask --runtime $units >/dev/null 2>&1
for unit in $units; do
  [ "$(readlink "/run/systemd/system/$unit" 2>/dev/null)" != /dev/null ]
done

sync
trap - EXIT HUP INT TERM
printf 'VDINSTALLER_STOCK_POLICY_RESTORED\n'
