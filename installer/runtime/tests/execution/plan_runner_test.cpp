/*
 * Drives execute_plan from start to finish against a scripted tablet, with all its files in a
 * temporary folder. The fixture builds a five-step install that succeeds; a test spoils one input
 * (plan, context, seam or tablet answer), calls run and then reads the error chain, the journals
 * on disk, the milestones and the tablet's calls. As the tablet answers from inside the run, its
 * command hook also records the journal and the installer lock at that moment. Together the tests
 * pin the order of the checks: cancellation, lock, free space, host clock, journal, then the
 * confirmation at the first device write. The last two tests cover helpers that need no fixture.
 */
#include "execution/plan_runner.hpp"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>

#include "child_process.hpp"
#include "execution/execution_fixtures.hpp"
#include "execution/lifecycle_scripts.hpp"
#include "execution/step_transport.hpp"
#include "execution/transaction_journal.hpp"
#include "facts/inventory.hpp"
#include "fake_tablet.hpp"
#include "host/digest.hpp"
#include "platform/durable_files.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
namespace steps = core::steps;
using exec_testing::RecordingProgressSink;
using exec_testing::StepTestClock;
using testing::FakeTablet;
using testing::output;

// Stands in for the host's power service. A request succeeds with a default-built PowerRequest, so
// the outcome of a run does not depend on what the test machine offers.
class AlwaysAwake : public platform::PowerBackend {
 public:
  std::string_view name() const override { return "test_power"; }
  Result<std::unique_ptr<platform::PowerRequest>> create_power_request() override {
    return std::make_unique<platform::PowerRequest>();
  }
};

// From here on every flock call of this process fails with ENOLCK, as a system short of lock
// records answers.
bool refuse_flock() {
#if defined(__x86_64__)
  // System call numbers differ between architectures, so the filter has to know which one it was
  // built for. A further architecture needs its own branch here.
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#endif
  // Jump offsets count the instructions to skip. A matching architecture skips one, past the first
  // ALLOW, to the load of the call number; any other falls into that ALLOW. Then flock skips none
  // and reaches the ERRNO return, while any other call skips one and is allowed. Adding or moving
  // an instruction means recounting these offsets.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOLCK & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The length is a count of instructions, seven here, not of bytes.
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without no_new_privs the kernel refuses a filter from an unprivileged process, so it is set
  // first. TSYNC puts the filter on all threads; if one cannot be synchronised the call returns
  // that thread's id, a positive number, so only 0 counts as success. An installed filter cannot
  // be taken off again, which is why this is called in a child process and not in the test
  // process.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// One snapshot taken while a tablet command is being answered; observed_ keeps them in command
// order.
struct Observed {
  std::optional<std::uint64_t> current_step;
  core::JournalStatus status;
  bool lock_held;
};

// An install on a scripted tablet: two local downloads, the stock preparation, the first boot
// into slot b and its health check.
class PlanRunnerTest : public ::testing::Test {
 protected:
  PlanRunnerTest() {
    facts_ = *core::parse_inventory(exec_testing::inventory_text(std::string(64, 'e'), "a", false));
    // The downloads' target files are put in place beforehand with exactly the bytes that the
    // steps below describe.
    const fs::path writers = dir_ / "writers.sha256";
    const fs::path tool = dir_ / "vd-slotctl";
    write(writers, "writers\n");
    write(tool, "#!/bin/sh\n");
    plan_.kind = core::OperationKind::Install;
    // The ten e's are the start of the 64-character value given to the inventory above, and slot-b
    // is the slot that boot_ and health_ target. Changing either side alone makes the runner
    // refuse the first device write.
    plan_.confirmation = "install:eeeeeeeeee:slot-b";
    // Tests address these steps by index: 0 and 1 are the downloads, 2 the preparation, 3 the
    // boot, 4 the health check. Sizes are byte counts including the newline, so "writers\n" is 8
    // and "#!/bin/sh\n" is 10.
    plan_.steps = {
        steps::Download{"boot writers", "", sha256_hex("writers\n"), 8, writers},
        steps::Download{"slot tool", "", sha256_hex("#!/bin/sh\n"), 10, tool},
        steps::PrepareStock{"/dev/mmcblk0", core::Slot::A},
        boot_,
        health_,
    };
    context_.downloads_folder = dir_ / "downloads";
    context_.backup_folder = dir_ / "backup";
    context_.state_folder = dir_ / "state";
    context_.cancel = OperationCancelToken();
    seams_.clock = clock_;
    seams_.host_sleep = HostSleepSetup{std::make_shared<AlwaysAwake>()};
    // Replaces the free-space check with one that passes and counts its calls, so tests can tell
    // whether a run got as far as this check.
    seams_.host_storage = [this](const fs::path&, const fs::path&, const std::vector<core::Step>&,
                                 const core::DeviceFacts&, const std::optional<DiagnosticLogger>&) {
      ++storage_checks_;
      return Status();
    };
    // Rendered from the same step values and folder that the plan carries, because the hook below
    // recognises a command by its exact text. A test that puts different boot or health values
    // into plan_ would no longer match them.
    const std::string boot_command = core::boot_android_command(boot_, facts_.lpgpr_dir);
    const std::string health_command = core::android_health_command(health_, facts_.lpgpr_dir);
    tablet_.on_command = [this, boot_command, health_command](std::string_view command) {
      // Must come before the answer: the snapshot has to show the state while the step is still in
      // progress.
      observe();
      if (command.starts_with("cat ")) return Result<CommandOutput>(output("b\n"));
      if (command == boot_command)
        return Result<CommandOutput>(output("VDINSTALLER_REBOOT_QUEUED\n"));
      if (command == health_command) {
        return Result<CommandOutput>(output("VDINSTALLER_ANDROID_HEALTHY\n"));
      }
      // Reached by the preparation and by any other command not matched above. It is read through
      // this at call time, so a test may replace prepare_answer_ after construction.
      return prepare_answer_;
    };
  }

  static void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path transactions() const { return dir_ / "state" / "transactions"; }

  // A scan that fails gives an empty vector, just as a scan that finds no journal does.
  std::vector<core::TransactionJournal> journals() const {
    std::vector<core::TransactionJournal> out;
    auto scanned = read_transaction_journals(transactions());
    if (scanned) {
      for (auto& [path, journal] : *scanned) out.push_back(journal);
    }
    return out;
  }

  // What the journal and the installer lock look like while the tablet works.
  void observe() {
    auto all = journals();
    // flock locks belong to the open file, not to the process, so this second open conflicts with
    // the runner's lock even though both are in one process. If the attempt does succeed, the lock
    // is given up when observe returns.
    auto lock = platform::try_lock_exclusive(dir_ / "state" / "installer.lock");
    // With no journal or several, the fallbacks are no step and Complete, neither of which a test
    // of a running step expects, so the mismatch shows up there. lock_held needs the specific
    // "held" error; a lock file that cannot be opened does not count.
    observed_.push_back({all.size() == 1 ? all[0].current_step : std::nullopt,
                         all.size() == 1 ? all[0].status : core::JournalStatus::Complete,
                         !lock.ok() && platform::is_lock_held(lock.error())});
  }

  // Passes the valid acknowledgement by default, so a test names it only when it is the thing
  // being spoiled.
  Status run(std::string_view confirmation,
             std::string_view acknowledgement = kDeviceWriteAcknowledgement) {
    return execute_plan(context_, sink_, confirmation, acknowledgement, tablet_, plan_, facts_,
                        seams_);
  }

  vd::testing::TempDir dir_;
  // Initialised before the constructor body runs, which copies both steps into plan_ and renders
  // the expected commands from them.
  const steps::BootAndroid boot_{"chiappa",     "/dev/mmcblk0",       core::Slot::A,
                                 core::Slot::B, std::string(64, 'd'), 240};
  const steps::ConfirmAndroidHealthy health_{core::Slot::B, 300};
  core::DeviceFacts facts_;
  core::OperationPlan plan_;
  ExecutionContext context_;
  PlanRunnerSeams seams_;
  std::shared_ptr<StepTestClock> clock_ = std::make_shared<StepTestClock>();
  FakeTablet tablet_;
  RecordingProgressSink sink_;
  Result<CommandOutput> prepare_answer_ = output("VDPREPARE_STOCK_READY\n");
  std::vector<Observed> observed_;
  int storage_checks_ = 0;
};

TEST_F(PlanRunnerTest, AnInstallRunsEveryStepUnderTheLockWithItsJournalAndProgress) {
  Status ran = run(plan_.confirmation);
  ASSERT_TRUE(ran.ok()) << ran.error().joined();
  EXPECT_EQ(storage_checks_, 1);

  // Each tablet command ran under the lock, with the journal naming its step.
  ASSERT_EQ(observed_.size(), 5u);  // prepare, boot, cat, cat, health
  // The downloads send nothing to the tablet, so the first command belongs to step 2. Step 3 sends
  // the boot command and then a cat; step 4 sends a cat and then the health command.
  const std::uint64_t expected_steps[] = {2, 3, 3, 4, 4};
  for (std::size_t i = 0; i < observed_.size(); ++i) {
    EXPECT_EQ(observed_[i].current_step, expected_steps[i]) << i;
    EXPECT_EQ(observed_[i].status, core::JournalStatus::Running);
    EXPECT_TRUE(observed_[i].lock_held) << i;
  }
  auto final_journals = journals();
  ASSERT_EQ(final_journals.size(), 1u);
  EXPECT_EQ(final_journals[0].status, core::JournalStatus::Complete);
  EXPECT_EQ(final_journals[0].completed_steps, 5u);
  EXPECT_FALSE(final_journals[0].current_step.has_value());
  EXPECT_FALSE(final_journals[0].root_mutation_started);
  // The lock must be free once the run has returned; the one taken here is dropped at the end of
  // the statement.
  EXPECT_TRUE(platform::try_lock_exclusive(dir_ / "state" / "installer.lock").ok());

  EXPECT_EQ(sink_.milestones,
            (std::vector<OperationMilestone>{
                OperationMilestone::InstallationStarted, OperationMilestone::BuildDownloaded,
                OperationMilestone::SlotSwitched, OperationMilestone::AndroidLaunched,
                OperationMilestone::InstallationSucceeded}));

  // The overall fraction never falls, each step ends done, the last at exactly 1.
  ASSERT_FALSE(sink_.steps.empty());
  double overall = 0.0;
  std::size_t done = 0;
  for (const auto& step : sink_.steps) {
    EXPECT_GE(step.overall_fraction, overall) << step.title << ": " << step.detail;
    overall = step.overall_fraction;
    if (step.state == StepState::Done) {
      // The index is compared before the increment and the completed count after it: the third
      // step to finish has index 2 and reports 3 completed steps.
      EXPECT_EQ(step.index, done);
      EXPECT_EQ(step.completed_steps, ++done);
    }
  }
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(sink_.steps.back().state, StepState::Done);
  EXPECT_EQ(sink_.steps.back().overall_fraction, 1.0);
  EXPECT_EQ(sink_.steps.back().detail, "host stack and Android framework acknowledged");
}

TEST_F(PlanRunnerTest, AWrongConfirmationIsRefusedAtTheFirstDeviceWriteWithNothingWritten) {
  // Secures the premise of the test: the preparation is the first step that writes to the device,
  // and a download does not write to it.
  ASSERT_TRUE(step_writes_device(*core::render_step_transport(plan_.steps[2], facts_.lpgpr_dir)));
  ASSERT_FALSE(step_writes_device(*core::render_step_transport(plan_.steps[0], facts_.lpgpr_dir)));
  const std::string title = plan_.steps[2].title();
  struct Case {
    std::string confirmation, acknowledgement, error;
  };
  // Each case spoils one of the two inputs and leaves the other valid, so the error text shows
  // which check refused.
  const std::vector<Case> cases = {
      {"install:eeeeeeeeee:slot-a", std::string(kDeviceWriteAcknowledgement),
       "refusing to run '" + title + "': the confirmation does not match this tablet and slot"},
      {plan_.confirmation, "",
       "refusing to run '" + title +
           "': responsibility for device writes was not explicitly acknowledged"},
  };
  for (const auto& c : cases) {
    // Both cases share one fixture, so the journal and milestones of the first must go before the
    // second is counted.
    fs::remove_all(transactions());
    sink_.milestones.clear();
    Status ran = run(c.confirmation, c.acknowledgement);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().chain(), std::vector<std::string>{c.error});
    EXPECT_TRUE(tablet_.calls().empty());  // the tablet was never touched
    auto left = journals();
    ASSERT_EQ(left.size(), 1u);
    // The refusal comes before step 2 is entered in the journal. It therefore still shows the
    // second download, index 1, as current with two steps completed, unlike a step that ran and
    // failed, which leaves Failed and its own index.
    EXPECT_EQ(left[0].status, core::JournalStatus::Running);  // as last written
    EXPECT_EQ(left[0].current_step, 1u);
    EXPECT_EQ(left[0].completed_steps, 2u);
    // No install was started, so none failed; the downloads still count.
    EXPECT_EQ(sink_.milestones,
              std::vector<OperationMilestone>{OperationMilestone::BuildDownloaded});
  }
}

TEST_F(PlanRunnerTest, AFailedStepFailsTheJournalAndTheStartedInstall) {
  // Status 3 and the error output both have to reappear in the inner error text below, under an
  // outer text that names the step.
  prepare_answer_ = output("", 3, "mask refused");
  Status ran = run(plan_.confirmation);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().chain(),
            (std::vector<std::string>{"step '" + plan_.steps[2].title() + "' failed",
                                      "the tablet returned status 3: mask refused"}));
  auto left = journals();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].status, core::JournalStatus::Failed);
  EXPECT_EQ(left[0].current_step, 2u);
  // The failure milestone pairs with the start milestone; a run refused for its confirmation
  // reports neither.
  EXPECT_EQ(sink_.milestones,
            (std::vector<OperationMilestone>{OperationMilestone::InstallationStarted,
                                             OperationMilestone::BuildDownloaded,
                                             OperationMilestone::InstallationFailed}));
}

TEST_F(PlanRunnerTest, ASecondRunWhileTheLockIsHeldFailsAtOnceAndWritesNothing) {
  // The lock file lives in the state folder, which the fixture does not create, so it has to exist
  // before the test can take the lock.
  fs::create_directories(dir_ / "state");
  auto held = platform::try_lock_exclusive(dir_ / "state" / "installer.lock");
  ASSERT_TRUE(held.ok());
  Status ran = run(plan_.confirmation);
  ASSERT_FALSE(ran.ok());
  // A lock held by someone else gives this single text with no cause beneath it. A lock call that
  // fails in another way adds its cause as a second entry.
  EXPECT_EQ(ran.error().chain(), std::vector<std::string>{std::string(kInstallerLockBusyText)});
  EXPECT_TRUE(journals().empty());
  // Shows that the lock is taken before free space is checked.
  EXPECT_EQ(storage_checks_, 0);
  EXPECT_TRUE(sink_.steps.empty());
}

// A run of no steps from the state folder named by the argument, with the lock call refused; its
// error chain is left in "chain.txt" beside that folder, one text a line.
VD_CHILD_ACTION(run_with_flock_refused) {
  // The filter goes in before anything can take a lock. Each way to fail has its own result: 5 for
  // the filter, 6 for the facts, 1 for a run that succeeded; 0 means the chain was written out.
  if (!refuse_flock()) return 5;
  const fs::path state = argument;
  ExecutionContext context;
  context.state_folder = state;
  // No steps are needed, as the run is expected to end at the lock.
  core::OperationPlan plan;
  plan.kind = core::OperationKind::UpdateStock;
  PlanRunnerSeams seams;
  seams.clock = std::make_shared<StepTestClock>();
  seams.host_sleep = HostSleepSetup{std::make_shared<AlwaysAwake>()};
  FakeTablet tablet;
  RecordingProgressSink sink;
  const auto facts =
      core::parse_inventory(exec_testing::inventory_text(std::string(64, 'e'), "a", false));
  if (!facts) return 6;
  Status ran = execute_plan(context, sink, "", "", tablet, plan, *facts, seams);
  if (ran.ok()) return 1;
  std::ofstream out(state.parent_path() / "chain.txt", std::ios::binary);
  for (const std::string& text : ran.error().chain()) out << text << "\n";
  return 0;
}

TEST_F(PlanRunnerTest, TheInstallerLockTellsAFileThatWouldNotOpenFromALockThatFailed) {
  const fs::path lock = dir_ / "state" / "installer.lock";
  struct Case {
    const char* name;
    bool flock_refused;
    std::vector<std::string> chain;
  };
  // ELOOP is what open reports for a symbolic link it was told not to follow, so the first case
  // shows that the link was rejected and not opened through. In the second the file opens and only
  // flock fails, hence the busy text with ENOLCK as its cause.
  const Case cases[] = {
      {"a link in the lock file's place",
       false,
       {"cannot open installer lock " + lock.string(), Error::from_errno(ELOOP).message()}},
      {"a lock call that fails for another reason than a holder",
       true,
       {std::string(kInstallerLockBusyText), Error::from_errno(ENOLCK).message()}},
  };
  for (const Case& c : cases) {
    // Clears the previous case's link and lock file. Removing chain.txt as well keeps an old chain
    // from being read as the child's result.
    fs::remove_all(dir_ / "state");
    fs::remove(dir_ / "chain.txt");
    fs::create_directories(dir_ / "state");
    std::vector<std::string> chain;
    if (c.flock_refused) {
      vd::testing::Child child("run_with_flock_refused", (dir_ / "state").string());
      // The child has to finish before its chain file is read.
      ASSERT_EQ(child.wait(), 0) << c.name;
      std::ifstream in(dir_ / "chain.txt");
      for (std::string line; std::getline(in, line);) chain.push_back(line);
    } else {
      fs::create_symlink(dir_ / "elsewhere", lock);
      Status ran = run(plan_.confirmation);
      ASSERT_FALSE(ran.ok()) << c.name;
      chain = ran.error().chain();
    }
    EXPECT_EQ(chain, c.chain) << c.name;
    EXPECT_TRUE(journals().empty()) << c.name;
  }
}

TEST_F(PlanRunnerTest, AHostClockBeforeTheUnixEpochIsRefusedBeforeAnyJournal) {
  // One second before the epoch is the nearest whole second that has no unsigned Unix time.
  seams_.system_clock = [] {
    return std::chrono::system_clock::time_point(-std::chrono::seconds(1));
  };
  Status ran = run(plan_.confirmation);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().chain(),
            (std::vector<std::string>{"the host clock is before the Unix epoch",
                                      "system time before the Unix epoch"}));
  EXPECT_TRUE(journals().empty());
  EXPECT_TRUE(tablet_.calls().empty());
  EXPECT_EQ(storage_checks_, 1);  // the free-space check comes first
}

TEST_F(PlanRunnerTest, ACancelledRunEndsBeforeTheLockAndAnyJournal) {
  // Cancelled before the run starts. The fixture never creates the state folder, so its absence
  // afterwards proves that the run stopped before preparing the lock file.
  context_.cancel->cancel();
  Status ran = run(plan_.confirmation);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message(), kCancelledText);
  EXPECT_FALSE(fs::exists(dir_ / "state"));
  EXPECT_TRUE(sink_.milestones.empty());
}

TEST_F(PlanRunnerTest, AnUnfinishedEarlierInstallBlocksInstallAndBootButNotRestore) {
  fs::create_directories(transactions());
  auto earlier = begin_transaction_journal(transactions(), "earlier-1",
                                           core::OperationKind::Install, facts_, std::nullopt);
  ASSERT_TRUE(earlier.ok());
  // This flag on a journal that is not complete is what blocks later installs and boots. It is
  // changed only in memory here, so the journal must be written again for the runner to find it.
  // No current step was set, which gives "step unknown" in the refusal.
  earlier->root_mutation_started = true;
  ASSERT_TRUE(write_transaction_journal(transactions(), *earlier).ok());
  const std::string refusal =
      "an earlier install reached the inactive-root write and did not complete (session "
      "earlier-1, step unknown). Restore that slot from its verified backup before installing or "
      "booting it";
  // Only the kind changes between the two runs; the steps stay those of the install, so the block
  // depends on the kind and not on what the plan contains.
  for (auto kind : {core::OperationKind::Install, core::OperationKind::BootAndroid}) {
    plan_.kind = kind;
    Status ran = run(plan_.confirmation);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().message(), refusal);
    EXPECT_EQ(journals().size(), 1u);  // none of its own
  }
  plan_.kind = core::OperationKind::Restore;
  plan_.steps = {steps::UnmaskUpdater{}};
  Status restored = run(plan_.confirmation);
  ASSERT_TRUE(restored.ok()) << restored.error().joined();
  EXPECT_EQ(tablet_.calls().back(), "remove key");  // the closing of a restore
  // The restore can leave a journal of its own in the same folder, so the earlier one is picked
  // out by its session id.
  for (const auto& journal : journals()) {
    if (journal.session_id == "earlier-1") {
      EXPECT_EQ(journal.status, core::JournalStatus::ResolvedByRestore);
    }
  }
}

TEST(WaitingNotice, CountsTheSilenceAndDropsOnlyAMeasuredRate) {
  const auto at = std::chrono::steady_clock::now();
  StepProgressReporter::Snapshot last{ProgressStep{}, at};
  last.step.detail = "sending";
  last.step.bytes_per_second = 5000;
  // The notice starts at two seconds of silence: 1999 ms gives none, while exactly 2 s, used at
  // the end of this test, gives one.
  EXPECT_FALSE(waiting_notice(last, at + std::chrono::milliseconds(1999)));
  // Seconds are cut off, not rounded, so 4500 ms reads as 4s. The rate of 5000 is dropped because
  // it was measured before the silence began.
  auto notice = waiting_notice(last, at + std::chrono::milliseconds(4500));
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->detail, "sending \u00b7 waiting 4s");
  EXPECT_FALSE(notice->bytes_per_second);
  last.step.bytes_per_second = 0;  // a paused download stays paused
  EXPECT_EQ(waiting_notice(last, at + std::chrono::seconds(2))->bytes_per_second, 0u);
}

TEST(SessionRunId, FallsBackToTheProcessId) {
  EXPECT_EQ(session_run_id(std::string("log-session")), "log-session");
  // An empty session name counts as none, so the id is never empty.
  EXPECT_EQ(session_run_id(std::string()), std::to_string(::getpid()));
  EXPECT_EQ(session_run_id(std::nullopt), std::to_string(::getpid()));
}

}  // namespace
}  // namespace vd::runtime
