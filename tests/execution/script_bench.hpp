// Runs the installer's rendered step commands on the tablet bench the way the remote runner sends
// them, and prepares and inspects the tablet around them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/quoting.hpp"
#include "execution/step_transport.hpp"
#include "release_kit.hpp"
#include "tablet_bench.hpp"

namespace vd::script_bench {

namespace fs = std::filesystem;

using tablet_bench::CommandResult;
using tablet_bench::TabletBench;

class ScriptBench {
 public:
  explicit ScriptBench(tablet_bench::Scenario scenario = small_paper_pro()) {
    auto started = TabletBench::start(std::move(scenario));
    if (!started.ok()) {
      ADD_FAILURE() << "bench: " << started.error().message();
      return;
    }
    bench_ = std::move(*started);
  }
  // Root partitions just large enough for the bench's root: every case rewrites one.
  static tablet_bench::Scenario small_paper_pro() {
    auto scenario = tablet_bench::Scenario::paper_pro();
    scenario.root_partition_bytes = 40 * tablet_bench::kMiB;
    scenario.home_partition_bytes = 16 * tablet_bench::kMiB;
    return scenario;
  }
  bool ok() const { return bench_ != nullptr; }
  TabletBench& bench() { return *bench_; }
  std::string state_dir() const { return "/sys/devices/platform/lpgpr"; }

  // A shell command on the tablet; fails the test when it cannot run or exits non-zero.
  std::string sh(const std::string& command, const std::string& input = "") {
    auto result = bench_->run_on_tablet(command, input);
    if (!result.ok()) {
      ADD_FAILURE() << command << ": " << result.error().message();
      return {};
    }
    EXPECT_EQ(result->exit_status, 0) << command << "\n" << result->stderr_text;
    return result->stdout_text;
  }

  // The step rendered and sent as the remote runner sends it: inline up to 4,096 bytes, else as
  // the standard input of "sh -s".
  CommandResult run_step(const core::Step& step, const std::string& state_dir) {
    auto transport = core::render_step_transport(step, state_dir);
    if (!transport || !transport->as<core::transports::Exec>()) {
      ADD_FAILURE() << "no command for " << step.title();
      return {};
    }
    const std::string& command = transport->as<core::transports::Exec>()->command;
    auto result = command.size() <= 4096 ? bench_->run_on_tablet(command)
                                         : bench_->run_on_tablet("sh -s", command + "\n");
    if (!result.ok()) {
      ADD_FAILURE() << result.error().message();
      return {};
    }
    return *result;
  }
  CommandResult run_step(const core::Step& step) { return run_step(step, state_dir()); }

  // Places a file on the tablet with the given mode, as the executor's uploads do.
  void place(const std::string& tablet_path, const std::string& content, const char* mode) {
    sh("cat >" + core::shell_quote(tablet_path) + " && chmod " + mode + " " +
           core::shell_quote(tablet_path),
       content);
  }

  std::string partition_digest(const std::string& partition) {
    auto out = sh("sha256sum " + partition);
    return out.substr(0, 64);
  }
  void save_partition(const std::string& partition, const std::string& name) {
    sh("dd if=" + partition + " of=/run/tablet-bench/" + name + ".img bs=1M 2>/dev/null");
  }
  void restore_partition(const std::string& partition, const std::string& name) {
    sh("dd if=/run/tablet-bench/" + name + ".img of=" + partition + " bs=1M 2>/dev/null");
  }
  // Runs `edit` (shell, in the root's folder) on the unmounted partition mounted read-write.
  void edit_partition(const std::string& partition, const std::string& edit) {
    sh("mkdir -p /mnt/vd-edit && mount " + partition + " /mnt/vd-edit && (cd /mnt/vd-edit && " +
       edit + "); status=$?; umount /mnt/vd-edit; exit $status");
  }

 private:
  std::unique_ptr<TabletBench> bench_;
};

// A release kit in a folder of its own, removed with it.
struct Kit {
  fs::path dir;
  release_kit::ReleaseKit kit;
  explicit Kit(const release_kit::KitOptions& options = {}) {
    dir = fs::temp_directory_path() /
          ("vd-release-kit-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    auto built = release_kit::build_release_kit(dir, options);
    if (!built.ok()) {
      ADD_FAILURE() << built.error().message();
      return;
    }
    kit = std::move(*built);
  }
  ~Kit() { fs::remove_all(dir); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

inline std::string read_host(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace vd::script_bench
