#pragma once

// Identifiers drawn from the system's cryptographically secure generator.

#include "base/error.hpp"
#include "plans/prepared_plan.hpp"

namespace vd::runtime {

// A fresh 128-bit plan identifier; fails only when the generator does.
Result<core::PlanIdBytes> secure_random_plan_id();

}  // namespace vd::runtime
