// The installer's own keep-awake scripts on the bench, with the host simulator standing in for the
// uploaded helper.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "device/awake_helper.hpp"
#include "device/awake_scripts.hpp"
#include "device/quoting.hpp"
#include "tablet_bench.hpp"

namespace vd::tablet_bench {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::unique_ptr<TabletBench> awake_bench(Scenario scenario) {
  scenario.awake_simulator = std::filesystem::path(VD_AWAKE_SIM_FILE);
  scenario.awake_helper_sha256 = runtime::activity_helper_sha256_hex();
  auto bench = TabletBench::start(std::move(scenario));
  if (!bench.ok()) {
    ADD_FAILURE() << bench.error().joined();
    return nullptr;
  }
  return std::move(*bench);
}

void stage_helper(const TabletBench& bench) {
  auto staged =
      bench.run_on_tablet(runtime::render_helper_staging_script(
                              runtime::kActivityHelperPath, runtime::activity_helper_sha256_hex()),
                          std::string(runtime::ACTIVITY_HELPER_BYTES));
  ASSERT_TRUE(staged.ok());
  ASSERT_EQ(staged->exit_status, 0) << staged->stderr_text;
}

// The host takes status 0 for a staged helper: a signal while the helper's bytes arrive ends the
// staging with the signal's status and leaves no partial file.
TEST(TabletBenchKeepAwake, AnInterruptedStagingFailsAndLeavesNothing) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto bench = awake_bench(Scenario::paper_pro());
  ASSERT_TRUE(bench);
  const std::string script = runtime::render_helper_staging_script(
      runtime::kActivityHelperPath, runtime::activity_helper_sha256_hex());
  const std::string helper(runtime::kActivityHelperPath);
  for (const char* shell : {"sh", "dash"}) {
    SCOPED_TRACE(shell);
    // The staging shell reads its input from a pipe held open until it has been signalled.
    auto run = bench->run_on_tablet(
        std::string("rm -f /tmp/vd-staging-in && mkfifo /tmp/vd-staging-in\n") + shell + " -c " +
        runtime::shell_quote(script) + " </tmp/vd-staging-in & pid=$!\n" +
        "exec 3>/tmp/vd-staging-in\n"
        "i=0; until [ -e " +
        helper +
        ".upload.$pid ] || [ $i -ge 200 ]; do sleep 0.02; "
        "i=$((i + 1)); done\n"
        "kill -TERM $pid; sleep 0.2; exec 3>&-\n"
        "status=0; wait $pid || status=$?; echo \"status=$status\"\n"
        "ls -A " +
        helper.substr(0, helper.rfind('/')) + "\n");
    ASSERT_TRUE(run.ok()) << run.error().joined();
    EXPECT_EQ(run->stdout_text, "status=143\n") << run->stderr_text;
  }
}

TEST(TabletBenchKeepAwake, UploadedHelperRunsAsTheSimulatorUnderTheHolder) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto bench = awake_bench(Scenario::paper_pro());
  ASSERT_TRUE(bench);
  stage_helper(*bench);
  // Two bursts of input: the helper presses the wakeup key for each, then ends at end of input.
  auto held =
      bench->run_on_tablet(std::string(runtime::AWAKE_HOLDER_SCRIPT), "VDINSTALLER_PULSE\n");
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->exit_status, 0) << held->stderr_text;
  EXPECT_EQ(held->stdout_text.rfind("VDINSTALLER_AWAKE\n", 0), 0u) << held->stdout_text;
  EXPECT_NE(read_all(bench->key_press_log_path()).find("KEY_WAKEUP\n"), std::string::npos);
  // The holder masked the sleep targets through the stub and undid everything at its end.
  int masks = 0, unmasks = 0;
  for (const auto& call : bench->calls()) {
    if (call.size() >= 3 && call[0] == "systemctl" && call[2] == "--runtime") {
      if (call[1] == "mask") ++masks;
      if (call[1] == "unmask") ++unmasks;
    }
  }
  EXPECT_EQ(masks, 5);
  EXPECT_EQ(unmasks, 5);
  auto left = bench->run_on_tablet(
      "test -e /run/verdane-installer-awake && echo folder; ls /run/systemd/system");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->stdout_text, "");
}

TEST(TabletBenchKeepAwake, WithoutUinputTheHolderFailsAndCleansUp) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto bench = awake_bench(Scenario::without_uinput());
  ASSERT_TRUE(bench);
  stage_helper(*bench);
  auto held =
      bench->run_on_tablet(std::string(runtime::AWAKE_HOLDER_SCRIPT), "VDINSTALLER_PULSE\n");
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->exit_status, 1);
  EXPECT_EQ(held->stdout_text, "");
  EXPECT_EQ(read_all(bench->key_press_log_path()), "");
  auto left = bench->run_on_tablet(
      "test -e /run/verdane-installer-awake && echo folder; ls /run/systemd/system");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->stdout_text, "");
}

}  // namespace
}  // namespace vd::tablet_bench
