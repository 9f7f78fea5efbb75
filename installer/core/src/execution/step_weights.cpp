/*
 * Estimates the work of a plan in two passes: plan_step_weights first collects the sizes of the
 * downloads, then step_weight turns each step into a byte count by its type. Products saturate
 * instead of wrapping, and no weight falls below the floor, so each step moves the progress.
 */
#include "execution/step_weights.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace vd::core {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t floored(std::uint64_t weight) { return std::max(weight, kStepWeightFloor); }

// A 1 GiB clone weighs 2 GiB, while a 10 MiB download comes to 20 MiB and is raised to 64 MiB.
// Storage creation counts 1/32 of the image, so images up to 2 GiB stay at the floor.
std::uint64_t step_weight(const Step& step, const ArtifactSizes& sizes) {
  return std::visit(
      [&sizes](const auto& s) -> std::uint64_t {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, steps::Download> ||
                      std::is_same_v<T, steps::CloneStockRoot> ||
                      std::is_same_v<T, steps::VerifyClonedRoot> ||
                      std::is_same_v<T, steps::RestoreInactiveRoot>) {
          return floored(saturating_mul(2, s.size_bytes));
        } else if constexpr (std::is_same_v<T, steps::BackupSlot> ||
                             std::is_same_v<T, steps::VerifyRestoreBackup> ||
                             std::is_same_v<T, steps::VerifyRestoredRoot>) {
          return floored(s.size_bytes);
        } else if constexpr (std::is_same_v<T, steps::ComposeAndroidRoot>) {
          return artifact_weight(sizes, s.payload_artifact, 3);
        } else if constexpr (std::is_same_v<T, steps::VerifyComposedRoot>) {
          return artifact_weight(sizes, s.payload_artifact, 2);
        } else if constexpr (std::is_same_v<T, steps::CreateAndroidStorage>) {
          // Creating the app-data image writes far less than its size.
          return floored(s.size_bytes / 32);
        } else if constexpr (std::is_same_v<T, steps::StageSlotTool> ||
                             std::is_same_v<T, steps::InstallRuntimeAsset>) {
          return artifact_weight(sizes, s.artifact, 2);
        } else {
          return kStepWeightFloor;
        }
      },
      step.value);
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with kMax - b avoids computing a sum that could already have wrapped.
  return a > kMax - b ? kMax : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The test for zero protects the division.
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

std::uint64_t artifact_weight(const ArtifactSizes& sizes, std::string_view label,
                              std::uint64_t multiplier) {
  auto it = sizes.find(label);
  // An unknown label with multiplier 3 gives 3 * 64 = 192 MiB.
  std::uint64_t size = it == sizes.end() ? kStepWeightFloor : it->second;
  return floored(saturating_mul(multiplier, size));
}

std::vector<std::uint64_t> plan_step_weights(const std::vector<Step>& steps) {
  // Filled from the whole plan before any weighing, so a step finds its artifact wherever the
  // download stands.
  ArtifactSizes sizes;
  for (const Step& step : steps) {
    if (const auto* download = step.as<steps::Download>())
      sizes.insert_or_assign(download->artifact, download->size_bytes);
  }
  std::vector<std::uint64_t> weights;
  weights.reserve(steps.size());
  for (const Step& step : steps) weights.push_back(step_weight(step, sizes));
  return weights;
}

}  // namespace vd::core
