#!/usr/bin/env bash
# The helper's bytes must not depend on where the sources or the build folder are: build it again
# from copies of the sources in two unrelated folders and compare with the build's own output.
set -euo pipefail
cmake_bin=$1 clang=$2 helper_dir=$3 built=$4

work=$(mktemp -d /tmp/vd-awake-repro.XXXXXX)
trap 'rm -rf "$work"' EXIT

status=0
for place in first "second/a much/longer path"; do
  mkdir -p "$work/$place"
  cp -r "$helper_dir/src" "$work/$place/src"
  (cd "$work/$place" && "$cmake_bin" -DCLANG="$clang" -DSOURCE_DIR="$work/$place/src" \
    -DWORK_DIR="$work/$place/objects" -DOUTPUT="$work/$place/helper" \
    -P "$helper_dir/build_helper.cmake")
  if ! cmp "$built" "$work/$place/helper"; then
    echo "FAIL: a build in '$place' differs from $built"
    status=1
  fi
done

for text in "$work" "$helper_dir" "$(dirname "$built")" /tmp /work /home; do
  if grep -aqF "$text" "$built"; then
    echo "FAIL: $built contains the path $text"
    status=1
  fi
done
if [[ $status == 0 ]]; then echo "helper bytes identical from every folder ($(stat -c %s "$built") bytes)"; fi
exit $status
