// Failures of a run on the simulated tablet, each made for real, and the sentence the page shows
// for the runner's error: this computer's full disk, a backup that changed under the run, a tablet
// whose own storage is full, a link that went quiet and a tablet that lost power.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/read_facts.hpp"
#include "device/tablet_session.hpp"
#include "execution/artifact_download_rules.hpp"
#include "execution/execution_fixtures.hpp"
#include "execution/plan_runner.hpp"
#include "host/explainers.hpp"
#include "plans/stock_plans.hpp"
#include "stock_bench_fixture.hpp"
#include "tablet_bench.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tablet_bench::Scenario;
using tablet_bench::TabletBench;

constexpr std::uint64_t kRootBytes = kStockBenchRootBytes;
constexpr const char* kInactive = "/dev/mmcblk0p3";

const std::string kHostStorage =
    "The installer could not use the folder it needs on this computer: its disk is full or a file "
    "there could not be used. Free some space or choose another folder, then try again. Open the "
    "active log for technical details.";
const std::string kVerification =
    "A required file failed verification, so it was not used. Open the active log for technical "
    "details.";
const std::string kStopped =
    "The operation stopped before it could finish. Leave the tablet connected, use Recovery if "
    "offered, and open the active log for technical details.";
const std::string kInterrupted =
    "The connection to the tablet was interrupted. Leave it connected and use Recovery before "
    "trying again.";

class AlwaysAwake : public platform::PowerBackend {
 public:
  std::string_view name() const override { return "test_power"; }
  Result<std::unique_ptr<platform::PowerRequest>> create_power_request() override {
    return std::make_unique<platform::PowerRequest>();
  }
};

// Progress goes nowhere; a hook sees each report as the step makes it.
class HookSink : public ProgressSink {
 public:
  std::function<void(const ProgressStep&)> on_step;
  void emit_progress_step(ProgressStep step) override {
    if (on_step) on_step(step);
  }
  void record_operation_milestone(OperationMilestone) override {}
};

class FailureAdviceOnBench : public StockBenchFixture {
 protected:
  void SetUp() override {
    ConnectOptions options;
    options.timers.keepalive_interval = 200ms;  // a quiet link is noticed within a second
    start_stock_bench(std::move(options));
    if (HasFatalFailure()) return;
    seams_.clock = std::make_shared<exec_testing::StepTestClock>();
    seams_.host_sleep = HostSleepSetup{std::make_shared<AlwaysAwake>()};
  }
  void TearDown() override {
    StockBenchFixture::TearDown();
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }

  // The runner's error for these steps, as `run_plan` explains it; the chain is printed so that a
  // reader can see what the program logs.
  Error run(core::OperationKind kind, std::vector<core::Step> steps) {
    core::OperationPlan plan;
    plan.kind = kind;
    plan.steps = std::move(steps);
    plan.confirmation = "confirmed";
    Status ran = execute_plan(context_, sink_, plan.confirmation, kDeviceWriteAcknowledgement,
                              *session_, plan, facts_, seams_);
    if (ran.ok()) return Error("the run did not fail");
    std::cout << "chain: " << ran.error().joined() << "\n";
    return std::move(ran).error();
  }

  // A folder on a file system of its own that holds only `bytes`.
  fs::path small_folder(const std::string& name, std::uint64_t bytes) {
    const fs::path folder = dir_ / name;
    fs::create_directories(folder);
    const std::string size = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) != 0) return {};
    mounted_ = folder;
    return folder;
  }

  // While the tablet's `systemctl VERB` is held, `then` runs; the hold is let go afterwards unless
  // `keep` (the bench ends it).
  void when_held(const std::string& verb, std::function<void()> then, bool keep = false) {
    const fs::path hold =
        bench_->host_path("/run/tablet-bench/answers/systemctl-" + verb + ".hold");
    vd::testing::write_file(hold, "");
    holder_ = std::jthread([this, verb, hold, keep, then = std::move(then)](std::stop_token stop) {
      const fs::path held = bench_->host_path("/run/tablet-bench/held-" + verb);
      while (!stop.stop_requested() && !fs::exists(held)) std::this_thread::sleep_for(20ms);
      if (stop.stop_requested()) return;
      then();
      std::error_code ec;
      if (!keep) fs::remove(hold, ec);
    });
  }

  PlanRunnerSeams seams_;
  HookSink sink_;
  fs::path mounted_;
  std::jthread holder_;
};

TEST_F(FailureAdviceOnBench, ABackupIntoAFullFolderOnThisComputerIsAdvisedAsThisComputersStorage) {
  const fs::path full = small_folder("full", 8 * tablet_bench::kMiB);
  ASSERT_FALSE(full.empty()) << "cannot mount a small file system";
  context_.backup_folder = full / "backup";
  Error failed = run(core::OperationKind::UpdateStock,
                     {core::steps::BackupSlot{core::Slot::B, kInactive, kRootBytes}});
  EXPECT_EQ(failed.chain().back(), Error::from_errno(ENOSPC).message()) << failed.joined();
  EXPECT_EQ(explain_operation_error(failed), kHostStorage);
}

TEST_F(FailureAdviceOnBench, AnInstallWithoutRoomOnThisComputerIsAdvisedAsThisComputersStorage) {
  const fs::path small = small_folder("small", 8 * tablet_bench::kMiB);
  ASSERT_FALSE(small.empty()) << "cannot mount a small file system";
  context_.downloads_folder = small / "downloads";
  context_.backup_folder = small / "runs" / "install-1" / "backup";
  Error failed = run(core::OperationKind::Install, {});
  EXPECT_EQ(failed.message().rfind("not enough host space on " + (small / "downloads").string() +
                                       " for downloads + inactive-root backup: ",
                                   0),
            0u)
      << failed.joined();
  EXPECT_EQ(explain_operation_error(failed), kHostStorage);
}

TEST_F(FailureAdviceOnBench, ADownloadCacheEntryThatIsNoFileIsAdvisedAsThisComputersStorage) {
  const std::string url = "https://downloads.example.com/builds/host-payload.tar";
  auto name = core::artifact_cache_name(url);
  ASSERT_TRUE(name.ok()) << name.error().joined();
  fs::create_directories(context_.downloads_folder / *name);  // a folder where the file would be
  Error failed = run(core::OperationKind::UpdateStock,
                     {core::steps::Download{"host payload", url, std::string(64, 'a'), 4096}});
  EXPECT_EQ(failed.chain().back(),
            (context_.downloads_folder / *name).string() + " is not a non-redirected regular file")
      << failed.joined();
  EXPECT_EQ(explain_operation_error(failed), kHostStorage);
}

TEST_F(FailureAdviceOnBench, ABackupThatChangesAfterItsCheckIsAVerificationFailure) {
  const fs::path set = dir_ / "backup";
  context_.backup_folder = set;
  {
    core::OperationPlan backup;
    backup.kind = core::OperationKind::UpdateStock;
    backup.steps = {core::steps::BackupSlot{core::Slot::B, kInactive, kRootBytes}};
    Status backed_up = execute_plan(context_, sink_, "", "", *session_, backup, facts_, seams_);
    ASSERT_TRUE(backed_up.ok()) << backed_up.error().joined();
  }
  std::vector<core::Step> steps;
  std::size_t write_index = 0;
  for (const core::Step& step : core::compose_restore_plan(facts_, set).steps) {
    // The re-checks of the tablet want full-size roots; the end-to-end run covers them.
    if (step.kind() == core::StepKind::Rebind) continue;
    if (step.kind() == core::StepKind::RestoreInactiveRoot) write_index = steps.size();
    steps.push_back(step);
  }
  ASSERT_GT(write_index, 0u);
  // One byte of the image changes as the write step begins, after the set was checked.
  sink_.on_step = [&](const ProgressStep& step) {
    if (step.index != write_index || step.detail != "Starting this task") return;
    std::FILE* image = std::fopen((set / "root_b.img").c_str(), "r+b");
    if (!image) return;
    std::fseek(image, 4096, SEEK_SET);
    const int byte = std::fgetc(image);
    std::fseek(image, 4096, SEEK_SET);
    std::fputc(byte ^ 0x20, image);
    std::fclose(image);
  };
  Error failed = run(core::OperationKind::Restore, std::move(steps));
  EXPECT_EQ(failed.chain().back(), "the verified backup changed after it was checked")
      << failed.joined();
  EXPECT_EQ(explain_operation_error(failed), kVerification);
}

TEST_F(FailureAdviceOnBench, AFullHomeOnTheTabletIsNotBlamedOnThisComputer) {
  // The tablet's own home is full when the stock preparation copies its settings there; what the
  // tablet says about it on standard error becomes part of the chain.
  auto filled = bench_->run_on_tablet(
      "dd if=/dev/zero of=/home/root/fill bs=1M 2>/dev/null; "
      "dd if=/dev/zero of=/home/root/fill-rest bs=1k 2>/dev/null; sync");
  ASSERT_TRUE(filled.ok()) << filled.error().joined();
  Error failed = run(core::OperationKind::UpdateStock,
                     {core::steps::PrepareStock{"/dev/mmcblk0", core::Slot::A}});
  EXPECT_NE(failed.joined().find("No space left on device"), std::string::npos) << failed.joined();
  EXPECT_FALSE(platform::is_host_storage_failure(failed));
  EXPECT_EQ(explain_operation_error(failed), kStopped);
}

TEST_F(FailureAdviceOnBench, ALinkThatGoesQuietMidStepIsAnInterruptedConnection) {
  // The command stays held: with nothing more to say, the tablet is heard of only through the
  // keepalive answers.
  when_held(
      "unmask",
      [this] {
        // The client now sends the tablet's frames to a hardware address nobody has, in the bench's
        // own client namespace.
        const std::string client_netns = "/proc/" + std::to_string(::getpid()) + "/fd/" +
                                         std::to_string(bench_->client_netns_fd());
        (void)std::system(("nsenter --net=" + client_netns +
                           " ip neigh replace 10.11.99.1 lladdr 02:00:00:00:00:01 dev eth0 "
                           "nud permanent")
                              .c_str());
      },
      true);
  Error failed = run(core::OperationKind::UpdateStock, {core::steps::UnmaskUpdater{}});
  EXPECT_NE(failed.joined().find("the tablet stopped answering: keepalive timeout"),
            std::string::npos)
      << failed.joined();
  EXPECT_EQ(explain_operation_error(failed), kInterrupted);
}

TEST_F(FailureAdviceOnBench, ATabletThatLosesPowerMidStepIsAnInterruptedConnection) {
  when_held("unmask", [this] {
    tablet_bench::RestartOptions dark;
    dark.never_return = true;
    (void)bench_->restart(dark);
  });
  Error failed = run(core::OperationKind::UpdateStock, {core::steps::UnmaskUpdater{}});
  EXPECT_NE(failed.joined().find("disconnected"), std::string::npos) << failed.joined();
  EXPECT_EQ(explain_operation_error(failed), kInterrupted);
}

}  // namespace
}  // namespace vd::runtime
