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
exec "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=512 -malloc_limit_mb=16 -max_len=65536 \
  -timeout=10 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$corpus"
