// The host payload archive check over one archive: its rate and this process's peak memory.
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "bench_support.hpp"
#include "execution/payload_check.hpp"

// Times one call of the archive check and takes the file count from the manifest it returns; a
// failed check prints its error and exits 1 without figures.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: payload_archive_bench ARCHIVE\n");
    return 2;
  }
  long rss_before = vd::bench::peak_rss_kib();
  auto start = vd::bench::Clock::now();
  auto manifests = vd::runtime::verify_host_payload_archive(argv[1]);
  double seconds = vd::bench::seconds_since(start);
  if (!manifests.ok()) {
    std::fprintf(stderr, "%s\n", manifests.error().joined().c_str());
    return 1;
  }
  std::size_t files = 0;
  // Counts newlines, so a last line without one is not counted.
  for (char c : manifests->file_manifest) files += c == '\n';
  // The rate is over the archive's size on disk, not that of its unpacked contents.
  auto bytes = std::filesystem::file_size(argv[1]);
  std::printf("%zu files %ju bytes %.3f s %.1f MB/s maxrss %ld KiB (before the check %ld KiB)\n",
              files, static_cast<std::uintmax_t>(bytes), seconds, bytes / seconds / 1e6,
              vd::bench::peak_rss_kib(), rss_before);
  return 0;
}
