// The recovery road on the tablet bench, through the dispatcher: a tablet left in Android by an
// interrupted install is found by `pending_recovery`, returned to stock by
// `restart_stock_for_recovery` through the bench's restart, and `build_recovery_plan` prepares the
// restore plan from the recorded backup set (root only). And a review whose tablet falls silent,
// on the bench's fault server, letting go at its deadline.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "device/link_fixtures.hpp"
#include "device/read_facts.hpp"
#include "execution/transaction_journal.hpp"
#include "facts/fact_samples.hpp"
#include "fault_server.hpp"
#include "host/digest.hpp"
#include "recovery/recovery_fixtures.hpp"
#include "recovery/recovery_review.hpp"
#include "running_app.hpp"
#include "tablet_bench.hpp"

namespace vd::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tablet_bench::FirstBoot;
using tablet_bench::Scenario;
using tablet_bench::TabletBench;

TEST(RecoveryOnTheBench, InterruptedInstallIsReturnedToStockAndGetsItsRestorePlan) {
  if (!vd::testing::running_as_root()) GTEST_SKIP() << "the tablet bench needs root";
  Scenario scenario = Scenario::first_boot_into_android(FirstBoot::android_healthy);
  scenario.read_only_root = true;  // stock mounts its root read-only
  auto started = TabletBench::start(scenario);
  ASSERT_TRUE(started.ok()) << started.error().joined();
  std::unique_ptr<TabletBench> bench = std::move(*started);
  auto tablet = [&](const std::string& command) {
    auto done = bench->run_on_tablet(command);
    EXPECT_TRUE(done.ok() && done->exit_status == 0) << command;
    return done.ok() ? done->stdout_text : std::string();
  };

  // The Android slot b, as the interrupted install left it: the release's slot tool installed,
  // the boot selection on b, and the tablet restarted into a healthy Android.
  std::ifstream in(VD_SLOTCTL_STAND_IN, std::ios::binary);
  std::ostringstream tool;
  tool << in.rdbuf();
  { std::ofstream(bench->host_path("/tmp/vd-slotctl"), std::ios::binary) << tool.str(); }
  tablet(
      "mkdir -p /tmp/b && mount /dev/mmcblk0p3 /tmp/b && cp /tmp/vd-slotctl "
      "/tmp/b/usr/sbin/vd-slotctl && chmod 0755 /tmp/b/usr/sbin/vd-slotctl && echo '" +
      runtime::sha256_hex(tool.str()) +
      "  /usr/sbin/vd-slotctl' > /tmp/b/usr/sbin/vd-slotctl.sha256 && umount /tmp/b");
  tablet("echo 2 > /sys/class/block/mmcblk0/device/boot_part");
  ASSERT_TRUE(bench->restart().ok());

  // The program and its threads live in the bench's client network until the bench stops.
  std::optional<tablet_bench::ClientScope> scope(bench->enter_client());
  ASSERT_TRUE(scope->ok());
  auto app_holder = std::make_unique<RunningApp>();
  RunningApp& app = *app_holder;
  auto state = app.state();
  state->sleep_setup = runtime::HostSleepSetup{std::make_shared<runtime::testing::FakePower>(),
                                               std::chrono::seconds(1)};
  auto session = runtime::connect_tablet(tablet_bench::kTabletAddress, "root",
                                         runtime::TabletCredentials(bench->password()),
                                         bench->host_key_fingerprint(), nullptr);
  ASSERT_TRUE(session.ok()) << session.error().joined();
  auto facts = runtime::read_device_facts(*session);
  ASSERT_TRUE(facts.ok()) << facts.error().joined();
  ASSERT_TRUE(facts->android_running);
  ASSERT_EQ(facts->running_slot, core::Slot::B);

  // The computer's journal: an install from stock on a whose write of slot b never finished.
  vd::testing::TempDir backups;
  const fs::path backup_set = backups / "Verdane" / "runs" / "install-1";
  fs::create_directories(backup_set);
  core::DeviceFacts stock_facts = *facts;
  stock_facts.running_slot = stock_facts.selected_slot = core::Slot::A;
  stock_facts.android_running = false;
  auto journal = core::new_transaction_journal("run-1", core::OperationKind::Install, stock_facts,
                                               backup_set, 1765000000000);
  journal.status = core::JournalStatus::Failed;
  journal.root_mutation_started = true;
  journal.current_step = 9;
  journal.current_title = "Write the Android root";
  auto paths = runtime::prepare_transaction_paths(state->state_dir);
  ASSERT_TRUE(paths.ok());
  ASSERT_TRUE(runtime::write_transaction_journal(paths->transactions_dir, journal).ok());
  {
    auto locked = state->lock_work_state();
    locked.state.facts = *facts;
    locked.state.tablet_session.emplace(std::move(*session));
  }

  auto pending = app.call("pending_recovery");
  ASSERT_TRUE(pending.ok) << pending.text;
  auto record = parse_json(pending.text);
  EXPECT_EQ(record["sessionId"], "run-1");
  EXPECT_EQ(record["targetSlot"], "b");
  EXPECT_EQ(state->lock_work_state().state.restore_set, backup_set);

  auto future = app.backend().invoke("restart_stock_for_recovery");
  ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto restarted = future.get();
  ASSERT_TRUE(restarted.ok) << restarted.text;
  auto settled = parse_json(restarted.text);
  EXPECT_EQ(settled["running_slot"], "a");
  EXPECT_EQ(settled["android_running"], false);
  EXPECT_EQ(tablet("cat /sys/class/block/mmcblk0/device/boot_part"), "1\n");
  EXPECT_NE(tablet("cat /run/tablet-bench/slotctl.log 2>/dev/null || true").find("ferrari:b->a"),
            std::string::npos);

  json::Ordered request = {
      {"request",
       {{"reviewId", "bench-review"}, {"deleteAndroidData", false}, {"uninstall", false}}}};
  auto review = app.backend().invoke("build_recovery_plan", request);
  ASSERT_EQ(review.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto plan = review.get();
  ASSERT_TRUE(plan.ok) << plan.text;
  auto built = parse_json(plan.text);
  EXPECT_EQ(built["kind"], "restore");
  auto status = parse_json(app.call("recovery_review_status").text);
  EXPECT_EQ(status["status"], "succeeded");
  {
    auto locked = state->lock_work_state();
    ASSERT_TRUE(locked.state.prepared_plan);
    EXPECT_EQ(locked.state.prepared_plan->running_slot, core::Slot::A);
    EXPECT_EQ(core::operation_plan_json(locked.state.prepared_plan->plan).value(), built);
    locked.state.tablet_session.reset();
  }
  app_holder.reset();
  scope.reset();
  auto stopped = bench->stop();
  EXPECT_TRUE(stopped.ok()) << stopped.error().joined();
}

// A review whose tablet stops answering lets go at its deadline: the connection it waits on is
// ended, it gives back the work state and the sleep protection before it answers the timeout, it
// leaves no plan and logs nothing after its finish, and the session reconnects as before.
TEST(RecoveryReviewDeadline, AReviewWaitingOnASilentTabletLetsGoAtItsDeadline) {
  struct Case {
    const char* name;
    bool silent_reconnect;  // the tablet never identifies itself to the review's reconnect
    const char* phase;      // where the review waits when the deadline passes
  } cases[] = {
      {"the inventory read stalls", false, "reading_tablet"},
      {"the reconnect is never answered", true, "connecting"},
  };
  const std::string password = "review-Pa55";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tablet_bench::FaultServerOptions options;
    options.fault = tablet_bench::Fault::stall;
    options.password = password;
    auto server = tablet_bench::FaultServer::start(options);
    ASSERT_TRUE(server.ok()) << server.error().joined();
    vd::testing::SilentListener mute;
    ASSERT_TRUE(mute.listening());
    RunningApp app;
    auto state = app.state();
    auto clock = std::make_shared<runtime::testing::FakeClock>();
    state->wait_clock = clock;
    state->sleep_setup = runtime::HostSleepSetup{std::make_shared<runtime::testing::FakePower>(),
                                                 std::chrono::seconds(1)};
    runtime::ConnectOptions connect;
    connect.port = (*server)->port();
    auto session = runtime::connect_tablet(
        "127.0.0.1", "root", runtime::TabletCredentials(password), std::nullopt, nullptr, connect);
    ASSERT_TRUE(session.ok()) << session.error().joined();
    if (c.silent_reconnect) session->options.port = mute.port();
    {
      auto locked = state->lock_work_state();
      locked.state.facts = core::samples::clean_paper_pro_facts();
      locked.state.tablet_session.emplace(std::move(*session));
      core::OperationPlan earlier;
      earlier.kind = core::OperationKind::BootAndroid;
      locked.state.prepared_plan = core::prepare_plan(
          std::move(earlier), core::samples::clean_paper_pro_facts(), "r", core::PlanIdBytes{});
    }

    json::Ordered request = {
        {"request",
         {{"reviewId", "silent-tablet"}, {"deleteAndroidData", false}, {"uninstall", true}}}};
    auto review = app.backend().invoke("build_recovery_plan", request);
    std::string phase;
    for (int i = 0; i < 1000 && phase != c.phase; ++i) {
      auto status = parse_json(app.call("recovery_review_status").text);
      if (!status.is_null()) phase = status["phase"];
      if (phase != c.phase) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(phase, c.phase);
    std::this_thread::sleep_for(200ms);  // time to get into the tablet call
    clock->advance(runtime::kRecoveryReviewDeadline + 1s);
    ASSERT_EQ(review.wait_for(10s), std::future_status::ready);
    auto answer = review.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, runtime::kReviewTimedOut);

    // The next work-state command is served at once.
    const auto answered = std::chrono::steady_clock::now();
    auto next = app.backend().invoke("pending_recovery");
    ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
    const auto waited = std::chrono::steady_clock::now() - answered;
    EXPECT_LT(waited, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                          << " ms";
    EXPECT_EQ(next.get().text, "null");
    EXPECT_EQ(parse_json(app.call("recovery_review_status").text)["status"], "timed_out");

    const auto names = event_names(*state);
    const auto finished = std::find(names.begin(), names.end(), "recovery_review_finished");
    ASSERT_NE(finished, names.end());
    EXPECT_EQ(finished + 1, names.end()) << "logged after the finish: " << *(finished + 1);
    EXPECT_NE(std::find(names.begin(), finished, "host_sleep_inhibitor_released"), finished);
    EXPECT_EQ(std::find(names.begin(), names.end(), "plan_built"), names.end());

    auto locked = state->lock_work_state();
    EXPECT_FALSE(locked.state.prepared_plan);
    ASSERT_TRUE(locked.state.tablet_session);
    locked.state.tablet_session->options.port = (*server)->port();
    Status reconnected = locked.state.tablet_session->reconnect();
    EXPECT_TRUE(reconnected.ok()) << reconnected.error().joined();
    locked.state.tablet_session.reset();
  }
}

}  // namespace
}  // namespace vd::app
