#!/usr/bin/env bash
# tools/screen-stages against a screen that the test draws frame by frame: the screen file is a
# pipe, so each look the shooter takes reads the next frame written, whatever the machine's load.
#   screen_stages_test.sh SOURCE_DIR
set -euo pipefail
shooter=$1/tools/screen-stages
top=$(mktemp -d /tmp/vd-screen-stages-test.XXXXXX)
shooter_pid=
finish() {
  if [[ -n $shooter_pid ]]; then kill -TERM "$shooter_pid" 2>/dev/null || true; fi
  rm -rf "$top"
}
trap finish EXIT
mkdir "$top/frames" "$top/shots" "$top/tmp"

# A 240 x 180 screen, black but for a 160 x 120 window at (40, 30):
#   plain     the window in one colour, before the page paints
#   half      stage 1 painted down to the window's middle, black below
#   stage1    the first stage, whole
#   stage2    another stage
#   caret     stage 2 with a caret drawn (well under one byte in a hundred)
#   flash     a third stage, painted for one look only
frame() {
  awk -v kind="$1" 'BEGIN {
    print "P3", 240, 180, 255
    for (y = 0; y < 180; y++) for (x = 0; x < 240; x++) {
      r = g = b = 0
      if (x >= 40 && x < 200 && y >= 30 && y < 150 && kind != "blank") {
        r = g = b = 244
        if (kind == "half" && y >= 90) r = g = b = 0
        else if ((kind == "half" || kind == "stage1") && y % 10 < 3 && x % 7 < 4) r = g = b = 30
        else if ((kind == "stage2" || kind == "caret") && y % 8 < 4 && x % 5 < 2) { r = 20; g = 90; b = 200 }
        else if (kind == "flash" && x < 120) { r = 200; g = 40; b = 40 }
        if (kind == "caret" && x >= 60 && x < 62 && y >= 50 && y < 60) r = g = b = 0
      }
      print r, g, b
    }
  }' | pnmtoxwd -directcolor 2>/dev/null >"$top/frames/$1.xwd"
}
for kind in blank plain half stage1 stage2 caret flash; do frame "$kind"; done

mkfifo "$top/screen"
TMPDIR=$top/tmp "$shooter" "$top/screen" "$top/shots" >"$top/log" 2>&1 &
shooter_pid=$!
# A frame is written once the look before has let go of the pipe, so that each look reads one frame
# whole; the last one (blank) once the shooter has dealt with the one before.
pipe_open() { [[ -n $(find /proc/[0-9]*/fd -lname "$top/screen" 2>/dev/null | head -n 1) ]]; }
for kind in blank plain half stage1 stage1 stage2 caret stage2 flash blank; do
  deadline=$((SECONDS + 10))
  while pipe_open && ((SECONDS < deadline)); do sleep 0.05; done
  timeout 10 cat "$top/frames/$kind.xwd" >"$top/screen" ||
    { echo "FAIL: the shooter stopped looking at the screen before frame $kind"; cat "$top/log"; exit 1; }
done
kill -TERM "$shooter_pid"
status=0
wait "$shooter_pid" || status=$?
shooter_pid=

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
((status == 0)) || fail "the shooter ended with $status when stopped"
# What a shot of each frame must hold: the frame cropped to what is drawn. Both sides as 8-bit
# colour, since a PNG keeps as few bits as the picture needs.
as_ppm() { pnmdepth 255 2>/dev/null | ppmtoppm 2>/dev/null; }
cropped() { xwdtopnm "$top/frames/$1.xwd" 2>/dev/null | pnmcrop -black 2>/dev/null | as_ppm; }
shots=("$top"/shots/*.png)
expected=(stage1 caret)
if ((${#shots[@]} != ${#expected[@]})); then
  fail "saved ${#shots[@]} screenshots, not ${#expected[@]}: $(ls "$top/shots")"
fi
for i in "${!expected[@]}"; do
  shot=$(printf '%s/shots/%02d.png' "$top" $((i + 1)))
  if [[ ! -e $shot ]] || ! cmp -s <(pngtopnm "$shot" 2>/dev/null | as_ppm) <(cropped "${expected[i]}"); then
    fail "$(basename "$shot") is not the frame ${expected[i]}"
  fi
done
[[ $(grep -c "screenshot: $top/shots/" "$top/log") == "${#shots[@]}" ]] ||
  fail "the shooter did not name each screenshot it saved: $(cat "$top/log")"
[[ -z $(ls -A "$top/tmp") ]] || fail "the shooter left its work behind: $(ls -A "$top/tmp")"
((failures == 0)) || exit 1
echo "screen stages: all checks hold"
