#!/usr/bin/env bash
# A tablet bench by hand (root only). See README.md.
#   bench.sh start [--scenario NAME] [--authorized-key FILE]   start one in the background
#   bench.sh ssh [command...]                                   ssh root@10.11.99.1 with the password
#   bench.sh shell                                              a root shell on the tablet, without SSH
#   bench.sh unplug                                             pull the cable: the link goes down
#   bench.sh plug                                               plug it back in
#   bench.sh stop                                               take it down (checked)
#   bench.sh run [start options] -- PROGRAM [ARGS...]           start one, run PROGRAM inside its
#                                                               client network, stop it after
#   bench.sh tryout [start options] [-- WRAPPER...]             the whole try-out: a bench serving
#                                                               the test release's catalog and the
#                                                               test installer pointed at both
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
info=${VD_TABLET_BENCH_INFO:-/run/vd-tablet-bench.env}
program=${VD_TABLET_BENCH_PROGRAM:-$here/../../build/tests/tablet-bench/vd-tablet-bench}
installer=${VD_TRYOUT_INSTALLER:-$here/../../build/vd-installer-tryout}

load() {
  [[ -r $info ]] || { echo "bench.sh: no bench running ($info missing)" >&2; exit 1; }
  # shellcheck disable=SC1090
  . "$info"
}

case ${1:-} in
start)
  shift
  [[ ! -e $info ]] || { echo "bench.sh: a bench is already running ($info)" >&2; exit 1; }
  [[ -x $program ]] || { echo "bench.sh: build first: ninja -C build vd-tablet-bench" >&2; exit 1; }
  log=$(mktemp /tmp/vd-tablet-bench-log.XXXXXX)
  setsid "$program" "$info" "$@" >"$log" 2>&1 </dev/null &
  for _ in $(seq 100); do
    [[ -e $info ]] && break
    kill -0 $! 2>/dev/null || { cat "$log" >&2; rm -f "$log"; exit 1; }
    sleep 0.1
  done
  cat "$log"
  rm -f "$log"
  load
  echo "connect: $0 ssh    (or: nsenter --net=$BENCH_CLIENT_NETNS ssh root@10.11.99.1)"
  ;;
ssh)
  shift
  load
  exec nsenter --net="$BENCH_CLIENT_NETNS" -- env SSH_ASKPASS="$BENCH_DIR/askpass" \
    SSH_ASKPASS_REQUIRE=force ssh -F /dev/null -o UserKnownHostsFile="$BENCH_DIR/known_hosts" \
    -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes root@10.11.99.1 "$@"
  ;;
shell)
  load
  exec nsenter -t "$BENCH_TABLET_PID" -m -u -n -p -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/home/root /bin/sh -l
  ;;
run | tryout)
  mode=$1
  shift
  options=()
  while [[ $# -gt 0 && $1 != -- ]]; do
    options+=("$1")
    shift
  done
  if [[ $mode == run ]]; then
    [[ ${1:-} == -- && $# -gt 1 ]] || { echo "bench.sh run: name the program after --" >&2; exit 2; }
  else
    [[ -x $installer ]] || { echo "bench.sh: build first: ninja -C build vd-installer-tryout" >&2; exit 1; }
    options+=(--catalog)
  fi
  [[ ${1:-} != -- ]] || shift
  "$0" start "${options[@]}"
  trap '"$0" stop' EXIT
  load
  echo "password: $BENCH_DIR/password (root only)"
  command=("$@")
  # The try-out's installer, after any wrapper, reads the catalog the bench publishes.
  [[ $mode == run ]] || command+=("$installer" "$BENCH_CATALOG")
  status=0
  nsenter --net="$BENCH_CLIENT_NETNS" -- "${command[@]}" || status=$?
  exit "$status"
  ;;
unplug | plug)
  # The client's end of the veth pair: down, the tablet's end loses its carrier as at a pulled
  # cable, and the addresses stay for when it comes back.
  load
  if [[ $1 == unplug ]]; then
    nsenter --net="$BENCH_CLIENT_NETNS" -- ip link set eth0 down
    echo "bench.sh: cable pulled (the client's eth0 is down; $0 plug puts it back)"
  else
    nsenter --net="$BENCH_CLIENT_NETNS" -- ip link set eth0 up
    echo "bench.sh: cable plugged in (the client's eth0 is up)"
  fi
  ;;
stop)
  load
  kill -TERM "$BENCH_PID"
  for _ in $(seq 100); do
    kill -0 "$BENCH_PID" 2>/dev/null || exit 0
    sleep 0.1
  done
  echo "bench.sh: the bench (pid $BENCH_PID) did not stop" >&2
  exit 1
  ;;
*)
  sed -n '2,14p' "$0" >&2
  exit 2
  ;;
esac
