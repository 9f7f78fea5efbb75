// SHA-256 throughput of our digest over a file, for comparison with openssl and sha256sum.
#include <cstdio>
#include <vector>

#include "bench_support.hpp"
#include "host/digest.hpp"
#include "platform/files.hpp"

// Streams the file through one running digest in pieces of at most 1 MiB, so the buffer does not
// grow with the file; the clock covers the reads as well as the hashing.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sha256_bench FILE\n");
    return 2;
  }
  auto file = vd::platform::open_regular_local_file(argv[1]);
  if (!file.ok()) {
    std::fprintf(stderr, "%s\n", file.error().joined().c_str());
    return 1;
  }
  std::vector<char> buffer(1 << 20);
  vd::runtime::Sha256 hasher;
  std::size_t total = 0;
  auto start = vd::bench::Clock::now();
  for (;;) {
    auto n = file->read_some(buffer.data(), buffer.size());
    if (!n.ok()) return 1;
    // Zero bytes mark the end of the file. A short read is fine, as only the bytes received are
    // hashed and counted.
    if (*n == 0) break;
    hasher.update(buffer.data(), *n);
    total += *n;
  }
  std::string digest = hasher.finish_hex();
  double seconds = vd::bench::seconds_since(start);
  std::printf("%s %zu bytes %.3f s %.1f MB/s maxrss %ld KiB\n", digest.c_str(), total, seconds,
              total / seconds / 1e6, vd::bench::peak_rss_kib());
  return 0;
}
