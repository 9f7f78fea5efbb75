// The two bulk paths of a root partition on a full-size simulated tablet (3,338 MiB slots), in one
// run: the backup (tablet to computer, `read_block_device`, hashed as it streams) against
// `ssh root@10.11.99.1 'dd if=/dev/mmcblk0p3 bs=1M' > file`, and the write-back
// (`write_block_device`) against `ssh root@10.11.99.1 'dd of=/dev/mmcblk0p3 bs=1M' < file` fed
// from the same file (and once more with the write-back's own final flush, `conv=fsync`). Prints
// the rates, the ratios, this process's peak memory over its start and the progress reports per
// second that reach the caller. Needs root and about 11 GB of free disk. A first argument gives a
// smaller root in MiB for quick runs (0: full size), a second the number of rounds (default 2).
// Each round runs every side once, every other round in the reverse order; the ratios come from
// the best runs, and the median and range of each side are printed beside them, since a shared
// machine spreads single runs widely.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "bench_tablet.hpp"
#include "device/tablet_session.hpp"
#include "tablet_bench.hpp"

using namespace vd::runtime;
using namespace vd::tablet_bench;
using namespace vd::bench;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPartition = "/dev/mmcblk0p3";
constexpr std::uint64_t kNeededDiskBytes = 11ull * 1000 * 1000 * 1000;

// The runs of one side, in seconds.
struct Runs {
  std::vector<double> seconds;
  double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double median() const {
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  double worst() const { return *std::max_element(seconds.begin(), seconds.end()); }
};

struct Counted {
  std::uint64_t reports = 0;
  ByteProgress callback() {
    return [this](std::uint64_t, std::uint64_t) { ++reports; };
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!have_root()) {
    std::puts(
        "block_device_throughput: needs root (the simulated tablet runs in private namespaces)");
    return 0;
  }
  const fs::path temp = fs::temp_directory_path();
  if (free_bytes(temp) < kNeededDiskBytes) {
    std::fprintf(stderr, "block_device_throughput: needs %llu bytes free under %s, has %llu\n",
                 static_cast<unsigned long long>(kNeededDiskBytes), temp.c_str(),
                 static_cast<unsigned long long>(free_bytes(temp)));
    return 1;
  }
  // A smaller root for quick runs: the MiB given as the first argument.
  Scenario scenario = Scenario::full_size();
  if (argc > 1 && std::strtoull(argv[1], nullptr, 10) > 0) {
    scenario.root_partition_bytes = std::strtoull(argv[1], nullptr, 10) * kMiB;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  auto started = TabletBench::start(scenario);
  if (!started.ok()) {
    std::fprintf(stderr, "bench did not start: %s\n", started.error().joined().c_str());
    return 1;
  }
  auto bench = std::move(*started);
  const std::uint64_t total = scenario.root_partition_bytes;
  // Real bytes on the partition, not holes, so that both sides read what a tablet would.
  if (!bench
           ->run_on_tablet("dd if=/dev/urandom of=/dev/mmcblk0p3 bs=1M count=" +
                           std::to_string(total / kMiB) + " 2>/dev/null")
           .ok()) {
    std::fprintf(stderr, "cannot fill the partition\n");
    return 1;
  }

  auto ssh = prepare_reference_ssh(*bench);
  if (!ssh.ok()) {
    std::fprintf(stderr, "%s\n", ssh.error().joined().c_str());
    return 1;
  }
  auto reference = [&](const std::string& command) -> double {
    auto start = Clock::now();
    auto ran = bench->run_client_command({"sh", "-c", *ssh + " " + command});
    const double seconds = seconds_since(start);
    if (!ran.ok() || ran->exit_status != 0) {
      std::fprintf(stderr, "the OpenSSH client failed: %s\n",
                   ran.ok() ? ran->stderr_text.c_str() : ran.error().joined().c_str());
      std::exit(1);
    }
    return seconds;
  };

  const fs::path ours_image = bench->dir() / "root_b.img";
  const fs::path their_image = bench->dir() / "reference-root_b.img";
  const std::string partition(kPartition);
  Counted read_reports, write_reports;
  std::string digest;
  std::uint64_t sent = 0;
  // Each run starts after the host's dirty pages are on disk, so that neither side pays for the
  // other's writes.
  Runs ours_read, ours_write, their_read, their_write, their_synced_write;
  const long rss_start = peak_rss_kib();
  long rss_after = 0;
  {
    auto scope = bench->enter_client();
    auto session = connect_installer(*bench);
    if (!session.ok()) {
      std::fprintf(stderr, "%s\n", session.error().joined().c_str());
      return 1;
    }
    auto timed = [](Runs& runs, const std::function<void()>& run) {
      ::sync();
      auto start = Clock::now();
      run();
      runs.seconds.push_back(seconds_since(start));
    };
    auto ours_backup = [&] {
      std::error_code ec;
      fs::remove(ours_image, ec);
      read_reports.reports = 0;
      timed(ours_read, [&] {
        auto read =
            session->read_block_device(partition, total, ours_image, read_reports.callback());
        if (!read.ok()) {
          std::fprintf(stderr, "backup failed: %s\n", read.error().joined().c_str());
          std::exit(1);
        }
        digest = *read;
      });
    };
    auto ours_write_back = [&] {
      write_reports.reports = 0;
      timed(ours_write, [&] {
        auto image = vd::platform::open_regular_local_file(ours_image);
        if (!image.ok()) {
          std::fprintf(stderr, "write-back failed: %s\n", image.error().joined().c_str());
          std::exit(1);
        }
        auto wrote =
            session->write_block_device(partition, *image, total, write_reports.callback());
        if (!wrote.ok()) {
          std::fprintf(stderr, "write-back failed: %s\n", wrote.error().joined().c_str());
          std::exit(1);
        }
        sent = *wrote;
      });
    };
    auto their_backup = [&] {
      timed(their_read,
            [&] { reference("'dd if=" + partition + " bs=1M' > " + their_image.string()); });
    };
    auto their_write_back = [&] {
      timed(their_write,
            [&] { reference("'dd of=" + partition + " bs=1M' < " + their_image.string()); });
      // The same with the final device flush that the write-back makes.
      timed(their_synced_write, [&] {
        reference("'dd of=" + partition + " bs=1M conv=fsync' < " + their_image.string());
      });
    };
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) {
        ours_backup();
        their_backup();
        ours_write_back();
        their_write_back();
      } else {
        their_backup();
        ours_backup();
        their_write_back();
        ours_write_back();
      }
    }
    rss_after = peak_rss_kib();
    session->close();
  }

  // The backup's streamed digest against an independent one of the reference's copy.
  auto check = bench->run_client_command({"sh", "-c", "sha256sum < " + their_image.string()});
  const bool same = check.ok() && check->stdout_text.substr(0, 64) == digest && sent == total &&
                    fs::file_size(ours_image) == total;
  std::error_code ec;
  fs::remove(ours_image, ec);
  fs::remove(their_image, ec);

  const double mb = static_cast<double>(total) / 1e6;
  std::printf("partition:                      %s, %llu bytes%s\n", kPartition,
              static_cast<unsigned long long>(total),
              total == kFullRootPartitionBytes ? " (full size)" : "");
  auto side = [&](const char* label, const Runs& runs, const char* note) {
    std::printf("%-32s%.0f MB/s (%.2f s)%s; median %.2f s, range %.2f-%.2f s\n", label,
                mb / runs.best(), runs.best(), note, runs.median(), runs.best(), runs.worst());
  };
  auto ratio = [](const char* label, const Runs& theirs, const Runs& ours) {
    std::printf("%-32s%.1f%% of OpenSSH (best runs), %.1f%% (medians)\n", label,
                100.0 * theirs.best() / ours.best(), 100.0 * theirs.median() / ours.median());
  };
  side("backup, read_block_device:", ours_read, ", verified as it streams");
  side("backup, OpenSSH dd > file:", their_read, "");
  ratio("backup ratio:", their_read, ours_read);
  side("write-back, write_block_device:", ours_write, ", with conv=fsync");
  side("write-back, OpenSSH dd < file:", their_write, "");
  ratio("write-back ratio:", their_write, ours_write);
  side("write-back, OpenSSH with fsync:", their_synced_write, "");
  ratio("write-back ratio, both fsync:", their_synced_write, ours_write);
  std::printf("runs:                           %d rounds, every other one in the reverse order\n",
              rounds);
  std::printf(
      "progress reports:               backup %llu (%.0f per second), write-back %llu "
      "(%.0f per second)\n",
      static_cast<unsigned long long>(read_reports.reports),
      static_cast<double>(read_reports.reports) / ours_read.seconds.back(),
      static_cast<unsigned long long>(write_reports.reports),
      static_cast<double>(write_reports.reports) / ours_write.seconds.back());
  std::printf(
      "peak memory:                    %ld KiB before connecting, %ld KiB after both, %.1f MiB "
      "over the start\n",
      rss_start, rss_after, static_cast<double>(rss_after - rss_start) / 1024.0);
  std::printf("digest check:                   %s\n",
              same ? "the backup's digest equals sha256sum of the reference copy"
                   : "MISMATCH between the backup and the reference copy");
  return same ? 0 : 1;
}
