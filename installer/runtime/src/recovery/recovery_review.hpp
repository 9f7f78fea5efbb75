#pragma once

// The recovery review: fresh facts on a fresh connection, a healthy stock boot, the recovery
// gates and the journal binding, then a restore or uninstall plan prepared for the tablet.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "host/diagnostics.hpp"
#include "host/host_sleep.hpp"
#include "plans/operation_plan.hpp"
#include "recovery/recovery_work.hpp"
#include "recovery/review_status.hpp"
#include "recovery/wait_clock.hpp"

namespace vd::runtime {

inline constexpr std::chrono::seconds kRecoveryReviewDeadline{180};
// How long after its deadline a review is given to let go of the work state.
inline constexpr std::chrono::seconds kReviewLetGo{5};

inline constexpr std::string_view kReviewTimedOut =
    "Recovery review timed out after 3 minutes. No restore or uninstall has started. Keep the "
    "tablet awake and connected, then review again. Open the active log if it repeats.";

struct RecoveryPlanRequest {
  std::string review_id;
  bool delete_android_data = false;
  bool uninstall = false;
};

// Sets the review's phase with status "running".
using ReviewPhase = std::function<void(std::string_view phase)>;

// The first stage of a review: reconnect, inventory, same tablet, and a settled stock boot. The
// fresh facts are stored in the work state and answered; a failure answers the page's sentence.
Result<core::DeviceFacts> refresh_recovery_inventory(RecoveryWork& work,
                                                     const DiagnosticLogger& logger,
                                                     const ReviewPhase& set_phase, WaitClock& clock,
                                                     std::stop_token stop = {});

struct RecoveryReviewSetup {
  std::shared_ptr<ReviewStatusSlot> status;
  DiagnosticLogger logger;
  std::shared_ptr<WaitClock> clock = system_wait_clock();
  std::filesystem::path state_dir;
  std::shared_ptr<std::atomic<bool>> operation_active;
  HostSleepSetup sleep;
  RecoveryWorkLock lock_work;
  std::chrono::milliseconds deadline = kRecoveryReviewDeadline;
  std::chrono::milliseconds let_go = kReviewLetGo;  // time on the system clock
};

// The page command's work: the plan now prepared, or the one sentence for the page. At the
// deadline the review's tablet call is cut off and the answer, once the review has let go of the
// work state and the sleep protection, is the timeout sentence; it stores no plan.
Result<core::OperationPlan> build_recovery_plan(const RecoveryReviewSetup& setup,
                                                const RecoveryPlanRequest& request);

}  // namespace vd::runtime
