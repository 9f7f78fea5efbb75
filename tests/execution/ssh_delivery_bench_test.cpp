// The rendered commands through the real link: inline exec requests and "sh -s" on standard input
// give the same result, stage lines become activity texts, and the executor's reading of the
// outcome passes or fails the step.
#include <gtest/gtest.h>

#include "device/tablet_session.hpp"
#include "execution/script_outcomes.hpp"
#include "script_bench.hpp"

namespace vd::script_bench {
namespace {

using core::Slot;

class SshDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tablet_bench::have_root()) GTEST_SKIP() << "tablet bench tests need root";
    b_.emplace();
    ASSERT_TRUE(b_->ok());
    scope_.emplace(b_->bench().enter_client());
    ASSERT_TRUE(scope_->ok());
    auto session = runtime::connect_tablet(tablet_bench::kTabletAddress, "root",
                                           runtime::TabletCredentials(b_->bench().password()),
                                           std::nullopt, nullptr, {});
    ASSERT_TRUE(session.ok()) << session.error().joined();
    session_.emplace(std::move(*session));
  }
  void TearDown() override {
    session_.reset();
    scope_.reset();
  }
  std::string command(const core::Step& step) {
    return core::render_step_transport(step, b_->state_dir())
        ->as<core::transports::Exec>()
        ->command;
  }
  std::optional<ScriptBench> b_;
  std::optional<tablet_bench::ClientScope> scope_;
  std::optional<runtime::TabletSession> session_;
};

TEST_F(SshDelivery, BothRoadsRunAScriptAlike) {
  const core::Step check = core::steps::VerifyInactiveFilesystem{Slot::B, "/dev/mmcblk0p3"};
  const core::Step mounted = core::steps::VerifyInactiveFilesystem{Slot::A, "/dev/mmcblk0p2"};
  for (const auto& step : {check, mounted}) {
    const std::string inline_command = command(step);
    ASSERT_LE(inline_command.size(), 4096u);
    // A trailing comment pushes the same command over the inline limit, onto standard input.
    const std::string stdin_command = inline_command + " #" + std::string(4200, 'p');
    auto by_exec = session_->run_command(inline_command);
    auto by_stdin = session_->run_command(stdin_command);
    ASSERT_TRUE(by_exec.ok() && by_stdin.ok());
    EXPECT_EQ(by_exec->exit_status, by_stdin->exit_status);
    EXPECT_EQ(by_exec->stdout_text, by_stdin->stdout_text);
    EXPECT_EQ(runtime::judge_script_outcome(step, *by_exec).ok(), step == check);
  }
  EXPECT_EQ(session_->run_command(command(mounted))->exit_status, 59u);
}

TEST_F(SshDelivery, StockPreparationReportsItsStagesAndPasses) {
  const core::Step prepare = core::steps::PrepareStock{"/dev/mmcblk0", Slot::A};
  ASSERT_GT(command(prepare).size(), 4096u);
  std::vector<std::string> activities;
  auto output = session_->run_command_observed(
      command(prepare), [&](std::string_view activity) { activities.emplace_back(activity); });
  ASSERT_TRUE(output.ok()) << output.error().joined();
  EXPECT_EQ(*runtime::judge_script_outcome(prepare, *output), "VDPREPARE_STOCK_READY");
  ASSERT_GE(activities.size(), 3u);
  EXPECT_EQ(activities.front(), "Checking the stock slot and update state");
  EXPECT_EQ(activities.back(), "Flushing stock settings to storage");
  // A second run in the same boot takes the road of the already-blocked updater.
  activities.clear();
  output = session_->run_command_observed(
      command(prepare), [&](std::string_view activity) { activities.emplace_back(activity); });
  ASSERT_TRUE(output.ok());
  EXPECT_NE(std::find(activities.begin(), activities.end(),
                      "Keeping the already-blocked updater stopped"),
            activities.end());
  // A failure is the tablet's status and its error text.
  b_->sh("echo 2 >/sys/devices/platform/lpgpr/swu_status");
  output = session_->run_command(command(prepare));
  ASSERT_TRUE(output.ok());
  auto judged = runtime::judge_script_outcome(prepare, *output);
  ASSERT_FALSE(judged.ok());
  EXPECT_EQ(judged.error().message().rfind("the tablet returned status 43", 0), 0u);
}

}  // namespace
}  // namespace vd::script_bench
