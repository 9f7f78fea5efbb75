#!/bin/sh
# Runs the payload archive fuzzer for a bounded time from the committed corpus. New inputs and any
# crash land in the work folder, never in the source tree. Fails on a crash, a leak, or memory use
# beyond the limits.
set -eu
fuzzer=$1
corpus=$2
work=$3
seconds=$4
rm -rf "$work"
mkdir -p "$work/corpus"
# Value profiles let the fuzzer solve the numeric comparisons of the header rules (sizes, modes).
exec "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=512 -malloc_limit_mb=16 -max_len=65536 \
  -use_value_profile=1 -timeout=10 -print_final_stats=1 -artifact_prefix="$work/" \
  "$work/corpus" "$corpus"
