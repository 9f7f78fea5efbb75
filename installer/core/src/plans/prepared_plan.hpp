#pragma once

// The one plan awaiting execution, bound to the tablet and slot layout it was built for.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "facts/device_facts.hpp"
#include "plans/operation_plan.hpp"

namespace vd::core {

// 128 bits from the secure random generator; the caller draws them (this library does no I/O).
using PlanIdBytes = std::array<std::uint8_t, 16>;

// Exactly 32 lower-case hexadecimal digits.
std::string plan_id_hex(const PlanIdBytes& bytes);

struct PreparedPlan {
  std::string id;  // the plan's `plan_id` in diagnostics
  OperationPlan plan;
  std::string serial_hash;
  std::optional<std::string> release_id;  // install and boot_android plans
  Slot running_slot = Slot::A;
  Slot selected_slot = Slot::A;

  // True when the facts come from the same tablet with the same running and selected slots; the
  // plan's own rebind steps re-check everything else while it runs.
  bool matches(const DeviceFacts& facts) const;
};

PreparedPlan prepare_plan(OperationPlan plan, const DeviceFacts& facts,
                          std::optional<std::string> release_id, const PlanIdBytes& id);

}  // namespace vd::core
