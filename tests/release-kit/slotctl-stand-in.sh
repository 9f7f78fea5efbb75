#!/bin/sh
# Stand-in for the release's slot tool on the tablet bench: records each call's operation and
# confirmation phrase, checks the expected slot and, with --execute, sets the boot selection.
set -eu
log=/run/tablet-bench/slotctl.log
operation=${1:-}
[ $# -gt 0 ] && shift
device='' root_state='' expected='' target='' confirm='' execute=no
while [ $# -gt 0 ]; do
  case $1 in
  --device) device=$2; shift 2 ;;
  --root-state) root_state=$2; shift 2 ;;
  --expected-current | --expected-selected) expected=$2; shift 2 ;;
  --target) target=$2; shift 2 ;;
  --confirm) confirm=$2; shift 2 ;;
  --execute) execute=yes; shift ;;
  *) echo "vd-slotctl: unknown option $1" >&2; exit 2 ;;
  esac
done
printf '%s\t%s\n' "$operation" "$confirm" >>"$log"
# A test holds an operation (answers/slotctl-OPERATION.hold) to act while a script waits on it:
# the call writes its pid to held-slotctl-OPERATION and carries on once the hold file is gone.
hold=/run/tablet-bench/answers/slotctl-$operation.hold
if [ -e "$hold" ]; then
  echo $$ >"/run/tablet-bench/held-slotctl-$operation"
  while [ -e "$hold" ]; do sleep 0.05; done
fi
if [ -e "/run/tablet-bench/answers/slotctl-$operation.status" ]; then
  exit "$(cat "/run/tablet-bench/answers/slotctl-$operation.status")"
fi
selection=/sys/class/block/${device#/dev/}/device/boot_part
number() { case $1 in a) echo 1 ;; b) echo 2 ;; *) exit 2 ;; esac; }
case $operation in
select)
  [ "$(cat "$root_state")" = "$expected" ] || exit 3
  value=$(number "$target") ;;
restore-running)
  [ "$(cat "$selection")" = "$(number "$expected")" ] || exit 3
  value=$(number "$(cat "$root_state")") ;;
*) exit 2 ;;
esac
[ "$execute" = yes ] || exit 0
echo "$value" >"$selection"
