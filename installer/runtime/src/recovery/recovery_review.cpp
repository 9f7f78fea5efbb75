#include "recovery/recovery_review.hpp"

#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "execution/transaction_journal.hpp"
#include "facts/device_identity.hpp"
#include "host/explainers.hpp"
#include "host/secure_random.hpp"
#include "plans/stock_plans.hpp"
#include "recovery/recovery_rules.hpp"
#include "recovery/stock_readiness.hpp"

namespace vd::runtime {
namespace {

constexpr std::string_view kTabletNotConnected =
    "The tablet is no longer connected. Return to the first step and reconnect.";
constexpr std::string_view kStockNotReady =
    "Stock has not become ready for recovery. Let reMarkable finish starting, then try again. "
    "Open the active log for technical details.";

std::string device_id_of(const core::DeviceFacts& facts) { return facts.serial_hash.substr(0, 12); }

// What the command and the review's own thread share. Once the deadline has abandoned the review
// it can no longer commit a plan; once it has committed, the deadline no longer abandons it.
struct ReviewRun {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool committed = false;
  bool abandoned = false;
  std::optional<Result<core::OperationPlan>> result;
  WaitClock::TimePoint finished;
  std::stop_source stop;
  WaitClock::TimePoint deadline;
  std::shared_ptr<WaitClock> clock;
  // The cut of the session the body works on, while it holds the work state.
  std::shared_ptr<ConnectionCut> session_cut;
  // The body's sleep protection: released by the body as it ends, or by the command for a body
  // that has not ended soon after the deadline.
  std::optional<HostSleepInhibitor> sleep_protection;

  bool commit() {
    std::lock_guard lock(mutex);
    if (abandoned || clock->now() >= deadline) {
      abandoned = true;
      return false;
    }
    committed = true;
    return true;
  }
  // With the work state held: false, touching nothing, once the review is abandoned.
  bool enter(TabletDevice* device) {
    std::lock_guard lock(mutex);
    if (abandoned) return false;
    if (device) session_cut = device->connection_cut();
    return true;
  }
  // Before the work state goes: whoever uses the session next may connect again.
  void leave() {
    std::lock_guard lock(mutex);
    if (session_cut) session_cut->resume();
    session_cut.reset();
  }
  // Called with the mutex held. The body's tablet call fails at once and it stops touching the
  // session; the cut lasts until the body leaves, so that no call of it starts afresh.
  void abandon() {
    abandoned = true;
    stop.request_stop();
    if (session_cut) session_cut->cut();
  }
  std::optional<HostSleepInhibitor> take_sleep_protection() {
    std::lock_guard lock(mutex);
    return std::exchange(sleep_protection, std::nullopt);
  }
};

Result<core::OperationPlan> review_and_build_recovery_plan(const RecoveryReviewSetup& setup,
                                                           const RecoveryPlanRequest& request,
                                                           const ReviewOwner& owner,
                                                           ReviewRun& run) {
  const std::stop_token stop = run.stop.get_token();
  auto inhibitor =
      acquire_host_sleep_inhibitor(HostSleepScope::RecoveryReview, setup.logger, setup.sleep);
  if (!inhibitor) return Error(explain_operation_error(inhibitor.error()));
  {
    std::lock_guard lock(run.mutex);
    run.sleep_protection.emplace(std::move(*inhibitor));
  }
  auto work = setup.lock_work();
  struct Leave {
    ReviewRun& run;
    ~Leave() { run.leave(); }
  } leave{run};
  // An abandoned review leaves the work state as it found it.
  if (!run.enter(work->device)) return Error(std::string(kReviewTimedOut));
  work->prepared_plan->reset();

  auto set_phase = [&](std::string_view phase) {
    setup.status->set_phase(owner, phase, "running");
  };
  VD_TRY(core::DeviceFacts facts,
         refresh_recovery_inventory(*work, setup.logger, set_phase, *setup.clock, stop));

  set_phase("checking_safety");
  if (!core::recovery_gates_pass(facts)) {
    setup.logger.log_event("recovery_plan_refused",
                           {{"reason", "tablet state did not satisfy the recovery gates"}});
    return Error(
        "The tablet is not ready for recovery. Start stock reMarkable OS, then reconnect and try "
        "again.");
  }

  set_phase("reading_recovery_records");
  auto scan = std::async(std::launch::async,
                         [state_dir = setup.state_dir, device_id = device_id_of(facts)] {
                           return scan_journal_blocking(state_dir, device_id);
                         });
  std::optional<Result<std::optional<core::UnfinishedInstall>>> scanned;
  try {
    scanned.emplace(scan.get());
  } catch (...) {
    return Error("The saved recovery information could not be read.");
  }
  if (!*scanned) {
    setup.logger.log_event("recovery_state_scan_failed", {{"error", scanned->error().joined()}});
    return Error(
        "Could not read the saved recovery information. Open the active log for technical "
        "details.");
  }
  if (const auto& pending = **scanned; pending && !core::recovery_binding_holds(facts, *pending)) {
    setup.logger.log_event(
        "recovery_plan_binding_failed",
        {{"pending_target_slot", core::slot_json(pending->target_slot)},
         {"current_target_slot", core::slot_json(core::other_slot(facts.running_slot))},
         {"pending_base_os", pending->base_os},
         {"current_base_os", facts.os_version}});
    return Error(
        "The tablet is not running from the same stock system that anchored the interrupted "
        "operation. Start that stock system, reconnect, and try Recovery again.");
  }

  set_phase("building_plan");
  std::optional<core::OperationPlan> plan;
  if (request.uninstall) {
    VD_TRY(auto built, core::compose_uninstall_plan(facts, request.delete_android_data));
    plan = std::move(built);
  } else if (request.delete_android_data) {
    return Error("App data can only be deleted when Android is removed.");
  } else if (!work->restore_set) {
    return Error("Choose the stock-backup folder before continuing.");
  } else {
    plan = core::compose_restore_plan(facts, *work->restore_set);
  }
  VD_TRY(auto prepared, prepare_plan_with_fresh_id(*plan, facts, std::nullopt));
  if (!run.commit()) return Error(std::string(kReviewTimedOut));
  setup.logger.log_event("plan_built", {{"kind", core::operation_kind_json(plan->kind)},
                                        {"steps", plan->steps.size()},
                                        {"delete_android_data", request.delete_android_data}});
  *work->prepared_plan = std::move(prepared);
  return std::move(*plan);
}

}  // namespace

Result<core::DeviceFacts> refresh_recovery_inventory(RecoveryWork& work,
                                                     const DiagnosticLogger& logger,
                                                     const ReviewPhase& set_phase, WaitClock& clock,
                                                     std::stop_token stop) {
  if (!*work.facts || !work.device) return Error(std::string(kTabletNotConnected));
  const core::DeviceFacts previous = **work.facts;
  TabletDevice& device = *work.device;
  logger.log_event("recovery_inventory_refresh_started", {{"fresh_ssh_session", true}});
  set_phase("connecting");
  if (Status reconnected = device.reconnect(); !reconnected) {
    logger.log_event("recovery_inventory_reconnect_failed",
                     {{"error", reconnected.error().joined()}});
    return Error(explain_connect_error(reconnected.error()));
  }
  set_phase("reading_tablet");
  auto fresh = device.read_device_facts();
  if (!fresh) {
    logger.log_event("recovery_inventory_refresh_failed", {{"error", fresh.error().joined()}});
    return Error(facts_unreadable_message());
  }
  if (!core::same_device_identity(previous, *fresh)) {
    logger.log_event("recovery_inventory_device_changed",
                     {{"previous_device_id", device_id_of(previous)},
                      {"fresh_device_id", device_id_of(*fresh)}});
    return Error(
        "The connected tablet changed after the earlier operation. Reconnect the original tablet "
        "before using Recovery.");
  }
  core::DeviceFacts final_facts = *fresh;
  if (!fresh->android_running) {
    set_phase("waiting_for_stock_boot");
    auto settled = wait_for_running_stock(
        device, *fresh, kRunningStockDeadline, [&] { set_phase("waiting_for_stock_boot"); },
        work.session_logger, clock, stop);
    if (!settled) {
      logger.log_error_event("recovery_stock_readiness_failed", settled.error());
      return Error(std::string(kStockNotReady));
    }
    final_facts = std::move(*settled);
  }
  logger.log_event(
      "recovery_inventory_refreshed",
      {{"running_slot", core::slot_json(final_facts.running_slot)},
       {"target_slot", core::slot_json(core::other_slot(final_facts.running_slot))},
       {"inactive_android_present", final_facts.inactive_android_present},
       {"android_userdata_present", !final_facts.reusable_android_data_channel.empty()}});
  *work.facts = final_facts;
  return final_facts;
}

Result<core::OperationPlan> build_recovery_plan(const RecoveryReviewSetup& setup,
                                                const RecoveryPlanRequest& request) {
  if (setup.operation_active && setup.operation_active->load()) {
    return Error("Wait for the current operation to finish before reviewing recovery.");
  }
  if (!core::valid_review_id(request.review_id)) {
    return Error("Invalid recovery review identifier.");
  }
  VD_TRY(ReviewOwner owner, setup.status->begin(request.review_id));
  RecoveryReviewGuard guard(setup.status, owner);
  setup.logger.log_event(
      "recovery_review_started",
      {{"review_id", request.review_id},
       {"timeout_seconds",
        std::chrono::duration_cast<std::chrono::seconds>(setup.deadline).count()}});

  auto run = std::make_shared<ReviewRun>();
  run->clock = setup.clock;
  run->deadline = setup.clock->now() + setup.deadline;
  // The review runs on a thread of its own so that the deadline can answer while it still waits.
  std::thread([setup, request, owner, run] {
    std::optional<Result<core::OperationPlan>> result;
    try {
      result.emplace(review_and_build_recovery_plan(setup, request, owner, *run));
    } catch (const std::exception& e) {
      result.emplace(Error(e.what()));
    }
    // After the work state, before the command hears of the end.
    run->take_sleep_protection().reset();
    const auto finished = run->clock->now();
    std::lock_guard lock(run->mutex);
    run->finished = finished;
    run->result = std::move(result);
    run->done = true;
    run->changed.notify_all();
  }).detach();

  bool timed_out = false;
  std::optional<Result<core::OperationPlan>> outcome;
  std::optional<HostSleepInhibitor> left_behind;
  {
    std::unique_lock lock(run->mutex);
    while (!run->done) {
      if (!run->committed && setup.clock->now() >= run->deadline) {
        run->abandon();
        timed_out = true;
        break;
      }
      run->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (timed_out) {
      // Cut off, the body returns at once and gives back the work state and the sleep
      // protection. One that waits for the work state, or on what no cut ends, is not waited for
      // longer; its protection goes now, and it stores and logs nothing once it gets that far.
      run->changed.wait_for(lock, setup.let_go, [&] { return run->done; });
      left_behind = std::exchange(run->sleep_protection, std::nullopt);
    } else {
      // A review that ended after the deadline without storing a plan timed out all the same.
      timed_out = run->abandoned || (!run->committed && run->finished >= run->deadline);
      outcome = std::move(run->result);
    }
  }

  left_behind.reset();
  const char* final_status = timed_out ? "timed_out" : (*outcome ? "succeeded" : "failed");
  setup.status->set_phase(owner, std::nullopt, final_status);
  Fields review = nullptr;
  if (auto snapshot = setup.status->snapshot(); snapshot && *snapshot) {
    review = Fields::parse(json::compact(review_snapshot_json(**snapshot)));
  }
  setup.logger.log_event("recovery_review_finished", {{"review", std::move(review)}});
  if (timed_out) return Error(std::string(kReviewTimedOut));
  return std::move(*outcome);
}

}  // namespace vd::runtime
