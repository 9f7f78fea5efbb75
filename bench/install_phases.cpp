// A whole install on a full-size simulated tablet (3,338 MiB root slots) through the page
// commands as the page calls them (connect, load_releases, preflight, pick_backup_dir,
// build_install_plan, run_plan), timed by phase from the run's own step events, beside the
// reference transfers of the same plan measured in the same run: `curl` for each download (same
// server, same roots), `ssh root@10.11.99.1 'dd if=… bs=1M' > file` for the backup and one
// `ssh … 'dd if=… of=… bs=1M … && sync'` for the clone. The references run once before the
// install and once after it (with the tablet restarted into its stock slot), each counted at its
// best. Prints the time of every phase and step, the references, the installer's time over the
// bare transfers as a ratio, and this process's peak memory over its start. Needs root and about
// 15 GB of free disk.

#include "install_phases.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench_tablet.hpp"
#include "install_e2e.hpp"

using namespace vd::bench;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kNeededDiskBytes = 15ull * 1000 * 1000 * 1000;

// Thrown, so that the bench, the catalog server and the program are taken down on the way out.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

double mb_per_s(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void run() {
  const std::string load_before = load_average();
  const long rss_start = peak_rss_kib();

  auto started = vd::app::e2e::InstallBench::start([](vd::tablet_bench::Scenario& scenario) {
    scenario.first_boot = vd::tablet_bench::FirstBoot::android_healthy;
  });
  if (!started.ok()) fail("the install bench did not start: " + started.error().joined());
  auto e2e = std::move(*started);
  auto& bench = e2e->bench();
  const long rss_ready = peak_rss_kib();

  // The reference client's key goes in before the installer reads the tablet's facts.
  auto ssh = prepare_reference_ssh(bench);
  if (!ssh.ok()) fail(ssh.error().joined());
  const fs::path roots = bench.dir() / "reference-roots.pem";
  std::ofstream(roots) << e2e->published().root_certificates_pem;

  // The first round runs before the installer reads the tablet's facts (the clone changes the
  // inactive slot), with the transfers the plan will hold; the plan is checked against them.
  const auto& release = e2e->release();
  const std::uint64_t slot_bytes = vd::tablet_bench::kFullRootPartitionBytes;
  const ReferencePlan expected{{{release.host_payload.url, release.host_payload.size_bytes},
                                {release.boot_writers.url, release.boot_writers.size_bytes},
                                {release.runtime_rootfs.url, release.runtime_rootfs.size_bytes},
                                {release.runtime_overlay.url, release.runtime_overlay.size_bytes},
                                {release.slotctl.url, release.slotctl.size_bytes}},
                               "/dev/mmcblk0p3",
                               slot_bytes,
                               "/dev/mmcblk0p2",
                               "/dev/mmcblk0p3",
                               slot_bytes};
  std::vector<ReferenceRound> rounds;
  rounds.push_back(run_references(expected, *ssh, roots, e2e->published().connect_to, bench.dir()));

  auto plan = e2e->prepare_install();
  if (!plan.ok()) fail(plan.error().joined());
  auto transfers = reference_plan(*plan);
  if (!transfers.ok()) fail(transfers.error().joined());
  if (!(*transfers == expected)) fail("the plan's transfers are not those the references made");
  std::vector<std::string> kinds;
  for (const auto& step : (*plan)["steps"]) kinds.push_back(step["kind"]);
  auto answer = e2e->run_plan((*plan)["confirmation"], std::chrono::seconds(3600));
  const long rss_after = peak_rss_kib();
  if (!answer.ok) fail("run_plan failed: " + answer.text);
  auto times = read_run_times(vd::app::log_lines(*e2e->state()), kinds);
  if (!times.ok()) fail(times.error().joined());
  const auto facts = vd::json::Ordered::parse(answer.text);
  const std::string verified_slot =
      facts["verifiedAndroidSlot"].is_string() ? std::string(facts["verifiedAndroidSlot"]) : "none";

  // The second round, on the stock slot again, so that the clone's target is not the running root.
  if (auto restarted = bench.restart({.boot_slot = 'a'}); !restarted.ok()) {
    fail("cannot restart the tablet into stock: " + restarted.error().joined());
  }
  rounds.push_back(
      run_references(*transfers, *ssh, roots, e2e->published().connect_to, bench.dir()));
  const ReferenceRound best = best_of(rounds);
  const std::string load_after = load_average();

  const double ours_download = times->phase_seconds(Phase::Download);
  const double ours_backup = times->phase_seconds(Phase::Backup);
  const double ours_clone = times->phase_seconds(Phase::Clone);
  const double ours_transfers = ours_download + ours_backup + ours_clone;
  const double references = best.download_total() + best.backup + best.clone;
  std::uint64_t download_bytes = 0;
  for (const auto& d : transfers->downloads) download_bytes += d.size_bytes;

  std::printf(
      "install on the full-size bench: %zu steps, %llu-byte slots, Android verified on slot %s\n",
      times->steps.size(), static_cast<unsigned long long>(transfers->backup_bytes),
      verified_slot.c_str());
  std::printf("machine load (1, 5, 15 min):    before %s, after %s\n", load_before.c_str(),
              load_after.c_str());
  std::printf("\nsteps (from the run's step events):\n");
  for (const auto& step : times->steps) {
    std::printf("  %2llu  %-11s %8.2f s  %s\n", static_cast<unsigned long long>(step.index),
                std::string(phase_name(phase_of(step.kind))).c_str(), step.seconds,
                step.title.c_str());
  }
  std::printf("\nphases:\n");
  double stepped = 0;
  for (Phase phase : kPhases) {
    const double seconds = times->phase_seconds(phase);
    stepped += seconds;
    std::printf("  %-12s %8.2f s\n", std::string(phase_name(phase)).c_str(), seconds);
  }
  std::printf("  %-12s %8.2f s  (plan runner %.2f s, run_plan %.2f s with the read of the facts)\n",
              "all steps", stepped, times->runner_seconds, times->command_seconds);

  std::printf("\nreferences (best of %zu rounds: before the install, after it):\n", rounds.size());
  std::printf("  curl, %zu downloads:               %8.2f s  (%llu bytes; installer %.2f s)\n",
              best.downloads.size(), best.download_total(),
              static_cast<unsigned long long>(download_bytes), ours_download);
  std::printf(
      "  ssh dd > file, backup:             %8.2f s  %5.0f MB/s (installer %.2f s, %.0f MB/s)\n",
      best.backup, mb_per_s(transfers->backup_bytes, best.backup), ours_backup,
      mb_per_s(transfers->backup_bytes, ours_backup));
  std::printf(
      "  the same, file flushed:            %8.2f s  %5.0f MB/s (as the installer's backup)\n",
      best.backup_flushed, mb_per_s(transfers->backup_bytes, best.backup_flushed));
  std::printf(
      "  ssh dd on the tablet, clone:       %8.2f s  %5.0f MB/s (installer %.2f s, %.0f MB/s)\n",
      best.clone, mb_per_s(transfers->clone_bytes, best.clone), ours_clone,
      mb_per_s(transfers->clone_bytes, ours_clone));
  std::printf("  the same in the step's 64 MiB runs:%8.2f s  %5.0f MB/s\n", best.clone_runs,
              mb_per_s(transfers->clone_bytes, best.clone_runs));
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    std::printf(
        "  round %zu: downloads %.2f s, backup %.2f s (flushed %.2f s), clone %.2f s (in runs "
        "%.2f s)\n",
        r + 1, rounds[r].download_total(), rounds[r].backup, rounds[r].backup_flushed,
        rounds[r].clone, rounds[r].clone_runs);
  }
  std::printf("\noverhead over the bare transfers (target under 1.15):\n");
  std::printf("  download + backup + clone:  %.3f  (installer %.2f s, references %.2f s)\n",
              ours_transfers / references, ours_transfers, references);
  std::printf("  the same, backup flushed:   %.3f\n",
              ours_transfers / (best.download_total() + best.backup_flushed + best.clone));
  std::printf("  per phase:                  download %.3f, backup %.3f, clone %.3f\n",
              ours_download / best.download_total(), ours_backup / best.backup,
              ours_clone / best.clone);
  std::printf("  against the clone's own 64 MiB runs: clone %.3f, all three %.3f\n",
              ours_clone / best.clone_runs,
              ours_transfers / (best.download_total() + best.backup + best.clone_runs));
  std::printf(
      "  whole plan run against the transfers alone: %.3f (the verifications, the\n"
      "  composition and the first boot have no reference)\n",
      times->runner_seconds / references);
  std::printf(
      "\npeak memory (target under 96 MiB): %ld KiB at start, %ld KiB with the bench up, "
      "%ld KiB after the run: %.1f MiB over the start\n",
      rss_start, rss_ready, rss_after, static_cast<double>(rss_after - rss_start) / 1024.0);

  if (auto stopped = e2e->stop(); !stopped.ok()) {
    fail("bench teardown: " + stopped.error().joined());
  }
}

}  // namespace

int main() {
  if (!vd::tablet_bench::have_root()) {
    std::puts("install_phases: needs root (the simulated tablet runs in private namespaces)");
    return 0;
  }
  const fs::path temp = fs::temp_directory_path();
  if (free_bytes(temp) < kNeededDiskBytes) {
    std::fprintf(stderr, "install_phases: needs %llu bytes free under %s, has %llu\n",
                 static_cast<unsigned long long>(kNeededDiskBytes), temp.c_str(),
                 static_cast<unsigned long long>(free_bytes(temp)));
    return 1;
  }
  try {
    run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "install_phases: %s\n", e.what());
    return 1;
  }
  return 0;
}
