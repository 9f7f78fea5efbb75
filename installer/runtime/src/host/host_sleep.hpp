#pragma once

// Keeps the computer awake for the scope of one operation; the operation does not start without it.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "host/diagnostics.hpp"
#include "platform/power.hpp"

namespace vd::runtime {

inline constexpr std::string_view kHostSleepFailureText =
    "Cannot enable automatic computer-sleep protection. The operation was not started. Keep the "
    "computer plugged in and its lid open, check the OS power-management service or policy, then "
    "try again. Open the active log for details.";

// Names the production limit; tests that shorten the limit see the same text.
inline constexpr std::string_view kPowerSetupTimeoutText =
    "host power-management service did not respond within 10 seconds";

enum class HostSleepScope { PlanExecution, RecoveryReview, StockRecoveryReboot, GuiPlanCompletion };
// "plan_execution", "recovery_review", "stock_recovery_reboot", "gui_plan_completion"
std::string_view host_sleep_scope_text(HostSleepScope scope);

struct HostSleepSetup {
  std::shared_ptr<platform::PowerBackend> backend = platform::system_power_backend();
  // The caller waits at most this long; a request granted later is given back at once.
  std::chrono::milliseconds limit = std::chrono::seconds(10);
};

// Gives its power request back when dropped, on whatever thread drops it, then logs the release.
class HostSleepInhibitor {
 public:
  HostSleepInhibitor(HostSleepInhibitor&& other) noexcept = default;
  HostSleepInhibitor& operator=(HostSleepInhibitor&& other) noexcept;
  HostSleepInhibitor(const HostSleepInhibitor&) = delete;
  HostSleepInhibitor& operator=(const HostSleepInhibitor&) = delete;
  ~HostSleepInhibitor();

  HostSleepScope scope() const { return scope_; }

 private:
  friend Result<HostSleepInhibitor> acquire_host_sleep_inhibitor(HostSleepScope,
                                                                 std::optional<DiagnosticLogger>,
                                                                 const HostSleepSetup&);
  HostSleepInhibitor(HostSleepScope scope, std::unique_ptr<platform::PowerRequest> guard,
                     std::optional<DiagnosticLogger> logger)
      : scope_(scope), guard_(std::move(guard)), logger_(std::move(logger)) {}
  void release();

  HostSleepScope scope_;
  std::unique_ptr<platform::PowerRequest> guard_;
  std::optional<DiagnosticLogger> logger_;
};

// Fails with the failure text outermost, over the cause.
Result<HostSleepInhibitor> acquire_host_sleep_inhibitor(HostSleepScope scope,
                                                        std::optional<DiagnosticLogger> logger,
                                                        const HostSleepSetup& setup = {});

}  // namespace vd::runtime
