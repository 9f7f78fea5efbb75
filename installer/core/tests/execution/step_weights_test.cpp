/*
 * Pins down how a list of installer steps becomes a list of progress weights, one per step and in
 * the same order. A weight is a byte count times a factor for the kind of step, raised to a 64 MiB
 * floor and capped at the largest 64-bit value. Steps that carry their own size are tested one at
 * a time, while steps that name an artifact are tested inside whole plans, because their size
 * comes from a download elsewhere in the plan. The last tests call the lookup and the saturating
 * arithmetic directly, at the values where ordinary multiplication or addition would wrap.
 */
#include "execution/step_weights.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vd::core {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFloor = 64 * kMiB;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The label is what other steps use to find this download's size, so tests that link steps must
// repeat it exactly. The local path does not change the weight: 100 MiB with a cached path is
// still expected to weigh 200 MiB.
steps::Download download(std::string label, std::uint64_t size,
                         std::optional<std::filesystem::path> local = std::nullopt) {
  return steps::Download{.artifact = std::move(label),
                         .url = "https://d.example.org/a",
                         .sha256 = std::string(64, 'a'),
                         .size_bytes = size,
                         .local_path = std::move(local)};
}

// Weighs a step in a plan of its own, so an artifact step finds no download here and falls back to
// the floor as its size.
std::uint64_t alone(Step step) {
  std::vector<std::uint64_t> weights = plan_step_weights({std::move(step)});
  EXPECT_EQ(weights.size(), 1u);
  // EXPECT_EQ does not stop the test, so the empty case is handled here to avoid indexing an empty
  // vector.
  return weights.empty() ? 0 : weights[0];
}

// The expected factors are 2 for downloads, clones, cloned root checks and root restores, 1 for
// backups and the checks of a backup or restored root, and 1/32 for new storage. For example, 32
// GiB of storage gives 1 GiB, but 1 GiB gives 32 MiB and is lifted to the floor. The floor applies
// after the factor: a download of 32 MiB + 1 byte doubles to 64 MiB + 2 and stands. The installed
// check and the settle step weigh the floor even with a size of kMax, so their byte fields must
// stay out of the sum.
TEST(PlanStepWeights, WeighsEachKindByTheBytesItMoves) {
  const std::uint64_t root = 3'338 * kMiB;
  struct Case {
    const char* what;
    Step step;
    std::uint64_t weight;
  } cases[] = {
      {"download of 0 bytes", download("x", 0), kFloor},
      {"download of 10 MiB", download("x", 10 * kMiB), kFloor},
      {"download of 32 MiB", download("x", 32 * kMiB), kFloor},
      {"download just above half the floor", download("x", 32 * kMiB + 1), kFloor + 2},
      {"download of 40 MiB", download("x", 40 * kMiB), 80 * kMiB},
      {"local download", download("x", 100 * kMiB, "/cache/x"), 200 * kMiB},
      {"download of 2^63 - 1", download("x", (1ull << 63) - 1), kMax - 1},
      {"download of 2^63", download("x", 1ull << 63), kMax},
      {"download of 2^64 - 1", download("x", kMax), kMax},
      {"backup of 10 MiB", steps::BackupSlot{.size_bytes = 10 * kMiB}, kFloor},
      {"backup just below the floor", steps::BackupSlot{.size_bytes = kFloor - 1}, kFloor},
      {"backup just above the floor", steps::BackupSlot{.size_bytes = kFloor + 1}, kFloor + 1},
      {"backup of a root", steps::BackupSlot{.size_bytes = root}, root},
      {"backup of 2^64 - 1", steps::BackupSlot{.size_bytes = kMax}, kMax},
      {"restore backup check", steps::VerifyRestoreBackup{.size_bytes = root}, root},
      {"clone", steps::CloneStockRoot{.size_bytes = root}, 2 * root},
      {"clone of 2^63", steps::CloneStockRoot{.size_bytes = 1ull << 63}, kMax},
      {"cloned root check", steps::VerifyClonedRoot{.size_bytes = root}, 2 * root},
      {"root restore", steps::RestoreInactiveRoot{.size_bytes = root}, 2 * root},
      {"small root restore", steps::RestoreInactiveRoot{.size_bytes = 1}, kFloor},
      {"restored root check", steps::VerifyRestoredRoot{.size_bytes = root}, root},
      {"storage of 1 GiB", steps::CreateAndroidStorage{.size_bytes = 1024 * kMiB}, kFloor},
      {"storage of 32 GiB", steps::CreateAndroidStorage{.size_bytes = 34'359'738'368},
       1'073'741'824},
      {"storage of 2^64 - 1", steps::CreateAndroidStorage{.size_bytes = kMax}, kMax / 32},
      {"compose without its payload download", steps::ComposeAndroidRoot{.payload_artifact = "p"},
       3 * kFloor},
      {"composed root check without its payload download",
       steps::VerifyComposedRoot{.payload_artifact = "p"}, 2 * kFloor},
      {"slot tool without its download", steps::StageSlotTool{.artifact = "slot tool"}, 2 * kFloor},
      {"runtime asset without its download", steps::InstallRuntimeAsset{.artifact = "rootfs"},
       2 * kFloor},
      {"rebind", steps::Rebind{}, kFloor},
      {"prepare stock", steps::PrepareStock{}, kFloor},
      {"inactive root check", steps::VerifyInactiveRoot{}, kFloor},
      {"normalize", steps::NormalizeInactiveFilesystem{}, kFloor},
      {"filesystem check", steps::VerifyInactiveFilesystem{}, kFloor},
      {"installed check", steps::VerifyInstalledAndroid{.data_bytes = kMax}, kFloor},
      {"settle storage", steps::SettleExistingAndroidStorage{.size_bytes = kMax}, kFloor},
      {"remove runtime", steps::RemoveAndroidRuntime{}, kFloor},
      {"restore policy", steps::RestoreStockPolicy{}, kFloor},
      {"boot", steps::BootAndroid{}, kFloor},
      {"healthy", steps::ConfirmAndroidHealthy{}, kFloor},
      {"unmask", steps::UnmaskUpdater{}, kFloor},
  };
  for (const Case& c : cases) EXPECT_EQ(alone(c.step), c.weight) << c.what;
}

// The compose step comes before its download yet weighs 3 * 1000 MiB, so sizes must be gathered
// from the whole plan before any step is weighed. Labels match by exact case: "Runtime rootfs"
// finds nothing and gets twice the floor instead of 1400 MiB.
TEST(PlanStepWeights, ArtifactStepsWeighTheirDownloadsSize) {
  std::vector<Step> plan = {
      steps::ComposeAndroidRoot{.payload_artifact = "host payload"},
      download("host payload", 1000 * kMiB),
      download("slot tool", 1 * kMiB),
      download("runtime rootfs", 700 * kMiB),
      download("huge", 1ull << 63),
      steps::VerifyComposedRoot{.payload_artifact = "host payload"},
      steps::StageSlotTool{.artifact = "slot tool"},
      steps::InstallRuntimeAsset{.artifact = "runtime rootfs"},
      steps::InstallRuntimeAsset{.artifact = "huge"},
      steps::ComposeAndroidRoot{.payload_artifact = "huge"},
      steps::InstallRuntimeAsset{.artifact = "Runtime rootfs"},
  };
  EXPECT_EQ(plan_step_weights(plan),
            (std::vector<std::uint64_t>{3000 * kMiB, 2000 * kMiB, kFloor, 1400 * kMiB, kMax,
                                        2000 * kMiB, kFloor, 1400 * kMiB, kMax, kMax, 2 * kFloor}));
}

// With two downloads of one label, the last size counts for each step that uses it, even one
// placed between them: compose weighs 3 * 300 MiB, not 3 * 100. The downloads themselves keep
// their own sizes, 200 and 600 MiB.
TEST(PlanStepWeights, ALaterDownloadOfTheSameLabelDecides) {
  std::vector<Step> plan = {
      download("host payload", 100 * kMiB),
      steps::ComposeAndroidRoot{.payload_artifact = "host payload"},
      download("host payload", 300 * kMiB),
      steps::VerifyComposedRoot{.payload_artifact = "host payload"},
  };
  EXPECT_EQ(plan_step_weights(plan),
            (std::vector<std::uint64_t>{200 * kMiB, 900 * kMiB, 600 * kMiB, 600 * kMiB}));
}

TEST(PlanStepWeights, AHugeDownloadSaturatesThePlansTotal) {
  std::vector<std::uint64_t> weights =
      plan_step_weights({download("x", 1ull << 63), steps::Rebind{}, steps::UnmaskUpdater{}});
  std::uint64_t total = 0;
  // The first weight is already kMax, so a plain sum with two more floors would wrap to 2^27 - 1
  // and leave the total smaller than one of its parts.
  for (std::uint64_t w : weights) total = saturating_add(total, w);
  EXPECT_EQ(weights[0], kMax);
  EXPECT_EQ(total, kMax);
}

TEST(PlanStepWeights, AnEmptyPlanHasNoWeights) { EXPECT_TRUE(plan_step_weights({}).empty()); }

// A known size of 0 differs from an unknown label: "z" times 3 is 0 and rises to one floor, while
// "missing" takes the floor as its size and gives three. A factor of 0 still ends at the floor.
TEST(ArtifactWeight, SaturatesAndFloors) {
  const ArtifactSizes sizes = {{"a", 10}, {"b", kMax / 3}, {"c", kMax / 3 + 1}, {"z", 0}};
  EXPECT_EQ(artifact_weight(sizes, "a", 2), kFloor);
  EXPECT_EQ(artifact_weight(sizes, "z", 3), kFloor);
  EXPECT_EQ(artifact_weight(sizes, "b", 3), kMax);  // kMax is divisible by 3
  EXPECT_EQ(artifact_weight(sizes, "c", 3), kMax);
  // Just under the limit, so the exact product must come back; the same size times 3 would be kMax
  // + 3 and is capped.
  EXPECT_EQ(artifact_weight(sizes, "c", 2), 2 * (kMax / 3 + 1));
  EXPECT_EQ(artifact_weight(sizes, "missing", 3), 3 * kFloor);
  EXPECT_EQ(artifact_weight(sizes, "missing", 0), kFloor);
}

TEST(SaturatingArithmetic, StopsAtTheLargestValue) {
  EXPECT_EQ(saturating_mul(2, (1ull << 63) - 1), kMax - 1);
  EXPECT_EQ(saturating_mul(2, 1ull << 63), kMax);
  EXPECT_EQ(saturating_mul(0, kMax), 0u);
  EXPECT_EQ(saturating_mul(kMax, 1), kMax);
  EXPECT_EQ(saturating_mul(1ull << 32, 1ull << 32), kMax);
  EXPECT_EQ(saturating_mul((1ull << 32) - 1, (1ull << 32) + 1), kMax);  // exactly 2^64 - 1
  EXPECT_EQ(saturating_add(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_add(kMax - 1, 2), kMax);
  EXPECT_EQ(saturating_add(kMax, kMax), kMax);
  EXPECT_EQ(saturating_add(1ull << 63, (1ull << 63) - 1), kMax);
  EXPECT_EQ(saturating_add(3, 4), 7u);
}

}  // namespace
}  // namespace vd::core
