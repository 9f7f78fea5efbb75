/*
 * Obtains a power request that keeps the computer awake and ties it to an object's lifetime.
 * `acquire_host_sleep_inhibitor` has a detached thread ask the backend, waits for the answer up to
 * a limit and wraps the granted request in a `HostSleepInhibitor`. Dropping or overwriting that
 * object gives the request back. With a logger present, the stages are logged under the scope's
 * name.
 */
#include "host/host_sleep.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace vd::runtime {
namespace {

using RequestResult = Result<std::unique_ptr<platform::PowerRequest>>;

// Shared between the waiting caller and the setup thread, which may outlive the wait.
struct PendingRequest {
  // Guards `result` and `abandoned`, so that a request is either handed to the caller or dropped
  // by the setup thread.
  std::mutex mutex;
  std::condition_variable done;
  // A failed setup fills this too, so the caller learns of it at once instead of waiting for the
  // limit.
  std::optional<RequestResult> result;
  bool abandoned = false;
};

// Runs the setup away from the caller so that a stalled power service cannot hold it past the
// limit.
RequestResult create_within_limit(const HostSleepSetup& setup) {
  auto pending = std::make_shared<PendingRequest>();
  try {
    // The thread owns its references to the record and the backend, because it may still be
    // running after this function has returned and `setup` is gone.
    std::thread([pending, backend = setup.backend] {
      // Called without the lock; a stall here would otherwise keep the caller from waking at its
      // limit.
      RequestResult result = backend->create_power_request();
      std::unique_lock<std::mutex> lock(pending->mutex);
      if (pending->abandoned) {
        lock.unlock();
        return;  // granted too late: `result` goes out of scope and gives the request back
      }
      pending->result.emplace(std::move(result));
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Error::from_errno(e.code().value()).context("cannot start the power-request setup");
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  // The predicate is tested before the first wait, so an answer that is already there is taken
  // immediately.
  if (!pending->done.wait_for(lock, setup.limit, [&] { return pending->result.has_value(); })) {
    // Set under the lock that the thread takes before it looks, so a late grant cannot be stored
    // where nobody would collect it.
    pending->abandoned = true;
    return Error(std::string(kPowerSetupTimeoutText));
  }
  return std::move(*pending->result);
}

}  // namespace

std::string_view host_sleep_scope_text(HostSleepScope scope) {
  switch (scope) {
    case HostSleepScope::PlanExecution:
      return "plan_execution";
    case HostSleepScope::RecoveryReview:
      return "recovery_review";
    case HostSleepScope::StockRecoveryReboot:
      return "stock_recovery_reboot";
    case HostSleepScope::GuiPlanCompletion:
      return "gui_plan_completion";
  }
  return "plan_execution";
}

HostSleepInhibitor& HostSleepInhibitor::operator=(HostSleepInhibitor&& other) noexcept {
  if (this != &other) {
    // Comes first, so the old request's release is logged under its own scope and logger.
    release();
    scope_ = other.scope_;
    guard_ = std::move(other.guard_);
    logger_ = std::move(other.logger_);
  }
  return *this;
}

HostSleepInhibitor::~HostSleepInhibitor() { release(); }

void HostSleepInhibitor::release() {
  if (!guard_) return;  // moved from
  guard_.reset();       // the requests are cleared before the release is logged
  if (logger_) {
    logger_->log_event("host_sleep_inhibitor_released",
                       Fields{{"scope", std::string(host_sleep_scope_text(scope_))}});
  }
  logger_.reset();
}

Result<HostSleepInhibitor> acquire_host_sleep_inhibitor(HostSleepScope scope,
                                                        std::optional<DiagnosticLogger> logger,
                                                        const HostSleepSetup& setup) {
  const std::string scope_text(host_sleep_scope_text(scope));
  const std::string backend(setup.backend->name());
  if (logger) {
    logger->log_event("host_sleep_inhibitor_requested",
                      Fields{{"scope", scope_text}, {"backend", backend}});
  }
  RequestResult request = create_within_limit(setup);
  if (!request.ok()) {
    if (logger) logger->log_error_event("host_sleep_inhibitor_failed", request.error());
    // `explain_operation_error` looks for exactly this text in the chain, so nothing may be added
    // to it.
    return std::move(request).error().context(std::string(kHostSleepFailureText));
  }
  if (logger) {
    logger->log_event("host_sleep_inhibitor_active",
                      Fields{{"scope", scope_text},
                             {"backend", backend},
                             {"persistent_change", false},
                             {"display_sleep_allowed", true},
                             {"requires_external_power_and_open_lid", true}});
  }
  return HostSleepInhibitor(scope, std::move(request).value(), std::move(logger));
}

}  // namespace vd::runtime
