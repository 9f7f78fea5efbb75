// Uploads one file of 512 MiB (or the MiB given as the first argument) to the simulated tablet,
// first with `upload_to_tablet`, then with the OpenSSH client as `ssh root@... 'cat > file'` in the
// same run, and prints both rates, their ratio and this process's peak memory. The verified upload
// also proves the file with the tablet's sha256sum and moves it into place, which the reference
// does not do, so its write phase (up to the tablet-side digest) is reported on its own as well,
// against the reference without its connection and login. Needs root (the tablet runs
// in private namespaces).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "device/tablet_session.hpp"
#include "device/uploads.hpp"
#include "host/diagnostics.hpp"
#include "bench_tablet.hpp"
#include "tablet_bench.hpp"

using namespace vd::runtime;
using namespace vd::tablet_bench;
namespace fs = std::filesystem;
using namespace vd::bench;

namespace {}  // namespace

int main(int argc, char** argv) {
  if (!have_root()) {
    std::puts("upload_throughput: needs root (the simulated tablet runs in private namespaces)");
    return 0;
  }
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const std::uint64_t total = mib * kMiB;
  auto started = TabletBench::start(Scenario::paper_pro());
  if (!started.ok()) {
    std::fprintf(stderr, "bench did not start: %s\n", started.error().joined().c_str());
    return 1;
  }
  auto bench = std::move(*started);
  const fs::path local = bench->dir() / "upload-source.img";
  const std::string digest = make_pattern_file(local, total);

  // The reference logs in with a key of its own; the tablet keeps the files in its RAM /tmp.
  auto ssh = prepare_reference_ssh(*bench);
  if (!ssh.ok()) {
    std::fprintf(stderr, "%s\n", ssh.error().joined().c_str());
    return 1;
  }

  double ours_total = 0, ours_stream = 0;
  long rss_before = 0, rss_after = 0;
  {
    auto scope = bench->enter_client();
    auto session = connect_installer(*bench);
    if (!session.ok()) {
      std::fprintf(stderr, "%s\n", session.error().joined().c_str());
      return 1;
    }
    // The log tells when the write ended: the digest command starts right after it.
    auto logger = open_diagnostic_log(bench->dir() / "bench-log", "upload-bench");
    if (!logger.ok()) return 1;
    session->diagnostics = *logger;
    rss_before = peak_rss_kib();
    const std::uint64_t start_ms = unix_time_ms();
    auto start = Clock::now();
    auto status = session->upload_to_tablet(local, "/tmp/verified.img", 0644, digest, nullptr);
    auto end = Clock::now();
    rss_after = peak_rss_kib();
    if (!status.ok()) {
      std::fprintf(stderr, "upload failed: %s\n", status.error().joined().c_str());
      return 1;
    }
    ours_total = seconds_between(start, end);
    std::ifstream log(logger->current_log_path());
    std::string line;
    int started = 0;
    while (std::getline(log, line)) {
      if (line.find("\"event\":\"remote_command_started\"") == std::string::npos) continue;
      if (++started != 2) continue;
      auto at = line.find("\"time_unix_ms\":") + 15;
      ours_stream =
          static_cast<double>(std::strtoull(line.c_str() + at, nullptr, 10) - start_ms) / 1000.0;
    }
    session->close();
  }
  if (!bench->run_on_tablet("rm -f /tmp/verified.img").ok()) return 1;

  const std::string reference = *ssh + " 'cat > /tmp/reference.img' < " + local.string();
  // What the reference spends on connecting and logging in, without data.
  auto start = Clock::now();
  auto empty = bench->run_client_command(
      {"sh", "-c", reference.substr(0, reference.find(" 'cat")) + " true"});
  const double overhead = seconds_between(start, Clock::now());
  if (!empty.ok() || empty->exit_status != 0) return 1;
  start = Clock::now();
  auto ran = bench->run_client_command({"sh", "-c", reference});
  double theirs = seconds_between(start, Clock::now());
  if (!ran.ok() || ran->exit_status != 0) {
    std::fprintf(stderr, "the OpenSSH client failed: %s\n",
                 ran.ok() ? ran->stderr_text.c_str() : ran.error().joined().c_str());
    return 1;
  }
  std::error_code ec;
  fs::remove(local, ec);

  const double mb = static_cast<double>(total) / 1e6;
  std::printf("bytes uploaded:                 %llu\n", static_cast<unsigned long long>(total));
  const double net = theirs - overhead;
  std::printf("OpenSSH client, cat > file:     %.0f MB/s (%.2f s, %.2f s of it connecting)\n",
              mb / theirs, theirs, overhead);
  std::printf("OpenSSH client, data only:      %.0f MB/s (%.2f s)\n", mb / net, net);
  std::printf("upload_to_tablet, whole:        %.0f MB/s (%.2f s), %.1f%% of OpenSSH's whole run\n",
              mb / ours_total, ours_total, 100.0 * theirs / ours_total);
  std::printf("upload_to_tablet, write phase:  %.0f MB/s (%.2f s), %.1f%% of OpenSSH data only\n",
              mb / ours_stream, ours_stream, 100.0 * net / ours_stream);
  std::printf("peak memory:                    %ld KiB before the upload, %ld KiB after\n",
              rss_before, rss_after);
  return 0;
}
