// Holds a tablet bench for a person until SIGINT or SIGTERM; bench.sh drives it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "device/awake_helper.hpp"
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
  std::cerr << "usage: vd-tablet-bench INFO_FILE [--scenario NAME] [--authorized-key FILE]\n"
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
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--scenario" && i + 1 < argc) {
      if (!scenario_named(argv[++i], scenario)) {
        usage();
        return 2;
      }
    } else if (arg == "--authorized-key" && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      std::string line;
      while (std::getline(in, line))
        if (!line.empty()) scenario.authorized_keys.push_back(line);
    } else {
      usage();
      return 2;
    }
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
  }
  std::cout << "tablet bench up in " << dir.string() << " (host key " << b.host_key_fingerprint()
            << ")" << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  auto stopped = b.stop();
  std::remove(info_path.c_str());
  if (!stopped.ok()) {
    std::cerr << "vd-tablet-bench: " << stopped.error().joined() << "\n";
    return 1;
  }
  return 0;
}
