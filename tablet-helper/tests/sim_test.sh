#!/usr/bin/env bash
# The host simulator as the tablet bench uses it: same markers as the helper, presses in a file.
set -euo pipefail
sim=$1
work=$(mktemp -d /tmp/vd-awake-sim.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
expect() {  # WHAT ACTUAL EXPECTED
  if [[ "$2" != "$3" ]]; then echo "FAIL: $1: got [$2], expected [$3]"; status=1; fi
}

# Without a presses file the device counts as missing.
set +e
env -u VD_AWAKE_SIM_PRESSES "$sim" </dev/null >"$work/out" 2>"$work/err"
code=$?
set -e
expect "status without presses file" "$code" 1
expect "stdout without presses file" "$(cat "$work/out")" ""
expect "stderr without presses file" "$(cat "$work/err")" "VDINSTALLER_ACTIVITY_UNAVAILABLE"

# 100 bytes from a file: 64 then 36 bytes, then a silent end of input.
printf '%0100d' 0 >"$work/in"
set +e
VD_AWAKE_SIM_PRESSES="$work/presses" "$sim" <"$work/in" >"$work/out" 2>"$work/err"
code=$?
set -e
expect "status" "$code" 0
expect "stdout" "$(cat "$work/out")" $'VDINSTALLER_AWAKE\nVDINSTALLER_AWAKE_PULSE\nVDINSTALLER_AWAKE_PULSE'
expect "stderr" "$(cat "$work/err")" ""
expect "presses" "$(cat "$work/presses")" $'KEY_WAKEUP\nKEY_WAKEUP\nKEY_WAKEUP'
[[ $status == 0 ]] && echo "simulator ok"
exit $status
