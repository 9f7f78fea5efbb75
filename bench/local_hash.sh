#!/usr/bin/env bash
# Local hashing with progress (default 1 GiB) against `openssl dgst -sha256` on the same file.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
ninja -C build local_hash_bench >/dev/null
file=$(mktemp /var/tmp/vd-local-hash.XXXXXX)
trap 'rm -f "$file"' EXIT
head -c $((size_mib * 1048576)) /dev/urandom >"$file"
cat "$file" >/dev/null
# shellcheck source=bench/best_seconds.sh
source bench/best_seconds.sh
ours=$(best_seconds build/bench/local_hash_bench "$file")
openssl_s=$(best_seconds openssl dgst -sha256 "$file")
ours_digest=$(build/bench/local_hash_bench "$file")
openssl_digest=$(openssl dgst -sha256 -r "$file")
echo "$ours_digest"
if [ "${ours_digest%% *}" != "${openssl_digest%% *}" ]; then
  echo "digests differ" >&2
  exit 1
fi
bytes=$((size_mib * 1048576))
printf 'ours (with progress) %8.1f MB/s\n' "$(echo "$bytes / $ours / 1000000" | bc -l)"
printf 'openssl dgst         %8.1f MB/s\n' "$(echo "$bytes / $openssl_s / 1000000" | bc -l)"
printf 'ours/openssl         %.3f\n' "$(echo "$openssl_s / $ours" | bc -l)"
