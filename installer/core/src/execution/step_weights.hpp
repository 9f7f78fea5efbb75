#pragma once

// How much work each step of a plan is, in bytes: the overall progress moves in proportion to the
// bytes a step streams, and a step with little or no data still counts as 64 MiB.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "plans/operation_plan.hpp"

namespace vd::core {

inline constexpr std::uint64_t kStepWeightFloor = 67'108'864;  // 64 MiB

// 2^64 - 1 when the exact result does not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

// Each download step's `size_bytes` by its artifact label, later steps replacing earlier ones.
using ArtifactSizes = std::map<std::string, std::uint64_t, std::less<>>;

// The weight of a step that works on a downloaded artifact: `multiplier` times its size (64 MiB
// when the plan does not download it), at least the floor.
std::uint64_t artifact_weight(const ArtifactSizes& sizes, std::string_view label,
                              std::uint64_t multiplier);

// One weight per step, in plan order.
std::vector<std::uint64_t> plan_step_weights(const std::vector<Step>& steps);

}  // namespace vd::core
