// The inactive-root baseline check and the two filesystem scripts on the tablet bench, with the
// partition's contents checked after every run.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "script_bench.hpp"

namespace vd::script_bench {
namespace {

namespace fs = std::filesystem;
using core::Slot;

// The inactive root is partition 3 and goes with Slot::B throughout; the running root is Slot::A
// on partition 2.
constexpr const char* kInactive = "/dev/mmcblk0p3";

// Each case makes one difference, either on the partition or in what the step expects, and pins
// the exit status that reports it.
TEST(InactiveRootBench, BaselineCheckPassesTheStockCloneAndNamesEachDifference) {
  TABLET_BENCH_REQUIRE_ROOT();
  ScriptBench b;
  ASSERT_TRUE(b.ok());
  Kit k;
  b.place(std::string(core::kBootWritersPath), read_host(k.kit.boot_writers.path), "0444");
  // Saved once before any edit, so that each case can start from this copy and differences never
  // add up.
  b.save_partition(kInactive, "stock");
  const auto base = release_kit::verify_inactive_root_step(k.kit, Slot::B);

  struct Case {
    std::string name;
    // Empty when the partition stays stock and only the step changes.
    std::string edit;  // shell, run inside the mounted inactive root
    // Alters the expected values in the case's own copy of the step; null when the difference is
    // on the partition.
    std::function<void(core::steps::VerifyInactiveRoot&)> change;
    int status;
  };
  // Statuses 52 to 58 each stand for one kind of difference, so a changed and a missing boot
  // writer share 58. A missing os-release ends with plain 1, outside that range.
  const std::vector<Case> cases = {
      {"the stock clone (its version quoted in os-release)", "", nullptr, 0},
      {"another stock version", "", [](auto& s) { s.base_os = "3.19.0.1"; }, 52},
      {"another kernel", "", [](auto& s) { s.kernel_release = "0.0.0-other"; }, 53},
      {"no display library", "rm usr/lib/plugins/scenegraph/libqsgepaper.so", nullptr, 54},
      {"another display library", "", [](auto& s) { s.quill_sha256 = std::string(64, '0'); }, 55},
      {"an earlier composition's folder", "mkdir -p usr/lib/verdane", nullptr, 56},
      {"an earlier device environment", "mkdir -p etc/verdane && : >etc/verdane/device.env",
       nullptr, 57},
      {"a changed boot writer", "echo changed >>usr/bin/swupdate", nullptr, 58},
      {"a missing boot writer", "rm usr/libexec/rm-reset-boot-count", nullptr, 58},
      {"no os-release", "rm etc/os-release", nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.restore_partition(kInactive, "stock");
    if (!c.edit.empty()) b.edit_partition(kInactive, c.edit);
    auto step = base;
    if (c.change) c.change(step);
    // Taken after the edit, so the comparison below sees only what the step itself wrote.
    const std::string before = b.partition_digest(kInactive);
    auto run = b.run_step(step);
    EXPECT_EQ(run.exit_status, c.status) << run.stderr_text;
    // The marker has to appear exactly when the status is 0: a case expecting 54 also fails if the
    // marker is printed.
    EXPECT_EQ(has_line(run.stdout_text, "VDINSTALLER_BASE_VERIFIED"), c.status == 0);
    // Read-only: the partition is as it was, and nothing stays mounted.
    EXPECT_EQ(b.partition_digest(kInactive), before);
    // With no match grep prints 0 but exits with 1; `|| true` keeps that from counting as a failed
    // command.
    EXPECT_EQ(b.sh("grep -c vd-installer-installed /proc/mounts || true"), "0\n");
  }
}

// The stages share one partition and build on each other: a clean pass, damage and repair, then
// refusals. Since the repair leaves the partition clean, the later failures come from what each
// stage sets up.
TEST(InactiveRootBench, FilesystemRepairFixesWhatTheReadOnlyCheckRefuses) {
  TABLET_BENCH_REQUIRE_ROOT();
  ScriptBench b;
  ASSERT_TRUE(b.ok());
  const core::Step normalize = core::steps::NormalizeInactiveFilesystem{Slot::B, kInactive};
  const core::Step check = core::steps::VerifyInactiveFilesystem{Slot::B, kInactive};

  // Both steps first succeed on the undamaged partition, so the failure further down can be put
  // down to the damage.
  auto run = b.run_step(check);
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_TRUE(has_line(run.stdout_text, "VDINSTALLER_FILESYSTEM_VERIFIED"));
  run = b.run_step(normalize);
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_TRUE(has_line(run.stdout_text, "VDINSTALLER_FILESYSTEM_NORMALIZED"));

  // A corrupted inode count, written with debugfs from the machine's side of the loop device.
  const std::string host_partition = b.bench().loop_device() + "p3";
  // The inode now claims 9 links, which its directory entries don't bear out. Without this damage
  // the checks below would prove nothing, hence the assertion.
  ASSERT_EQ(std::system(("debugfs -w -R 'sif /etc/hostname links_count 9' " + host_partition +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  // Compared twice: the check must leave this digest as it is, the repair must change it.
  std::string corrupted = b.partition_digest(kInactive);
  run = b.run_step(check);
  EXPECT_NE(run.exit_status, 0);
  EXPECT_FALSE(has_line(run.stdout_text, "VDINSTALLER_FILESYSTEM_VERIFIED"));
  EXPECT_EQ(b.partition_digest(kInactive), corrupted);  // -n writes nothing
  run = b.run_step(normalize);
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;  // e2fsck's 1, errors corrected
  EXPECT_TRUE(has_line(run.stdout_text, "VDINSTALLER_FILESYSTEM_NORMALIZED"));
  EXPECT_NE(b.partition_digest(kInactive), corrupted);
  // The repair's own status is not enough; the read-only check has to accept the result too.
  EXPECT_EQ(b.run_step(check).exit_status, 0);

  // Refusals before e2fsck runs: the running root, a mounted inactive partition, the first one.
  EXPECT_EQ(
      b.run_step(core::steps::NormalizeInactiveFilesystem{Slot::A, "/dev/mmcblk0p2"}).exit_status,
      59);
  b.sh("mkdir -p /mnt/held && mount -o ro " + std::string(kInactive) + " /mnt/held");
  // Taken once the mount is in place, so anything mounting changed is not held against the two
  // steps.
  const std::string mounted = b.partition_digest(kInactive);
  EXPECT_EQ(b.run_step(normalize).exit_status, 59);
  EXPECT_EQ(b.run_step(check).exit_status, 59);
  EXPECT_EQ(b.partition_digest(kInactive), mounted);
  // Left mounted, the partition would still be refused with 59 and the e2fsck failure below would
  // never be reached.
  b.sh("umount /mnt/held");
  EXPECT_EQ(
      b.run_step(core::steps::VerifyInactiveFilesystem{Slot::B, "/dev/mmcblk0p1"}).exit_status, 59);

  // e2fsck itself failing: its status ends the repair, without the marker.
  b.sh(
      "mv /usr/sbin/e2fsck /usr/sbin/e2fsck.real && printf '#!/bin/sh\\nexit 4\\n' "
      ">/usr/sbin/e2fsck && chmod 755 /usr/sbin/e2fsck");
  run = b.run_step(normalize);
  EXPECT_EQ(run.exit_status, 4);
  EXPECT_FALSE(has_line(run.stdout_text, "VDINSTALLER_FILESYSTEM_NORMALIZED"));
  EXPECT_EQ(b.run_step(check).exit_status, 4);
  b.sh("mv /usr/sbin/e2fsck.real /usr/sbin/e2fsck");
  // Without e2fsck at all both refuse with 59.
  b.sh("mv /usr/sbin/e2fsck /usr/sbin/e2fsck.away");
  // A shell that simply failed to find the command would give 127, so 59 shows that the absence is
  // handled as a refusal.
  EXPECT_EQ(b.run_step(normalize).exit_status, 59);
  EXPECT_EQ(b.run_step(check).exit_status, 59);
  b.sh("mv /usr/sbin/e2fsck.away /usr/sbin/e2fsck");
}

}  // namespace
}  // namespace vd::script_bench
