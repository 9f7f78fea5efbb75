#!/usr/bin/env bash
# The host payload archive check over a GNU tar archive (default 1 GiB: 1,024 small files, the rest
# in 64 MiB files) against `openssl dgst -sha256` and `sha256sum` over the same file, in one run;
# then the check's peak memory on that archive and on one a sixteenth of its size.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
ninja -C build payload_archive_bench >/dev/null
work=$(mktemp -d /var/tmp/vd-payload-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

make_archive() { # make_archive NAME SIZE_MIB
  local tree=$work/tree-$1 left=$(($2 * 1048576 - 1024 * 8192))
  mkdir -p "$tree/usr/lib" "$tree/etc/small"
  for i in $(seq 1 1024); do head -c 8192 /dev/urandom >"$tree/etc/small/f$i"; done
  local n=0
  while ((left > 0)); do
    local chunk=$((left < 67108864 ? left : 67108864))
    head -c "$chunk" /dev/urandom >"$tree/usr/lib/big$n"
    left=$((left - chunk))
    n=$((n + 1))
  done
  find "$tree" -type d -exec chmod 755 {} +
  find "$tree" -type f -exec chmod 644 {} +
  tar --numeric-owner --owner=0 --group=0 --sort=name -cf "$work/$1.tar" -C "$tree" .
  rm -rf "$tree"
}
make_archive large "$size_mib"
make_archive small $((size_mib / 16))
file=$work/large.tar
cat "$file" >/dev/null

# shellcheck source=bench/best_seconds.sh
source bench/best_seconds.sh
ours=$(best_seconds build/bench/payload_archive_bench "$file")
openssl_s=$(best_seconds openssl dgst -sha256 "$file")
coreutils_s=$(best_seconds sha256sum "$file")
bytes=$(stat -c %s "$file")
printf 'archive %s bytes\n' "$bytes"
printf 'check      %8.1f MB/s\n' "$(echo "$bytes / $ours / 1000000" | bc -l)"
printf 'openssl    %8.1f MB/s\n' "$(echo "$bytes / $openssl_s / 1000000" | bc -l)"
printf 'sha256sum  %8.1f MB/s\n' "$(echo "$bytes / $coreutils_s / 1000000" | bc -l)"
printf 'check/openssl   %.3f\n' "$(echo "$openssl_s / $ours" | bc -l)"
printf 'check/sha256sum %.3f\n' "$(echo "$coreutils_s / $ours" | bc -l)"
printf 'large: '; build/bench/payload_archive_bench "$file"
printf 'small: '; build/bench/payload_archive_bench "$work/small.tar"
