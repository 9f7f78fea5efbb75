#!/usr/bin/env bash
# bench.sh unplug and plug: the client's end of the link goes down (the tablet's end loses its
# carrier, and nothing reaches the tablet) and comes back (the tablet answers again).
#   bench_cable_test.sh VD_TABLET_BENCH_PROGRAM
set -euo pipefail
[[ $(id -u) == 0 ]] || { echo "SKIP: the tablet bench needs root"; exit 77; }
bench=$(cd "$(dirname "$0")" && pwd)/bench.sh
dir=$(mktemp -d /tmp/vd-bench-cable-test.XXXXXX)
export VD_TABLET_BENCH_INFO=$dir/bench.env VD_TABLET_BENCH_PROGRAM=$1
trap '[[ ! -e $VD_TABLET_BENCH_INFO ]] || "$bench" stop; rm -rf "$dir"' EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

"$bench" start >/dev/null
# shellcheck disable=SC1090
. "$VD_TABLET_BENCH_INFO"

client_link() { nsenter --net="$BENCH_CLIENT_NETNS" -- ip -o link show eth0; }
tablet_link() { nsenter --net="/proc/$BENCH_TABLET_PID/ns/net" -- ip -o link show eth0; }
# The first bytes of the tablet's sshd greeting, or the reason none came.
greeting() {
  nsenter --net="$BENCH_CLIENT_NETNS" -- timeout 5 bash -c \
    'exec 3<>/dev/tcp/10.11.99.1/22 && head -c 4 <&3' 2>&1 || true
}

[[ $(greeting) == SSH- ]] || fail "the tablet did not answer before the cable was pulled"

for round in 1 2; do
  out=$("$bench" unplug)
  [[ $out == *"cable pulled"* ]] || fail "round $round: unplug said: $out"
  [[ $(client_link) == *"state DOWN"* ]] || fail "round $round: after unplug: $(client_link)"
  [[ $(tablet_link) == *NO-CARRIER* ]] || fail "round $round: after unplug, tablet: $(tablet_link)"
  answer=$(greeting)
  [[ $answer == *"unreachable"* ]] || fail "round $round: with the cable pulled: $answer"

  out=$("$bench" plug)
  [[ $out == *"cable plugged in"* ]] || fail "round $round: plug said: $out"
  [[ $(client_link) == *"state UP"* ]] || fail "round $round: after plug: $(client_link)"
  [[ $(tablet_link) != *NO-CARRIER* ]] || fail "round $round: after plug, tablet: $(tablet_link)"
  answer=$(greeting)
  [[ $answer == SSH- ]] || fail "round $round: with the cable back the tablet gave: $answer"
done

# Without a bench there is nothing to pull.
"$bench" stop
if out=$("$bench" unplug 2>&1); then fail "unplug without a bench succeeded: $out"; fi
[[ $out == *"no bench running"* ]] || fail "unplug without a bench said: $out"

((failures == 0)) || exit 1
echo "bench cable: all checks hold"
