#!/usr/bin/env bash
# The tablet build under user-mode emulation, in a private mount namespace whose /dev holds no
# uinput node (or a node that is no input device): only the unavailability marker on standard
# error, nothing on standard output, exit status 1.
set -euo pipefail
qemu=$1 helper=$2

if [[ $(id -u) != 0 ]]; then echo "SKIP: needs root for a private mount namespace"; exit 77; fi
if [[ ! -x $qemu ]]; then echo "FAIL: qemu-aarch64 user emulation not found ($qemu)"; exit 1; fi

work=$(mktemp -d /tmp/vd-awake-qemu.XXXXXX)
trap 'rm -rf "$work"' EXIT

: >"$work/stdin"
status=0
for case in missing not-an-input-device; do
  set +e
  unshare --mount --propagation private -- bash -c '
    set -e
    mount -t tmpfs vd-test-dev /dev
    if [[ $1 == not-an-input-device ]]; then mknod -m 666 /dev/uinput c 1 3; fi
    exec "$2" "$3" </"$4"/stdin >"$4/stdout" 2>"$4/stderr"
  ' sandbox "$case" "$qemu" "$helper" "$work"
  code=$?
  set -e
  expected_stderr=$'VDINSTALLER_ACTIVITY_UNAVAILABLE'
  if [[ $code != 1 ]]; then echo "FAIL ($case): exit status $code, expected 1"; status=1; fi
  if [[ -s $work/stdout ]]; then echo "FAIL ($case): standard output not empty"; status=1; fi
  if [[ "$(cat "$work/stderr"; echo .)" != "$expected_stderr"$'\n.' ]]; then
    echo "FAIL ($case): standard error was:"; cat -A "$work/stderr"; status=1
  fi
  [[ $status == 0 ]] && echo "ok: $case"
done
exit $status
