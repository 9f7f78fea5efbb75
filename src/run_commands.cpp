/*
 * Carries out the plan held in the work state, one run at a time and at most once per preparation.
 * The body claims the one-run flag, takes the plan out, compares it with the known facts, fills in
 * folders and helpers, and passes them to the plan runner. After a successful run it reads the
 * tablet again and either stores the new facts or drops the session. The work lock is held
 * throughout, while progress leaves through the emitter and the shared progress slot.
 */
#include "run_commands.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "catalog/build_config.hpp"
#include "catalog/fetch.hpp"
#include "catalog/usage.hpp"
#include "execution/plan_runner.hpp"
#include "execution/post_operation.hpp"
#include "facts/device_facts.hpp"
#include "host/explainers.hpp"
#include "host/host_sleep.hpp"
#include "progress_sink.hpp"
#include "tablet_commands.hpp"

namespace vd::app {

namespace {

constexpr std::string_view kInvalidRunId =
    "The operation progress identity is invalid. Restart the installer.";
constexpr std::string_view kAnotherRun = "Another tablet operation is already running.";
constexpr std::string_view kPlanGone =
    "The prepared operation is no longer available. Return to Checks and prepare it again.";
constexpr std::string_view kBindingChanged =
    "The tablet state changed after confirmation. Return to Checks and prepare the operation "
    "again.";
constexpr std::string_view kNoTestPackage = "No test package is currently available.";
constexpr std::string_view kChooseBackupFolder =
    "Choose a folder for the stock backup before continuing.";

// Clears the one-run flag on every way out, a thrown exception included.
class ActiveRun {
 public:
  explicit ActiveRun(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  // A copy's destructor would clear the flag while the run is still going.
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;
  ~ActiveRun() { flag_->store(false); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

std::string error_text(const Error& error) { return error.joined(); }

// In test builds an install runs only while its release is still being served.
Status test_release_still_served(AppState& state, const WorkState& work,
                                 const core::PreparedPlan& prepared) {
  // Each refusal in this function gives the page the same text; only the log shows whether the
  // probe was reached and why it failed.
  if (!prepared.release_id) return Error(std::string(kNoTestPackage));
  // The release is looked up in the list held now, so a plan whose release has since left the list
  // is refused without a probe.
  const core::Release* release =
      work.releases ? release_by_id(*work.releases, *prepared.release_id) : nullptr;
  if (!release) return Error(std::string(kNoTestPackage));
  const std::string& id = *prepared.release_id;
  state.logger.log_event("test_release_execution_probe_started", {{"release_id", id}});
  Status probed = runtime::probe_test_release(release->boot_writers, state.https_seams);
  if (!probed) {
    state.logger.log_event("test_release_execution_probe_failed",
                           {{"release_id", id}, {"error", error_text(probed.error())}});
    return Error(std::string(kNoTestPackage));
  }
  state.logger.log_event("test_release_execution_probe_passed", {{"release_id", id}});
  return {};
}

CommandResult run_plan(shell::App& app, const std::shared_ptr<AppState>& state,
                       const json::Ordered& args) {
  VD_TRY(std::string run_id, string_argument(args, "run_plan", "runId"));
  VD_TRY(std::string confirmation, string_argument(args, "run_plan", "confirmation"));
  VD_TRY(bool acknowledged, bool_argument(args, "run_plan", "writeRiskAcknowledged"));
  // Capturing the app by reference works because the sink that owns the emitter ends inside
  // run_plan_body, before this call returns.
  return run_plan_body(state, run_id, confirmation, acknowledged,
                       [&app](std::string_view event, const json::Ordered& payload) {
                         return app.emit(event, payload);
                       });
}

}  // namespace

bool valid_run_id(std::string_view run_id) {
  // Only the length and the characters are checked; the hyphens may stand anywhere.
  if (run_id.size() != 36) return false;
  for (char c : run_id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

std::optional<std::string> final_status_warning(bool inventory_failed, bool android_verified) {
  if (!inventory_failed) return std::nullopt;
  // The warning must not push the user into a needless second write, so the wording depends on
  // what the run itself proved: a verified Android start allows the firmer statement that no
  // reflash is needed.
  if (android_verified) {
    return "Android started successfully and passed its health check, but the latest tablet "
           "details could not be refreshed. If Android is working, no reflash or restore is "
           "needed because of this warning. Reconnect before starting another operation. Keep "
           "your recovery backup.";
  }
  return "The operation completed and passed its required checks, but the latest tablet details "
         "could not be refreshed. Do not repeat the operation solely because of this warning. "
         "Reconnect before starting another operation. Keep your recovery backup.";
}

CommandResult run_plan_body(const std::shared_ptr<AppState>& state, const std::string& run_id,
                            const std::string& confirmation, bool write_risk_acknowledged,
                            EventEmitter emitter) {
  // Checked before the flag is claimed, so a malformed id leaves a running operation and its
  // progress untouched.
  if (!valid_run_id(run_id)) return Error(std::string(kInvalidRunId));
  bool idle = false;
  // Test and set in one step: of two calls arriving together, one changes false to true and the
  // other is refused.
  if (!state->operation_active->compare_exchange_strong(idle, true)) {
    return Error(std::string(kAnotherRun));
  }
  // Created only after the flag is won, since a refused call would otherwise clear the flag of the
  // run in progress. It is declared before the lock, so on return the lock goes first and the flag
  // last.
  ActiveRun active(state->operation_active);
  // The token and the progress slot are shared with the rest of the program. Resetting them any
  // earlier would let a refused second call undo a cancel or wipe the progress of the current run.
  state->cancel_token.reset();
  state->latest_progress->clear();
  state->logger.log_event("gui_plan_started", {{"run_id", run_id}});

  // Kept until the function returns, so other commands that lock the work state wait for the whole
  // run.
  auto locked = state->lock_work_state();
  WorkState& work = locked.state;
  // Taken before any check: every refusal from here on needs a new plan build.
  std::optional<core::PreparedPlan> taken = std::move(work.prepared_plan);
  // Moving from an optional leaves it engaged with a moved-from plan, so it has to be emptied
  // explicitly or the next run would find a plan here.
  work.prepared_plan.reset();
  if (!taken) return Error(std::string(kPlanGone));
  const core::PreparedPlan prepared = std::move(*taken);
  if (!work.facts) return Error(std::string(kTabletNotConnected));
  // A copy from before the run, used for the match, the run and the final read.
  const core::DeviceFacts facts = *work.facts;
  if (!prepared.matches(facts)) {
    state->logger.log_event("prepared_plan_binding_failed", {{"plan_id", prepared.id}});
    return Error(std::string(kBindingChanged));
  }
  state->logger.log_event("prepared_plan_consumed", {{"plan_id", prepared.id}});
  const core::OperationPlan& plan = prepared.plan;

  // Other plan kinds, such as recovery, skip the probe even in a test build.
  if (state->build.distribution_mode == "test" && plan.kind == core::OperationKind::Install) {
    VD_CHECK(test_release_still_served(*state, work, prepared));
  }

  runtime::ExecutionContext context;
  if (plan.kind == core::OperationKind::Install) {
    // An install needs both folders chosen in advance; the other kinds get the default downloads
    // folder and a folder under the state directory.
    if (!work.backup_dir || !work.downloads_dir) return Error(std::string(kChooseBackupFolder));
    context.downloads_folder = *work.downloads_dir;
    context.backup_folder = *work.backup_dir;
  } else {
    context.downloads_folder = state->default_downloads_dir;
    context.backup_folder = state->state_dir / "unused-backups";
  }
  if (!work.tablet_session) return Error(std::string(kTabletNotConnected));
  context.state_folder = state->state_dir;
  context.logger = state->logger;
  context.cancel = state->cancel_token;

  const auto& usage_config = state->build_config->usage;
  std::optional<std::string> endpoint;
  if (usage_config) endpoint = usage_config->endpoint;
  auto reporter = runtime::start_usage_reporter(endpoint, state->https_seams);
  runtime::OperationUsage usage = runtime::usage_build_label(reporter, prepared.release_id);
  // The sink keeps a bare pointer to usage, so usage must be declared first to outlive it.
  ProgressEventSink sink(std::move(emitter), run_id, state->latest_progress, state->logger, &usage);

  // Held in a local until the function returns, which covers the final status read too. If it
  // cannot be acquired, the plan is not started.
  auto awake = runtime::acquire_host_sleep_inhibitor(runtime::HostSleepScope::GuiPlanCompletion,
                                                     state->logger, state->sleep_setup);
  if (!awake) return Error(runtime::explain_operation_error(awake.error()));

  runtime::PlanRunnerSeams seams;
  seams.https_seams = state->https_seams;
  seams.host_sleep = state->sleep_setup;
  seams.clock = state->wait_clock;
  runtime::TabletSession& session = *work.tablet_session;
  // Without the user's consent an empty text is passed on, and execute_plan judges it together
  // with the confirmation.
  const std::string acknowledgement =
      write_risk_acknowledged ? std::string(runtime::kDeviceWriteAcknowledgement) : std::string();
  Status ran = runtime::execute_plan(context, sink, confirmation, acknowledgement, session, plan,
                                     facts, seams);
  // A failed run does not reset the facts or the session here, but the plan is already spent, so
  // another try needs a new one.
  if (!ran) {
    state->logger.log_error_event("gui_plan_failed", ran.error());
    return Error(runtime::explain_operation_error(ran.error()));
  }

  // An empty result is no failure of the run: the command still succeeds and carries a warning.
  std::optional<core::DeviceFacts> fresh = runtime::read_final_tablet_status(
      session, state->logger, facts, plan.steps, state->final_status_attempt_limit);
  // Worked out from the plan's steps, not from the fresh read. If that read fails after a verified
  // start, the answer has null facts, a slot and the Android warning.
  const std::optional<core::Slot> android = runtime::verified_android_slot(plan.steps);
  json::Ordered answer = json::Ordered::object();
  if (fresh) {
    answer["facts"] = json::Ordered::parse(core::device_facts_to_json(*fresh));
    work.facts = *fresh;
  } else {
    answer["facts"] = nullptr;
    // The old facts may no longer be true, so both are dropped and a later run is refused until
    // the tablet is connected again. The session reference above is dangling from here on.
    work.tablet_session.reset();
    work.facts.reset();
  }
  answer["verifiedAndroidSlot"] =
      android ? json::Ordered(std::string(core::slot_text(*android))) : json::Ordered(nullptr);
  auto warning = final_status_warning(!fresh, android.has_value());
  answer["warning"] = warning ? json::Ordered(*warning) : json::Ordered(nullptr);
  state->logger.log_event("gui_plan_completed",
                          {{"plan_kind", std::string(core::operation_kind_name(plan.kind))},
                           {"status_refresh_warning", !fresh}});
  return answer;
}

// Runs as a task because the handler returns only when the whole operation has ended.
void add_run_commands(CommandTable& table) { table["run_plan"] = {RunsOn::Task, true, run_plan}; }

}  // namespace vd::app
