// Holds a tablet bench for a person until SIGINT or SIGTERM; bench.sh drives it. With --catalog it
// also serves the test release for the bench's tablet as a signed catalog on the TLS bench inside
// the bench's client network, and writes the file the try-out's installer reads.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "catalog_bench.hpp"
#include "device/awake_helper.hpp"
#include "published_catalog_file.hpp"
#include "tablet_bench.hpp"

using vd::tablet_bench::Scenario;
using vd::tablet_bench::TabletBench;

namespace {

bool scenario_named(const std::string& name, Scenario& out) {
  if (name == "paper-pro")
    out = Scenario::paper_pro();
  else if (name == "paper-pro-move")
    out = Scenario::paper_pro_move();
  else if (name == "unknown-model")
    out = Scenario::unknown_model();
  else if (name == "android-on-inactive")
    out = Scenario::android_on_inactive_slot();
  else if (name == "low-battery")
    out = Scenario::low_battery();
  else if (name == "read-only-root")
    out = Scenario::read_only();
  else if (name == "no-uinput")
    out = Scenario::without_uinput();
  else if (name == "full-size")
    out = Scenario::full_size();
  else
    return false;
  return true;
}

void usage() {
  std::cerr << "usage: vd-tablet-bench INFO_FILE [--scenario NAME] [--authorized-key FILE] "
               "[--catalog]\n"
               "  scenarios: paper-pro paper-pro-move unknown-model android-on-inactive\n"
               "             low-battery read-only-root no-uinput full-size\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  std::string info_path = argv[1];
  Scenario scenario;
  bool named = false;
  bool catalog = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--scenario" && i + 1 < argc) {
      if (!scenario_named(argv[++i], scenario)) {
        usage();
        return 2;
      }
      named = true;
    } else if (arg == "--authorized-key" && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      std::string line;
      while (std::getline(in, line))
        if (!line.empty()) scenario.authorized_keys.push_back(line);
    } else if (arg == "--catalog") {
      catalog = true;
    } else {
      usage();
      return 2;
    }
  }
  // The try-out installs the release its catalog publishes, which needs full-size slots and the
  // stock that release was built for, whatever tablet was named.
  vd::core::Release release;
  if (catalog) {
    if (!named) scenario = Scenario::full_size();
    scenario.root_partition_bytes = Scenario::full_size().root_partition_bytes;
    auto found = vd::catalog_bench::boot_profile_release(
        scenario.model == vd::tablet_bench::Model::paper_pro_move ? "chiappa" : "ferrari");
    if (!found.ok()) {
      std::cerr << "vd-tablet-bench: " << found.error().joined() << "\n";
      return 1;
    }
    release = std::move(found).value();
    vd::tablet_bench::suit_release(scenario, release);
    scenario.first_boot = vd::tablet_bench::FirstBoot::android_healthy;
  }
  // The uploaded aarch64 helper cannot run here: the tablet's systemd-inhibit runs the host
  // simulator in its place, as the tests' benches do.
  scenario.awake_simulator = VD_AWAKE_SIM_FILE;
  scenario.awake_helper_sha256 = vd::runtime::activity_helper_sha256_hex();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto bench = TabletBench::start(scenario);
  if (!bench.ok()) {
    std::cerr << "vd-tablet-bench: " << bench.error().joined() << "\n";
    return 1;
  }
  auto& b = **bench;
  const auto dir = b.dir();
  std::unique_ptr<vd::catalog_bench::CatalogBench> served;
  if (catalog) {
    auto started = vd::catalog_bench::CatalogBench::start(b.client_netns_fd());
    vd::Status written = started.ok() ? vd::Status() : vd::Status(started.error());
    if (written) {
      served = std::move(started).value();
      auto published = served->publish({release});
      written = published.ok()
                    ? vd::tryout::write_published_catalog(dir / "catalog.json", *published)
                    : vd::Status(published.error());
    }
    if (!written) {
      std::cerr << "vd-tablet-bench: " << written.error().joined() << "\n";
      served.reset();
      (void)b.stop();
      return 1;
    }
  }
  {
    // The password goes only into a file that root alone can read, for the askpass helper.
    std::ofstream pw(dir / "password");
    pw << b.password() << "\n";
  }
  chmod((dir / "password").c_str(), 0600);
  {
    std::ofstream askpass(dir / "askpass");
    askpass << "#!/bin/sh\ncat " << (dir / "password").string() << "\n";
  }
  chmod((dir / "askpass").c_str(), 0700);
  {
    std::ofstream known(dir / "known_hosts");
    known << vd::tablet_bench::kTabletAddress << " " << b.host_public_key() << "\n";
  }
  {
    std::ofstream info(info_path);
    info << "BENCH_PID=" << getpid() << "\n"
         << "BENCH_DIR=" << dir.string() << "\n"
         << "BENCH_CLIENT_NETNS=/proc/" << getpid() << "/fd/" << b.client_netns_fd() << "\n"
         << "BENCH_TABLET_PID=" << b.tablet_init_pid() << "\n"
         << "BENCH_HOST_KEY=" << b.host_key_fingerprint() << "\n"
         << "BENCH_KEY_PRESSES=" << b.key_press_log_path().string() << "\n";
    if (catalog) info << "BENCH_CATALOG=" << (dir / "catalog.json").string() << "\n";
  }
  std::cout << "tablet bench up in " << dir.string() << " (host key " << b.host_key_fingerprint()
            << ")" << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  served.reset();
  auto stopped = b.stop();
  std::remove(info_path.c_str());
  if (!stopped.ok()) {
    std::cerr << "vd-tablet-bench: " << stopped.error().joined() << "\n";
    return 1;
  }
  return 0;
}
