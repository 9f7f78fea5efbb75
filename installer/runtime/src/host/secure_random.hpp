#pragma once

// Identifiers drawn from the system's cryptographically secure generator.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "facts/device_facts.hpp"
#include "plans/operation_plan.hpp"
#include "plans/prepared_plan.hpp"

namespace vd::runtime {

// A fresh 128-bit plan identifier; fails only when the generator does.
Result<core::PlanIdBytes> secure_random_plan_id();

// The plan bound to the facts it was built for, under a fresh identifier.
Result<core::PreparedPlan> prepare_plan_with_fresh_id(core::OperationPlan plan,
                                                      const core::DeviceFacts& facts,
                                                      std::optional<std::string> release_id);

}  // namespace vd::runtime
