// The recovery road on the tablet bench, through the dispatcher: a tablet left in Android by an
// interrupted install is found by `pending_recovery`, returned to stock by
// `restart_stock_for_recovery` through the bench's restart, and `build_recovery_plan` prepares the
// restore plan from the recorded backup set (root only).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "device/read_facts.hpp"
#include "execution/transaction_journal.hpp"
#include "host/digest.hpp"
#include "recovery/fake_tablet.hpp"
#include "running_app.hpp"
#include "tablet_bench.hpp"

namespace vd::app {
namespace {

namespace fs = std::filesystem;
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

}  // namespace
}  // namespace vd::app
