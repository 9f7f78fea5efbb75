#pragma once

// What the recovery commands use of the locked work state: views that stay valid while the
// handle that holds the lock lives.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "device/tablet_session.hpp"
#include "facts/device_facts.hpp"
#include "host/diagnostics.hpp"
#include "plans/prepared_plan.hpp"

namespace vd::runtime {

struct RecoveryWork {
  TabletDevice* device = nullptr;  // the session; null when there is none
  std::optional<DiagnosticLogger> session_logger;
  std::optional<core::DeviceFacts>* facts = nullptr;
  std::optional<core::PreparedPlan>* prepared_plan = nullptr;
  std::optional<std::filesystem::path> restore_set;
};

// Locks the work state (waiting for it) and answers the views, valid until the handle goes.
using RecoveryWorkLock = std::function<std::shared_ptr<RecoveryWork>()>;

}  // namespace vd::runtime
