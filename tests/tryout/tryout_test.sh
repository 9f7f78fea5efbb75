#!/usr/bin/env bash
# tools/tryout headless, without its set-up and build: it brings up the simulated tablet, the
# catalog served beside it and the installer's window on a virtual display, saves the window's
# first stage, and, whether stopped by Ctrl-C or by its window going away, leaves no process,
# mount, loop device, namespace or folder behind. Each run has a bench information file of its
# own, so a bench started by hand on the same machine is left alone.
#   tryout_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
[[ $(id -u) == 0 ]] || { echo "SKIP: the try-out needs root for the tablet bench"; exit 77; }
source_dir=$1
build_dir=$2
installer_program=$build_dir/vd-installer-tryout
top=$(mktemp -d /tmp/vd-tryout-test.XXXXXX)
free_kib=$(df -Pk "$top" | awk 'NR == 2 { print $4 }')
if ((free_kib < 1024 * 1024)); then
  rm -rf "$top"
  echo "SKIP: under 1 GiB free in $top"
  exit 77
fi
# Each try-out leads a process group of its own, as in a terminal, where Ctrl-C reaches the group.
set -m
tryout=
# Ctrl-C, then, when that does not stop it, the termination signal.
stop_tryout() {
  local signal deadline
  for signal in INT TERM; do
    kill -"$signal" -- "-$tryout" 2>/dev/null || break
    deadline=$((SECONDS + 60))
    while kill -0 "$tryout" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
    kill -0 "$tryout" 2>/dev/null || break
  done
  wait "$tryout" 2>/dev/null || true
}
finish() {
  # A failed check must not leave the try-out running.
  if [[ -n $tryout ]]; then stop_tryout; fi
  rm -rf "$top"
}
trap finish EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Processes of this run: the run's folder in their environment, through the mark that the test
# gives the try-out (its processes inherit it) or the bench's folder (the tablet's have it).
processes_of() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qF "$1"; then
      echo "$pid $({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)"
    fi
  done
}

# Clock ticks since boot, as /proc/PID/stat counts a process's start.
ticks_now() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%d\n", $1 * hz }' /proc/uptime; }

# Processes in any of the namespaces named (as readlink shows them: "net:[4026532...]") that
# started before the tick given: once a namespace is gone its number can name a new one.
processes_in() {
  local before=$1 link ns pid started wanted
  shift
  for link in /proc/[0-9]*/ns/{net,pid,mnt}; do
    ns=$(readlink "$link" 2>/dev/null) || continue
    for wanted in "$@"; do
      [[ $ns == "$wanted" ]] || continue
      pid=${link#/proc/}
      pid=${pid%%/*}
      started=$({ sed 's/.*) //' "/proc/$pid/stat"; } 2>/dev/null | cut -d' ' -f20)
      if [[ -z $started ]] || ((started > before)); then continue; fi
      echo "$pid $ns $({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)"
    done
  done
}

# The catalog's release index, fetched as the installer would from inside the client network.
fetch_release_index() {
  local pem=$1/ca.pem
  node -e 'const f = require(process.argv[1]);
           require("fs").writeFileSync(process.argv[2], f.root_certificates_pem);
           console.log(f.build_config.release_index_url);
           for (const line of f.connect_to) console.log(line);' \
    "$BENCH_CATALOG" "$pem" >"$1/catalog"
  local url connect
  { read -r url && read -r connect; } <"$1/catalog"
  nsenter --net="$BENCH_CLIENT_NETNS" -- curl -sS --max-time 10 --cacert "$pem" \
    --connect-to "$connect" -o "$1/index" -w '%{http_code}' "$url" 2>&1 || true
}

run_case() {
  local name=$1 dir=$top/$1
  local log=$dir/tryout.log info=$dir/bench.env shots=$dir/shots
  mkdir -p "$dir/tmp"
  env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$dir/tmp" VD_TABLET_BENCH_INFO="$info" \
    VD_TRYOUT_TEST_MARK="$dir" XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache" \
    "$source_dir/tools/tryout" --no-build --build-dir "$build_dir" --shots "$shots" \
    >"$log" 2>&1 </dev/null &
  tryout=$!

  local deadline=$((SECONDS + 120))
  until grep -q "the window is up" "$log" && compgen -G "$shots/*.png" >/dev/null; do
    if ! kill -0 "$tryout" 2>/dev/null || ((SECONDS > deadline)); then
      fail "$name: the window never came up; the try-out said:"
      cat "$log"
      return
    fi
    sleep 0.2
  done

  # ---- while it runs ----
  grep -q "no display" "$log" || fail "$name: the try-out did not say it runs without a display"
  grep -qF "$shots" "$log" || fail "$name: the try-out did not say where the screenshots go"
  local shot
  shot=$(compgen -G "$shots/*.png" | head -n 1)
  # A blank screen is never saved: the first shot is the window, cropped to it.
  local width height
  read -r width height < <(pngtopnm "$shot" | head -c 64 | sed -n 2p)
  ((width >= 600 && height >= 400)) || fail "$name: the first screenshot is $width x $height"

  [[ -r $info ]] || { fail "$name: no bench information in $info"; cat "$log"; return; }
  # shellcheck disable=SC1090
  . "$info"
  kill -0 "$BENCH_PID" 2>/dev/null || fail "$name: the bench (pid $BENCH_PID) is not running"
  # The bench's namespaces, that must be gone afterwards.
  local namespaces=(
    "$(readlink "$BENCH_CLIENT_NETNS")" "$(readlink "/proc/$BENCH_TABLET_PID/ns/net")"
    "$(readlink "/proc/$BENCH_TABLET_PID/ns/pid")" "$(readlink "/proc/$BENCH_TABLET_PID/ns/mnt")"
  )
  [[ $BENCH_DIR == "$dir/tmp/"* ]] || fail "$name: the bench's folder $BENCH_DIR"
  local status
  status=$(fetch_release_index "$dir")
  [[ $status == 200 ]] || fail "$name: the catalog's release index answered: $status"

  grep -qF "$BENCH_DIR/password" "$log" ||
    fail "$name: the try-out did not say where the password is"
  # The password file is the pattern, so that the password never reaches a command line.
  if grep -qFf "$BENCH_DIR/password" "$log"; then fail "$name: the try-out showed the password"; fi
  grep -q "Verdane/runs/install-\*/backup" "$log" ||
    fail "$name: the try-out did not say where the backup goes"

  local installer
  installer=$(processes_of "$dir" | grep -F " $installer_program $BENCH_CATALOG" | cut -d' ' -f1 ||
    true)
  if [[ $installer != +([0-9]) ]]; then
    fail "$name: not one installer runs on $BENCH_CATALOG: $installer"
  else
    [[ $(readlink "/proc/$installer/ns/net") == "${namespaces[0]}" ]] ||
      fail "$name: the installer runs in $(readlink "/proc/$installer/ns/net"), not in the" \
        "bench's client network ${namespaces[0]}"
    # The installer reaches a logind for its sleep protection: the machine's, or the stand-in on
    # the private bus the try-out started where there is none.
    local bus
    bus=$(tr '\0' '\n' <"/proc/$installer/environ" | sed -n 's/^DBUS_SYSTEM_BUS_ADDRESS=//p')
    if [[ ! -S /run/dbus/system_bus_socket ]]; then
      [[ -n $bus ]] || fail "$name: no private system bus for the installer"
      grep -q "private bus" "$log" || fail "$name: the try-out did not say it started a private bus"
    fi
    nsenter --net="$BENCH_CLIENT_NETNS" -- env ${bus:+DBUS_SYSTEM_BUS_ADDRESS="$bus"} \
      dbus-send --system --print-reply --reply-timeout=5000 --dest=org.freedesktop.login1 \
      /org/freedesktop/login1 org.freedesktop.DBus.Peer.Ping >/dev/null ||
      fail "$name: no logind answers on the installer's system bus"
  fi

  local display
  display=$(sed -n 's/.*DISPLAY=:\([0-9]*\) .*/\1/p' "$log" | head -n 1)
  # The display's server, as its lock file names it: another test may take the number after it.
  local server='' running
  if [[ -n $display ]]; then server=$({ tr -d ' ' <"/tmp/.X$display-lock"; } 2>/dev/null); fi
  running=$(processes_of "$dir")
  if [[ -z $server ]] || ! grep -q "^$server Xvfb " <<<"$running"; then
    fail "$name: no virtual display of the try-out's own named (:$display)"
  fi
  local ns
  for ns in "${namespaces[@]}"; do
    [[ $ns == *:\[*\] ]] || fail "$name: a namespace of the bench is unreadable: '$ns'"
  done
  [[ -n $running ]] || fail "$name: the try-out's processes are not marked"

  # ---- the stop ----
  local stopped_at
  stopped_at=$(ticks_now)
  case $name in
  ctrl-c) kill -INT -- "-$tryout" ;;
  window-gone)
    # The window's connection cut, with the display access the try-out gives a driver.
    local xauthority window
    xauthority=$(sed -n 's/.*XAUTHORITY=\([^ ]*\).*/\1/p' "$log" | head -n 1)
    window=$(DISPLAY=:$display XAUTHORITY=$xauthority xwininfo -root -tree |
      awk '/"Verdane - Installer/ { print $1; exit }')
    DISPLAY=:$display XAUTHORITY=$xauthority xkill -id "$window" >/dev/null ||
      fail "$name: cannot close the window $window"
    ;;
  esac
  deadline=$((SECONDS + 60))
  while kill -0 "$tryout" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
  if kill -0 "$tryout" 2>/dev/null; then
    fail "$name: the try-out did not stop within 60 s"
    stop_tryout
  fi
  wait "$tryout" || true
  tryout=
  if ! grep -q "stopped everything" "$log"; then
    fail "$name: the try-out did not say it stopped"
    cat "$log"
  fi

  # ---- nothing left ----
  local left
  left=$(processes_of "$dir")
  [[ -z $left ]] || fail "$name: processes left: $left"
  left=$(processes_in "$stopped_at" "${namespaces[@]}")
  [[ -z $left ]] || fail "$name: processes left in the bench's namespaces: $left"
  left=$(grep -F "$dir" /proc/self/mountinfo || true)
  [[ -z $left ]] || fail "$name: mounts left: $left"
  left=$(losetup -l -n -O NAME,BACK-FILE | grep -F "$dir" || true)
  [[ -z $left ]] || fail "$name: loop devices left: $left"
  [[ ! -e $info ]] || fail "$name: the bench information file is left"
  left=$(ls -A "$dir/tmp")
  [[ -z $left ]] || fail "$name: left in the temporary folder: $left"
  if [[ -n $server && $({ tr -d ' ' <"/tmp/.X$display-lock"; } 2>/dev/null) == "$server" ]]; then
    fail "$name: the virtual display :$display is left"
  fi
  [[ -n $(compgen -G "$shots/*.png") ]] || fail "$name: the screenshots went with the rest"
}

for name in ctrl-c window-gone; do run_case "$name"; done
((failures == 0)) || exit 1
echo "tryout: all checks hold"
