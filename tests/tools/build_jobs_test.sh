#!/usr/bin/env bash
# tools/build-jobs: one build job per 2 GiB of available memory, at least one, at most one per core.
set -euo pipefail
tool=$(cd "$(dirname "$0")/../.." && pwd)/tools/build-jobs
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

failures=0
# available KiB, cores, expected jobs
cases=(
  "24680700 15 11"  # 23.5 GiB: memory allows 11 of the 15 cores
  "2097152 15 1"    # exactly one job's worth
  "1048576 15 1"    # less than one job's worth still builds
  "104857600 4 4"   # plenty of memory: one per core
  "6291455 8 2"     # just under three jobs' worth
)
for c in "${cases[@]}"; do
  read -r available cores expected <<<"$c"
  printf 'MemTotal:       99999999 kB\nMemFree:        1 kB\nMemAvailable:   %s kB\n' "$available" \
    >"$dir/meminfo"
  # nproc answers OMP_NUM_THREADS when it is set.
  got=$(VD_MEMINFO="$dir/meminfo" OMP_NUM_THREADS="$cores" "$tool")
  if [[ $got != "$expected" ]]; then
    echo "FAIL: $available KiB available, $cores cores: $got jobs, expected $expected"
    failures=$((failures + 1))
  fi
done
# Without the figure (an old kernel or an odd /proc) it falls back to one job per core.
printf 'MemTotal:       99999999 kB\n' >"$dir/meminfo"
got=$(VD_MEMINFO="$dir/meminfo" OMP_NUM_THREADS=6 "$tool")
if [[ $got != 6 ]]; then
  echo "FAIL: no MemAvailable: $got jobs, expected 6"
  failures=$((failures + 1))
fi
((failures == 0)) || exit 1
echo "build-jobs: all cases hold"
