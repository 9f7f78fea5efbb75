#!/usr/bin/env bash
# SHA-256 of a file (default 1 GiB) by our digest, openssl and sha256sum, in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
ninja -C build sha256_bench >/dev/null
file=$(mktemp /var/tmp/vd-sha-bench.XXXXXX)
trap 'rm -f "$file"' EXIT
head -c $((size_mib * 1048576)) /dev/urandom >"$file"
cat "$file" >/dev/null
# shellcheck source=bench/best_seconds.sh
source bench/best_seconds.sh
ours=$(best_seconds build/bench/sha256_bench "$file")
openssl_s=$(best_seconds openssl dgst -sha256 "$file")
coreutils_s=$(best_seconds sha256sum "$file")
build/bench/sha256_bench "$file"
bytes=$((size_mib * 1048576))
printf 'ours       %8.1f MB/s\n' "$(echo "$bytes / $ours / 1000000" | bc -l)"
printf 'openssl    %8.1f MB/s\n' "$(echo "$bytes / $openssl_s / 1000000" | bc -l)"
printf 'sha256sum  %8.1f MB/s\n' "$(echo "$bytes / $coreutils_s / 1000000" | bc -l)"
printf 'ours/openssl   %.3f\n' "$(echo "$openssl_s / $ours" | bc -l)"
printf 'ours/sha256sum %.3f\n' "$(echo "$coreutils_s / $ours" | bc -l)"
