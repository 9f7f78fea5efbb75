# Reports whether Android came up on the expected slot. Changes nothing and never fails on a
# missing input: each one only shows as missing or unknown.
set -u

expected_slot=${1-}
root_state=${2-}
case $expected_slot in
a | b) ;;
*) exit 100 ;;
esac

slot=$(tr -d '\n' <"$root_state" 2>/dev/null)
[ -n "$slot" ] || slot=unknown

smoke_test=/usr/lib/verdane/device-smoke-test
if [ -f "$smoke_test" ] && [ -x "$smoke_test" ]; then smoke=present; else smoke=missing; fi

units=
units_active=yes
for unit in verdane-container.service verdane-displayd.service verdaned.service vd-inkd.service \
  verdane-boot-success.service verdane-sessiond.service; do
  state=$(systemctl is-active "$unit" 2>/dev/null | tr -d '\n')
  [ -n "$state" ] || state=unknown
  [ "$state" = active ] || units_active=no
  units=${units:+$units,}${unit%.service}=$state
done

if [ -f /run/verdane/android-ready ]; then ready=present; else ready=missing; fi

if [ -r /run/vd-session/state ]; then
  session=$(tr -d '\n' </run/vd-session/state 2>/dev/null)
else
  session=missing
fi

gpu_file=/run/verdane/gpu-status
if [ -r "$gpu_file" ]; then
  selected=
  reason=
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
    selected=*) [ -n "$selected" ] || selected=${line#selected=} ;;
    reason=*) [ -n "$reason" ] || reason=${line#reason=} ;;
    esac
  done <"$gpu_file"
  gpu=${selected:-unknown}:${reason:-unknown}
else
  gpu=missing
fi

if [ "$slot" = "$expected_slot" ] && [ "$smoke" = present ] && [ "$units_active" = yes ] &&
  [ "$ready" = present ] && [ "$session" = android ]; then
  printf 'VDINSTALLER_ANDROID_HEALTHY\n'
  exit 0
fi
printf 'VDINSTALLER_ANDROID_PENDING slot=%s smoke=%s units=%s ready=%s session=%s gpu=%s\n' \
  "$slot" "$smoke" "$units" "$ready" "$session" "$gpu"
exit 3
