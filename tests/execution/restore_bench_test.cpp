// A restore on the simulated tablet: the inactive root is backed up by the backup step, then
// overwritten, and the steps of the restore plan that the recovery review builds run over a real
// session. The slot ends with the backup's digest, read independently on the host; a set
// whose image changed is refused before the slot is written, and a file put in the image's place
// once the restore has checked it never reaches the slot.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/read_facts.hpp"
#include "device/tablet_session.hpp"
#include "execution/execution_fixtures.hpp"
#include "execution/step_executor.hpp"
#include "execution/step_transport.hpp"
#include "plans/stock_plans.hpp"
#include "stock_bench_fixture.hpp"
#include "tablet_bench.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using tablet_bench::Scenario;
using tablet_bench::TabletBench;

constexpr std::uint64_t kRootBytes = kStockBenchRootBytes;
constexpr const char* kInactive = "/dev/mmcblk0p3";
constexpr const char* kPartitions[] = {"/dev/mmcblk0p1", "/dev/mmcblk0p2", "/dev/mmcblk0p3",
                                       "/dev/mmcblk0p4"};

std::string host_sha256(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " | sha256sum").c_str(), "r");
  if (!pipe) return out;
  std::array<char, 256> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    out.append(buffer.data(), n);
  }
  ::pclose(pipe);
  return out.substr(0, 64);
}

// Hands every progress detail to the test as it is reported: the moment a step has reached.
class HookedSink : public ProgressSink {
 public:
  std::function<void(const std::string& detail)> on_detail;
  void emit_progress_step(ProgressStep step) override {
    if (on_detail) on_detail(step.detail);
  }
  void record_operation_milestone(OperationMilestone) override {}
};

class RestoreOnBench : public StockBenchFixture {
 protected:
  void SetUp() override {
    start_stock_bench();
    if (HasFatalFailure()) return;
    ASSERT_EQ(facts_.running_slot, core::Slot::A);
    ASSERT_EQ(core::root_bytes(facts_, core::Slot::B), kRootBytes);
  }

  std::string digest_of(const std::string& partition) const {
    return host_sha256("dd if=" + bench_->host_path(partition).string() + " bs=1M 2>/dev/null");
  }
  std::string slot_b_digest() const { return digest_of(kInactive); }
  // Home stays mounted read-write: what its earlier reads left pending (access times) is flushed
  // first, so that only a write since the last call can change its digest.
  std::map<std::string, std::string> partition_digests() const {
    auto synced = bench_->run_on_tablet("sync");
    EXPECT_TRUE(synced.ok() && synced->exit_status == 0);
    std::map<std::string, std::string> digests;
    for (const char* partition : kPartitions) digests[partition] = digest_of(partition);
    return digests;
  }
  // What an interrupted install would leave: the start of the inactive root overwritten.
  void spoil_slot_b() {
    auto spoiled = bench_->run_on_tablet(
        "dd if=/dev/urandom of=/dev/mmcblk0p3 bs=1M count=2 conv=fsync 2>/dev/null");
    ASSERT_TRUE(spoiled.ok() && spoiled->exit_status == 0);
  }

  // The backup step of an install, as the executor runs it, into `folder`.
  void back_up_slot_b(const fs::path& folder) {
    exec_testing::RecordingProgressSink sink;
    StepProgressReporter reporter{"backup", sink, 0, 1, 0, 1, 1};
    ExecutionContext execution = context_;
    execution.backup_folder = folder;
    VerifiedArtifactTable artifacts;
    exec_testing::StepTestClock clock;
    core::DeviceFacts facts = facts_;
    StepContext step_context{*session_, reporter, execution, facts, artifacts, clock, {}};
    const core::Step backup = core::steps::BackupSlot{core::Slot::B, kInactive, kRootBytes};
    auto transport = core::render_step_transport(backup, facts_.lpgpr_dir);
    ASSERT_TRUE(transport);
    auto done = execute_step(backup, *transport, step_context);
    ASSERT_TRUE(done.ok()) << done.error().joined();
  }

  // The restore plan's steps in order over one run's table. Its re-checks of the tablet are left
  // out: their layout gate wants full-size roots, which the end-to-end run covers.
  Result<std::vector<std::string>> run_restore(const fs::path& restore_set) {
    const core::OperationPlan plan = core::compose_restore_plan(facts_, restore_set);
    StepProgressReporter reporter{"restore", sink_, 0, 1, 0, 1, 1};
    VerifiedArtifactTable artifacts;
    exec_testing::StepTestClock clock;
    core::DeviceFacts facts = facts_;
    StepContext step_context{*session_, reporter, context_, facts, artifacts, clock, {}};
    std::vector<std::string> details;
    for (const core::Step& step : plan.steps) {
      if (step.kind() == core::StepKind::Rebind) continue;
      if (before_step_) before_step_(step);
      auto transport = core::render_step_transport(step, facts_.lpgpr_dir);
      if (!transport) return Error("no transport for " + step.title());
      auto done = execute_step(step, *transport, step_context);
      if (!done) return std::move(done).error().context(step.title());
      details.push_back(*done);
    }
    return details;
  }

  HookedSink sink_;
  std::function<void(const core::Step&)> before_step_;
};

TEST_F(RestoreOnBench, TheRestorePlanChecksTheSetAndWritesItsImageBackOntoTheInactiveSlot) {
  const fs::path set = dir_ / "Verdane" / "runs" / "install-1" / "backup";
  back_up_slot_b(set);
  const std::string backed_up = host_sha256("cat " + (set / "root_b.img").string());
  ASSERT_EQ(backed_up, slot_b_digest());

  spoil_slot_b();
  ASSERT_NE(slot_b_digest(), backed_up);

  auto restored = run_restore(set);
  ASSERT_TRUE(restored.ok()) << restored.error().joined();
  EXPECT_EQ(*restored,
            (std::vector<std::string>{"the selected backup matches this tablet",
                                      "inactive stock root written; read-back still required",
                                      "full partition read back and matched the backup"}));
  EXPECT_EQ(slot_b_digest(), backed_up);
}

TEST_F(RestoreOnBench, ASetWhoseImageChangedIsRefusedBeforeTheSlotIsWritten) {
  const fs::path set = dir_ / "backup";
  back_up_slot_b(set);
  {
    // One byte of the image changed after its sidecar was written.
    std::FILE* image = std::fopen((set / "root_b.img").c_str(), "r+b");
    ASSERT_NE(image, nullptr);
    std::fseek(image, 4096, SEEK_SET);
    const int byte = std::fgetc(image);
    std::fseek(image, 4096, SEEK_SET);
    std::fputc(byte ^ 0x20, image);
    std::fclose(image);
  }
  auto spoiled = bench_->run_on_tablet(
      "dd if=/dev/zero of=/dev/mmcblk0p3 bs=1M count=1 "
      "conv=fsync 2>/dev/null");
  ASSERT_TRUE(spoiled.ok() && spoiled->exit_status == 0);
  const std::string before = slot_b_digest();

  auto refused = run_restore(set);
  ASSERT_FALSE(refused.ok());
  const core::Step check = core::steps::VerifyRestoreBackup{core::Slot::B};
  EXPECT_EQ(refused.error().message(), check.title());
  EXPECT_EQ(
      refused.error().chain().at(1),
      "backup image " + (fs::canonical(set) / "root_b.img").string() + " failed its checksum");
  EXPECT_EQ(slot_b_digest(), before);
}

// Ways to put other bytes where the checked image was.
struct Swap {
  const char* name;
  std::function<void(const fs::path& image)> apply;
};

void rename_over(const fs::path& image, std::uint64_t bytes) {
  const fs::path other = image.parent_path() / "other.img";
  tablet_bench::make_pattern_file(other, bytes);
  fs::rename(other, image);
}

const Swap kSwapsAfterTheCheck[] = {
    {"another image of the same length renamed over it",
     [](const fs::path& image) { rename_over(image, kRootBytes); }},
    {"an 8 MiB file renamed over it",
     [](const fs::path& image) { rename_over(image, 8 * tablet_bench::kMiB); }},
    {"the checked file grown in place",
     [](const fs::path& image) {
       std::ofstream out(image, std::ios::binary | std::ios::app);
       out << std::string(tablet_bench::kMiB, 'g');
     }},
};

TEST_F(RestoreOnBench, AFileSwappedInAfterTheRestoreCheckedTheImageNeverReachesTheSlot) {
  const fs::path made = dir_ / "made";
  back_up_slot_b(made);
  const std::string backed_up = slot_b_digest();
  auto untouched = partition_digests();
  untouched.erase(kInactive);
  for (const Swap& swap : kSwapsAfterTheCheck) {
    SCOPED_TRACE(swap.name);
    const fs::path set = dir_ / swap.name;
    fs::copy(made, set);
    spoil_slot_b();
    ASSERT_NE(slot_b_digest(), backed_up);
    bool swapped = false;
    sink_.on_detail = [&](const std::string& detail) {
      // Reported once the image is checked, just before the first byte goes to the tablet.
      if (detail == std::string("writing only inactive ") + kInactive && !swapped) {
        swap.apply(set / "root_b.img");
        swapped = true;
      }
    };
    auto restored = run_restore(set);
    sink_.on_detail = nullptr;
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(restored.ok()) << restored.error().joined();
    if (restored.ok()) {
      EXPECT_EQ(restored->back(), "full partition read back and matched the backup");
    }
    EXPECT_EQ(slot_b_digest(), backed_up);
  }
  auto now = partition_digests();
  EXPECT_EQ(now.at(kInactive), backed_up);
  now.erase(kInactive);
  EXPECT_EQ(now, untouched);
}

TEST_F(RestoreOnBench, AnImageChangedBetweenTheCheckAndTheRestoreIsRefusedBeforeAnyWrite) {
  const fs::path made = dir_ / "made";
  back_up_slot_b(made);
  const std::string backed_up = slot_b_digest();
  struct Case {
    Swap change;
    const char* refusal;
  };
  const Case cases[] = {
      {{"grown by one byte",
        [](const fs::path& image) {
          std::ofstream out(image, std::ios::binary | std::ios::app);
          out << 'g';
        }},
       "the verified backup changed size before restore"},
      {{"one byte changed",
        [](const fs::path& image) {
          std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
          file.seekg(4096);
          const char byte = static_cast<char>(file.get());
          file.seekp(4096);
          file.put(static_cast<char>(byte ^ 0x20));
        }},
       "the verified backup changed after it was checked"},
      {{"another image of the same length renamed over it",
        [](const fs::path& image) { rename_over(image, kRootBytes); }},
       "the verified backup changed after it was checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change.name);
    const fs::path set = dir_ / c.change.name;
    fs::copy(made, set);
    spoil_slot_b();
    const auto before = partition_digests();
    ASSERT_NE(before.at(kInactive), backed_up);
    before_step_ = [&](const core::Step& step) {
      if (step.kind() == core::StepKind::RestoreInactiveRoot) c.change.apply(set / "root_b.img");
    };
    auto refused = run_restore(set);
    before_step_ = nullptr;
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              core::Step(core::steps::RestoreInactiveRoot{core::Slot::B}).title());
    EXPECT_EQ(refused.error().chain().back(), c.refusal);
    // Not one byte reached the spoiled slot, nor any other partition.
    EXPECT_EQ(partition_digests(), before);
  }
}

}  // namespace
}  // namespace vd::runtime
