// SHA-256 of a host file through the installer's local hashing with its per-piece progress, for
// comparison with `openssl dgst -sha256` on the same file.
#include <cstdio>

#include "bench_support.hpp"
#include "execution/local_hashing.hpp"

namespace {

class CountingSink : public vd::runtime::ProgressSink {
 public:
  void emit_progress_step(vd::runtime::ProgressStep) override { ++reports; }
  void record_operation_milestone(vd::runtime::OperationMilestone) override {}
  long reports = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: local_hash_bench FILE\n");
    return 2;
  }
  CountingSink sink;
  vd::runtime::StepProgressReporter reporter("Download", sink, 0, 1, 0, 1, 1);
  auto start = vd::bench::Clock::now();
  auto digest =
      vd::runtime::hash_local_file(argv[1], vd::runtime::LocalHashProgress::Verifying, &reporter);
  double seconds = vd::bench::seconds_since(start);
  if (!digest.ok()) {
    std::fprintf(stderr, "%s\n", digest.error().joined().c_str());
    return 1;
  }
  std::printf("%s %.3f s %ld progress reports maxrss %ld KiB\n", digest->c_str(), seconds,
              sink.reports, vd::bench::peak_rss_kib());
  return 0;
}
