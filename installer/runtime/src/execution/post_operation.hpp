#pragma once

// The tablet's facts read once more after a completed operation: at most two bounded attempts, the
// second over a fresh connection, bound to the same tablet and, after an Android boot, to the slot
// that proved healthy.

#include <chrono>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "device/tablet_session.hpp"
#include "facts/device_facts.hpp"
#include "host/diagnostics.hpp"
#include "plans/operation_plan.hpp"

namespace vd::runtime {

inline constexpr std::chrono::milliseconds kFinalStatusAttemptLimit{15000};

// Reconnects first (pinned host key) when `fresh_ssh_session`, then runs the inventory script.
Result<core::DeviceFacts> post_operation_inventory(TabletDevice& device, bool fresh_ssh_session);

// The fresh facts, or nothing (the failure is logged) when neither attempt gave facts of this
// tablet in the state the plan left it in. `limit` bounds each attempt.
std::optional<core::DeviceFacts> read_final_tablet_status(
    TabletDevice& device, const std::optional<DiagnosticLogger>& logger,
    const core::DeviceFacts& started_from, const std::vector<core::Step>& steps,
    std::chrono::milliseconds limit = kFinalStatusAttemptLimit);

// The Android slot of the plan's last step when that step is the health check.
std::optional<core::Slot> verified_android_slot(const std::vector<core::Step>& steps);

}  // namespace vd::runtime
