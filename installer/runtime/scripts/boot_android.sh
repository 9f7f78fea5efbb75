# Guarded first boot: arms a one-attempt boot of the verified Android slot, selects it with the
# release's slot tool and asks the tablet to restart. Anything that goes wrong before the restart
# request was accepted is undone here; if no restart follows, a watchdog undoes it.
set -eu

device=${1-}
root_state=${2-}
stock_slot=${3-}
android_slot=${4-}
select_confirmation=${5-}
error_path=${6-}
tool_hash=${7-}
restore_confirmation=${8-}
boot_flow_path=${9-}

# The release's slot tool, staged by an earlier step.
slot_tool=/tmp/vd-slotctl
watchdog_log=/tmp/vd-installer-boot-watchdog.log
sleep_units="sleep.target suspend.target hibernate.target hybrid-sleep.target suspend-then-hibernate.target"
# What the boot selector starts next: 1 for slot a, 2 for slot b.
selection_path=/sys/class/block/${device#/dev/}/device/boot_part
case $android_slot in
a) android_number=1 ;;
b) android_number=2 ;;
*) android_number=unknown ;;
esac

selection_armed=no
counter_armed=no
sleep_masked=no
ui_stopped=no
watchdog_pid=
saved_count=

read_value() {
  tr -d '\n' <"$1"
}

# An unreadable selection counts as Android's.
android_may_be_selected() {
  selected=$(read_value "$selection_path" 2>/dev/null) || return 0
  [ "$selected" = "$android_number" ]
}

restore_running() {
  /tmp/vd-slotctl restore-running --device "$device" --root-state "$root_state" \
    --expected-selected "$android_slot" --execute --confirm "$restore_confirmation"
}

# Undoes the armed states in reverse. A failed restore of the selection is the one undo failure
# that is not passed over: it becomes the script's status. A further signal must not cut it short.
rollback() {
  trap - EXIT
  trap '' HUP INT TERM
  undo_status=0
  if [ -n "$watchdog_pid" ]; then
    # USR1, which this shell never traps: a watchdog stopped before it set its own traps must not
    # run this shell's handlers in its copy of this state.
    kill -s USR1 "$watchdog_pid" 2>/dev/null || true
    wait "$watchdog_pid" 2>/dev/null || true
  fi
  # A select cut short may have selected nothing, and then there is nothing to restore.
  if [ "$selection_armed" = yes ] && android_may_be_selected; then
    restore_running >&2 || undo_status=$?
    if [ "$undo_status" -ne 0 ]; then
      printf 'vd-installer: restoring the stock boot selection failed (status %s)\n' "$undo_status" >&2 || true
    fi
  fi
  if [ "$counter_armed" = yes ]; then
    printf '%s\n' "$saved_count" >"$error_path" 2>/dev/null || true
  fi
  if [ "$sleep_masked" = yes ]; then
    # shellcheck disable=SC2086 # fixed unit names
    systemctl unmask --runtime $sleep_units >/dev/null 2>&1 || true
  fi
  if [ "$ui_stopped" = yes ]; then
    systemctl start xochitl.service >/dev/null 2>&1 || true
  fi
  return "$undo_status"
}

# Ends the script through the rollback with `1`, or with the status of a failed restore.
finish() {
  finish_status=$1
  rollback || finish_status=$?
  exit "$finish_status"
}

on_exit() {
  finish "$?"
}

trap on_exit EXIT
trap 'finish 48' HUP INT TERM
# A closed output channel fails the write instead of killing the shell, so the undo still runs.
trap '' PIPE

[ "$(sha256sum "$slot_tool" | cut -d' ' -f1)" = "$tool_hash" ]
[ "$(read_value "$root_state")" = "$stock_slot" ]
[ -w "$error_path" ]
[ -w "$boot_flow_path" ]
for tool in chmod cut sha256sum sleep sync systemctl tr; do
  command -v "$tool" >/dev/null 2>&1 || exit 45
done

chmod 0700 "$slot_tool"
saved_count=$(read_value "$error_path")
case $saved_count in
0 | 1 | 2 | 3) ;;
*) exit 46 ;;
esac

sleep_masked=yes
# shellcheck disable=SC2086 # fixed unit names
systemctl mask --runtime $sleep_units >/dev/null 2>&1

printf 'VDINSTALLER_STAGE=boot_stop_stock_ui\n'
ui_stopped=yes
systemctl stop xochitl.service
if systemctl -q is-active xochitl.service; then
  exit 44
fi

sync
printf 'regular\n' >"$boot_flow_path"
[ "$(read_value "$boot_flow_path")" = regular ]
# One attempt: a first boot of Android that is not acknowledged falls back to stock.
counter_armed=yes
printf '2\n' >"$error_path"
[ "$(read_value "$error_path")" = 2 ]

printf 'VDINSTALLER_STAGE=boot_select_slot\n'
# From the call on, whatever ends the script may leave Android selected.
selection_armed=yes
/tmp/vd-slotctl select --device "$device" --root-state "$root_state" --expected-current "$stock_slot" \
  --target "$android_slot" --execute --confirm "$select_confirmation"

(
  trap - EXIT
  trap '' HUP PIPE
  sleeper=
  trap '[ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null; exit 0' USR1 TERM
  set +e
  sleep 45 &
  sleeper=$!
  wait "$sleeper"
  sleeper=
  if [ "$(read_value "$root_state" 2>/dev/null)" != "$stock_slot" ]; then
    printf 'the tablet left stock slot %s; nothing to undo\n' "$stock_slot"
    exit 0
  fi
  printf 'no restart within 45 seconds; restoring stock slot %s\n' "$stock_slot"
  if ! restore_running; then
    printf 'restoring the stock boot selection failed\n'
    exit 1
  fi
  printf '%s\n' "$saved_count" >"$error_path"
  # shellcheck disable=SC2086 # fixed unit names
  systemctl unmask --runtime $sleep_units
  systemctl start xochitl.service
  printf 'stock boot selection, error counter, sleep and interface restored\n'
) </dev/null >"$watchdog_log" 2>&1 &
watchdog_pid=$!

# The restart tears the session down: a termination signal now means it is under way.
trap '' HUP INT TERM PIPE
reboot_status=0
systemctl --no-block reboot || reboot_status=$?
if [ "$reboot_status" -ne 0 ]; then
  finish 47
fi

selection_armed=no
trap - EXIT
printf 'VDINSTALLER_REBOOT_QUEUED\n' || true
