/*
 * Finds an unfinished write in the transaction journal, tells the page about it, and offers the
 * two ways on: building a recovery plan or restarting stock. The scan leaves the shown session and
 * its restore folder in the shared work state, and the recovery code later reads that folder
 * through a lock callback. The review status travels separately, through an object shared between
 * the plan build and the status query.
 */
#include "recovery_commands.hpp"

#include <filesystem>
#include <system_error>

#include "base/record.hpp"
#include "catalog/usage.hpp"
#include "execution/transaction_journal.hpp"
#include "platform/files.hpp"
#include "recovery/recovery_review.hpp"
#include "recovery/stock_return.hpp"

namespace vd::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScanFailed =
    "Could not read the saved recovery information. Open the active log for technical details.";

CommandResult pending_recovery(shell::App&, const std::shared_ptr<AppState>& state,
                               const json::Ordered&) {
  // Held until the answer is built, so the facts used as a filter and the restore set chosen below
  // belong to one state.
  auto locked = state->lock_work_state();
  WorkState& work = locked.state;
  // Without facts there is no tablet to filter by: any tablet's unfinished write is reported.
  std::optional<std::string> device_id;
  if (work.facts) device_id = core::journal_device_id(*work.facts);

  // Failing to prepare the folders and failing to scan them end as one error, so both are reported
  // the same way below.
  auto found = [&]() -> Result<std::optional<core::UnfinishedInstall>> {
    VD_TRY(auto paths, runtime::prepare_transaction_paths(state->state_dir));
    return runtime::find_unfinished_install(paths.transactions_dir, device_id);
  }();
  if (!found) {
    // The detail goes to the log only; the page gets the fixed text.
    state->logger.log_event("recovery_state_scan_failed", {{"error", found.error().joined()}});
    return Error(kScanFailed);
  }
  // The outer result says whether the scan worked, the inner optional whether it found something.
  // A scan that finds nothing answers null, which is not an error.
  if (!*found) {
    work.shown_recovery_record.reset();
    return json::Ordered(nullptr);
  }

  const core::UnfinishedInstall& journal = **found;
  work.shown_recovery_record = journal.session_id;
  // A folder the user picked for this very record stays: it is the one the page names.
  const bool picked_for_it =
      work.restore_set && work.restore_set_picked_under == journal.session_id;
  if (picked_for_it) return pending_recovery_json(journal, true);
  // A folder picked under another session must not be offered for this one. If it was picked under
  // A and the journal now names B, it is dropped before B's own folder is tried.
  work.clear_restore_set();
  if (journal.primary_backup_set) {
    const fs::path& folder = *journal.primary_backup_set;
    std::error_code ec;
    // With the error code, a folder that cannot be examined counts as absent instead of throwing,
    // and the user has to pick one by hand.
    if (fs::is_directory(folder, ec)) {
      // The redaction is registered before the next event is logged.
      state->logger.add_path_redaction(folder, "<restore-set>");
      work.restore_set = folder;
      state->logger.log_event("recorded_recovery_backup_selected",
                              {{"source", "transaction_journal"}});
    } else {
      state->logger.log_event("recorded_recovery_backup_unavailable",
                              {{"manual_selection_required", true}});
    }
  }
  return pending_recovery_json(journal, work.restore_set.has_value());
}

// The recovery code's views into the locked work state, holding the lock while they live.
runtime::RecoveryWorkLock recovery_work_lock(const std::shared_ptr<AppState>& state) {
  // Nothing is locked when the callback is made, only at each call. The captured pointer keeps the
  // application state alive as long as the callback.
  return [state] {
    struct Held : runtime::RecoveryWork {
      explicit Held(LockedWorkState l) : locked(std::move(l)) {}
      LockedWorkState locked;
    };
    auto held = std::make_shared<Held>(state->lock_work_state());
    WorkState& work = held->locked.state;
    if (work.tablet_session) {
      // Points into the work state, so it must not be used after the lock is released. With no
      // session it keeps its default.
      held->device = &*work.tablet_session;
      held->session_logger = work.tablet_session->diagnostics;
    }
    held->facts = &work.facts;
    held->prepared_plan = &work.prepared_plan;
    held->restore_set = work.restore_set;
    // The base pointer shares ownership of the whole Held object, so the lock is released when the
    // last copy goes.
    return std::shared_ptr<runtime::RecoveryWork>(held);
  };
}

constexpr std::string_view kBuildRecoveryPlan = "build_recovery_plan";

CommandResult build_recovery_plan(shell::App&, const std::shared_ptr<AppState>& state,
                                  const json::Ordered& args) {
  runtime::RecoveryPlanRequest request;
  // Unknown keys are ignored, while these three are required; an error here ends the command
  // before the review is set up.
  VD_CHECK(record_argument(args, kBuildRecoveryPlan, "request", [&](const json::Node& node) {
    json::RecordReader reader(node, "RecoveryPlanRequest", json::RecordReader::IgnoreUnknown);
    reader.required("reviewId", request.review_id);
    reader.required("deleteAndroidData", request.delete_android_data);
    reader.required("uninstall", request.uninstall);
    return reader.finish();
  }));
  runtime::RecoveryReviewSetup setup;
  // The same object that recovery_review_status reads, so the page can follow the build while it
  // runs.
  setup.status = state->review_status;
  setup.logger = state->logger;
  setup.clock = state->wait_clock;
  setup.state_dir = state->state_dir;
  setup.operation_active = state->operation_active;
  setup.sleep = state->sleep_setup;
  // This command takes no lock itself; the callee locks through the callback when it needs the
  // work state.
  setup.lock_work = recovery_work_lock(state);
  VD_TRY(core::OperationPlan plan, runtime::build_recovery_plan(setup, request));
  return core::operation_plan_json(plan);
}

CommandResult recovery_review_status(shell::App&, const std::shared_ptr<AppState>& state,
                                     const json::Ordered&) {
  // Does not touch the work state, so the query need not wait for a command that holds its lock.
  VD_TRY(auto snapshot, state->review_status->snapshot());
  if (!snapshot) return json::Ordered(nullptr);
  return runtime::review_snapshot_json(*snapshot);
}

CommandResult restart_stock_for_recovery(shell::App&, const std::shared_ptr<AppState>& state,
                                         const json::Ordered&) {
  runtime::StockRecoverySetup setup;
  setup.logger = state->logger;
  setup.clock = state->wait_clock;
  setup.sleep = state->sleep_setup;
  setup.lock_work = recovery_work_lock(state);
  // Runs only if the callee reports the switch; until then no reporter is started.
  setup.report_slot_switched = [state] {
    // The reporter's own thread sends in the background and ends once this last copy is gone.
    auto reporter = runtime::start_usage_reporter(state->build.usage_endpoint, state->https_seams);
    runtime::queue_usage_event(reporter, runtime::UsageEvent::SlotSwitched, std::nullopt);
  };
  VD_TRY(core::DeviceFacts facts, runtime::restart_stock_for_recovery(setup));
  // The facts arrive as JSON text and are parsed so that the page receives a value, not a quoted
  // string.
  return json::Ordered::parse(core::device_facts_answer(facts));
}

}  // namespace

json::Ordered pending_recovery_json(const core::UnfinishedInstall& found,
                                    bool restore_set_available) {
  // Absent optionals are written as null, so the page finds the same keys in each record.
  // primaryBackupSet can name a folder while restoreSetAvailable is false, for example when that
  // folder is no longer on disk.
  json::Ordered out = json::Ordered::object();
  out["sessionId"] = found.session_id;
  out["deviceId"] = found.device_id;
  out["baseOs"] = found.base_os;
  out["targetSlot"] = std::string(core::slot_text(found.target_slot));
  out["primaryBackupSet"] =
      found.primary_backup_set ? json::Ordered(platform::path_text(*found.primary_backup_set)) : nullptr;
  out["currentTitle"] = found.current_title ? json::Ordered(*found.current_title) : nullptr;
  out["status"] = std::string(core::journal_status_name(found.status));
  out["updatedUnixMs"] = found.updated_unix_ms;
  out["planKind"] = std::string(core::operation_kind_name(found.plan_kind));
  out["restoreSetAvailable"] = restore_set_available;
  return out;
}

void add_recovery_commands(CommandTable& table) {
  table["pending_recovery"] = {RunsOn::Task, true, pending_recovery};
  table["build_recovery_plan"] = {RunsOn::Task, true, build_recovery_plan};
  table["recovery_review_status"] = {RunsOn::EventLoop, true, recovery_review_status};
  table["restart_stock_for_recovery"] = {RunsOn::Task, true, restart_stock_for_recovery};
}

}  // namespace vd::app
