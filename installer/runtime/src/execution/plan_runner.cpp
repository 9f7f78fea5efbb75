/*
 * Runs a plan's steps in order on one device, under a lock on the state folder and with a journal
 * on disk that says how far the run came. Start-up takes the lock, does the checks that need no
 * step and opens the journal; each step is then journaled, run on a worker thread and journaled
 * again; closing marks the journal complete. The calling thread meanwhile watches for silence and
 * sends waiting notices. An error at any stage ends the run, and later steps are not tried.
 */
#include "execution/plan_runner.hpp"

#include <unistd.h>

#include <future>
#include <thread>
#include <type_traits>

#include "execution/host_storage_validation.hpp"
#include "execution/journal_record.hpp"
#include "execution/step_progress.hpp"
#include "execution/step_weights.hpp"
#include "execution/transaction_journal.hpp"
#include "platform/durable_files.hpp"
#include "platform/files.hpp"

namespace vd::runtime {

namespace fs = std::filesystem;
using core::OperationKind;

namespace {

// Asked twice while closing: once to remove the temporary access, once to settle older journals.
bool closes_with_key_removal(OperationKind kind) {
  return kind == OperationKind::Restore || kind == OperationKind::Uninstall;
}

// Saturating: `execute_plan` may outlive any sensible clock reading.
std::uint64_t add_weight(std::uint64_t a, std::uint64_t b) { return core::saturating_add(a, b); }

bool no_later_download(const std::vector<core::Step>& steps, std::size_t index) {
  for (std::size_t i = index + 1; i < steps.size(); ++i) {
    if (steps[i].kind() == core::StepKind::Download) return false;
  }
  return true;
}

// A download counts as a milestone only when no other follows: of two downloads and a
// composed-root check, the first gives nothing, the second BuildDownloaded and the check
// BuildInstalled.
std::optional<OperationMilestone> step_milestone(const std::vector<core::Step>& steps,
                                                 std::size_t index) {
  switch (steps[index].kind()) {
    case core::StepKind::Download:
      if (no_later_download(steps, index)) return OperationMilestone::BuildDownloaded;
      return std::nullopt;
    case core::StepKind::VerifyComposedRoot:
      return OperationMilestone::BuildInstalled;
    case core::StepKind::BootAndroid:
      return OperationMilestone::SlotSwitched;
    case core::StepKind::ConfirmAndroidHealthy:
      return OperationMilestone::AndroidLaunched;
    default:
      return std::nullopt;
  }
}

// The transport's own figure wins; the size in a download step is the fallback. The result only
// feeds the log.
std::optional<std::uint64_t> declared_bytes(const core::Step& step,
                                            const core::StepTransport& transport) {
  if (auto bytes = transport.declared_bytes()) return bytes;
  if (const auto* download = step.as<core::steps::Download>()) return download->size_bytes;
  return std::nullopt;
}

// The installer lock: one run per state folder across every process of the user, never waiting.
Result<platform::FileHandle> take_installer_lock(const fs::path& lock_path) {
  auto file = platform::open_lock_file(lock_path);
  if (!file) {
    return std::move(file).error().context("cannot open installer lock " +
                                           platform::path_text(lock_path));
  }
  Status locked = platform::lock_exclusive_now(*file);
  // The returned handle carries the lock, so the caller must keep it for as long as the lock is
  // needed.
  if (locked) return std::move(file).value();
  // A lock held elsewhere gives the plain busy text; another locking failure gets the same text
  // with its cause kept beneath.
  if (platform::is_lock_held(locked.error())) return Error(std::string(kInstallerLockBusyText));
  return std::move(locked).error().context(std::string(kInstallerLockBusyText));
}

// The start time in nanoseconds; the precise system clock counts in 100-nanosecond units.
Result<std::uint64_t> precise_unix_ns(std::chrono::system_clock::time_point now) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (ns < 0) {
    return Error("system time before the Unix epoch")
        .context("the host clock is before the Unix epoch");
  }
  // Integer division drops the last two digits: 1234567891 becomes 1234567800.
  return static_cast<std::uint64_t>(ns) / 100 * 100;
}

// The state of a single run. It borrows its inputs by reference or view, so they must outlive it,
// and its methods count on start having succeeded before the first step.
class Run {
 public:
  Run(const ExecutionContext& context, ProgressSink& sink, std::string_view confirmation,
      std::string_view acknowledgement, TabletDevice& device, const core::OperationPlan& plan,
      const core::DeviceFacts& facts, const PlanRunnerSeams& seams)
      : context_(context),
        sink_(sink),
        confirmation_(confirmation),
        acknowledgement_(acknowledgement),
        device_(device),
        plan_(plan),
        facts_(facts),
        seams_(seams),
        milestones_(sink) {}

  Status run();

 private:
  Status start();
  Status run_step(std::size_t index);
  Status close();
  Status write_journal() { return write_transaction_journal(paths_.transactions_dir, journal_); }
  void touch() { journal_.updated_unix_ms = unix_time_ms(); }

  const ExecutionContext& context_;
  ProgressSink& sink_;
  std::string_view confirmation_;
  std::string_view acknowledgement_;
  TabletDevice& device_;
  const core::OperationPlan& plan_;
  const core::DeviceFacts& facts_;
  const PlanRunnerSeams& seams_;
  // Armed at the end of start and completed at the end of close, so a run that fails in between
  // destroys it armed but not completed.
  InstallationRunGuard milestones_;

  TransactionPaths paths_;
  // A member and not a local, so the lock lasts until the run object goes, past the last journal
  // write.
  std::optional<platform::FileHandle> lock_;
  std::vector<std::uint64_t> weights_;
  std::uint64_t total_weight_ = 1;
  // Sum of the weights of finished steps; a step's own weight joins it only once that step has
  // succeeded.
  std::uint64_t completed_weight_ = 0;
  // The copy that steps work with. The runner itself keeps reading facts_, so its paths and device
  // id stay those of the start.
  core::DeviceFacts current_facts_;
  VerifiedArtifactTable artifacts_;
  core::TransactionJournal journal_;
  std::string device_id_;
  std::string session_id_;
};

Status Run::run() {
  if (context_.cancelled()) return OperationCancelToken::cancelled_error();
  // Kept for the runner's own duration, inside the command's wider scope.
  VD_TRY(HostSleepInhibitor awake,
         acquire_host_sleep_inhibitor(HostSleepScope::PlanExecution, context_.logger,
                                      seams_.host_sleep));
  VD_CHECK(start());
  for (std::size_t i = 0; i < plan_.steps.size(); ++i) VD_CHECK(run_step(i));
  return close();
}

Status Run::start() {
  VD_TRY(paths_, prepare_transaction_paths(context_.state_folder));
  // Taken before any journal is read, so no other run on this state folder can slip in between the
  // search for an unfinished install and the new journal.
  VD_TRY(lock_, take_installer_lock(paths_.installer_lock));
  const core::Slot running = facts_.running_slot;
  context_.log("plan_requested",
               {{"plan_kind", std::string(core::operation_kind_name(plan_.kind))},
                {"step_count", plan_.steps.size()},
                {"device_id", core::journal_device_id(facts_)},
                {"model", facts_.model},
                {"base_os", facts_.os_version},
                {"kernel_release", facts_.kernel_release},
                {"running_slot", std::string(core::slot_text(running))},
                {"target_slot", std::string(core::slot_text(core::other_slot(running)))},
                {"battery_percent", facts_.battery_percent},
                {"battery_charging", facts_.battery_charging},
                {"home_free_bytes", facts_.home_free_bytes}});
  if (plan_.kind == OperationKind::Install) {
    VD_CHECK(seams_.host_storage(context_.downloads_folder, context_.backup_folder, plan_.steps,
                                 facts_, context_.logger));
  }
  weights_ = core::plan_step_weights(plan_.steps);
  total_weight_ = 0;
  for (std::uint64_t w : weights_) total_weight_ = add_weight(total_weight_, w);
  // The total serves as a divisor for progress, so a plan without weight counts as 1.
  if (total_weight_ == 0) total_weight_ = 1;
  current_facts_ = facts_;
  artifacts_.clear();

  // Read before the journal exists, so a clock that cannot be used stops the run without leaving a
  // record.
  VD_TRY(const std::uint64_t started_unix_ns, precise_unix_ns(seams_.system_clock()));
  device_id_ = core::journal_device_id(facts_);
  // Other kinds pass without this search, since a restore is the way out of the state it refuses.
  if (plan_.kind == OperationKind::Install || plan_.kind == OperationKind::BootAndroid) {
    VD_TRY(auto unfinished, find_unfinished_install(paths_.transactions_dir, device_id_));
    if (unfinished) {
      return Error(
          "an earlier install reached the inactive-root write and did not complete "
          "(session " +
          unfinished->session_id + ", step " + unfinished->current_title.value_or("unknown") +
          "). Restore that slot from its verified backup before installing or booting "
          "it");
    }
  }
  std::optional<std::string> log_session;
  if (context_.logger) log_session = context_.logger->current_session_id();
  // The start time sets apart runs that share a log session or process id. Without a log session,
  // process 4321 started at 1000000000 ns gives "4321-1000000000".
  session_id_ = session_run_id(log_session) + "-" + std::to_string(started_unix_ns);
  // An install names the folder its backup goes to; other kinds name the set they check before
  // restoring, or none when the plan has no such step.
  std::optional<fs::path> primary = plan_.kind == OperationKind::Install
                                        ? std::optional<fs::path>(context_.backup_folder)
                                        : first_backup_set(plan_.steps);
  VD_TRY(journal_, begin_transaction_journal(paths_.transactions_dir, session_id_, plan_.kind,
                                             facts_, std::move(primary)));
  // A mismatch is no error yet: the guard just stays unarmed, and the first step that writes to
  // the device refuses.
  if (plan_.kind == OperationKind::Install && confirmation_ == plan_.confirmation &&
      acknowledgement_ == kDeviceWriteAcknowledgement) {
    milestones_.arm();
  }
  return {};
}

Status Run::run_step(std::size_t i) {
  if (context_.cancelled()) return OperationCancelToken::cancelled_error();
  const core::Step& step = plan_.steps[i];
  const std::string title = step.title();
  const std::uint64_t total = plan_.steps.size();
  StepProgressReporter reporter(title, sink_, i, total, completed_weight_, weights_[i],
                                total_weight_);
  auto rendered = core::render_step_transport(step, facts_.lpgpr_dir);
  if (!rendered) return Error("no transport for '" + title + "'");
  const core::StepTransport transport = std::move(*rendered);
  // Asked per step, so a plan that only reads needs neither text. The refusal comes before the
  // journal names this step, so the record never shows it as begun.
  if (step_writes_device(transport)) {
    if (confirmation_ != plan_.confirmation) {
      return Error("refusing to run '" + title +
                   "': the confirmation does not match this tablet and slot");
    }
    if (acknowledgement_ != kDeviceWriteAcknowledgement) {
      return Error("refusing to run '" + title +
                   "': responsibility for device writes was not explicitly acknowledged");
    }
  }
  const std::optional<std::uint64_t> bytes = declared_bytes(step, transport);

  journal_.current_step = i;
  journal_.current_title = title;
  // Only ever set, never cleared: once one step has begun to change a root, the journal says so
  // for the rest of the run.
  if (step.root_mutation()) journal_.root_mutation_started = true;
  touch();
  // The record must reach the disk before the step runs, or a crash in mid-step would leave no
  // trace of what was under way. If it cannot be written, the step does not start.
  VD_CHECK(write_journal());

  context_.log("step_started", {{"index", i},
                                {"total", total},
                                {"title", title},
                                {"destructive", step.is_destructive()},
                                {"root_mutation", step.root_mutation()},
                                {"transport", std::string(transport.label())},
                                {"declared_bytes", bytes ? Fields(*bytes) : Fields(nullptr)}});
  report_step_progress(reporter, "Starting this task");
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count());
  };

  // Stands when cancellation came after the check at the top. By now the journal names the step,
  // so this goes through the failure branch below and does not return at once.
  Result<std::string> outcome = OperationCancelToken::cancelled_error();
  if (!context_.cancelled()) {
    StepContext step_context{device_,    reporter,      context_,          current_facts_,
                             artifacts_, *seams_.clock, seams_.https_seams};
    // The task refers to this frame's step, transport and context, so the worker has to be joined
    // before the function returns.
    std::packaged_task<Result<std::string>()> work(
        [&] { return execute_step(step, transport, step_context); });
    std::future<Result<std::string>> done = work.get_future();
    std::thread worker(std::move(work));
    // The first tick comes at once; then one every interval until the step ends.
    auto next_tick = std::chrono::steady_clock::now();
    while (done.wait_until(next_tick) != std::future_status::ready) {
      if (auto last = reporter.last_report()) {
        if (auto notice = waiting_notice(*last, std::chrono::steady_clock::now())) {
          // Sent from the calling thread while the step may be reporting to the same sink from the
          // worker.
          sink_.emit_progress_step(std::move(*notice));
        }
      }
      // Added to the planned time and not to the present one, so slow notices do not make the
      // rhythm drift.
      next_tick += seams_.tick;
    }
    worker.join();
    // An exception thrown by the step comes out here, after the join, and passes on to the caller.
    outcome = done.get();
    // A step that finished its work after cancellation was asked for still counts as cancelled, so
    // no later step starts.
    if (outcome && context_.cancelled()) outcome = OperationCancelToken::cancelled_error();
  }

  if (!outcome) {
    Error failed = std::move(outcome).error().context("step '" + title + "' failed");
    // The step and title stay in the journal to show where it stopped. A failure to write this
    // record is dropped, so that the step's own error reaches the caller.
    journal_.status = core::JournalStatus::Failed;
    touch();
    (void)write_journal();
    if (context_.logger) {
      Fields fields{{"index", i}, {"title", title}, {"duration_ms", elapsed_ms()}};
      Fields chain = Fields::array();
      for (const auto& text : failed.chain()) chain.push_back(text);
      fields["error_chain"] = std::move(chain);
      context_.logger->log_event("step_failed", std::move(fields));
    }
    return failed;
  }

  if (auto milestone = step_milestone(plan_.steps, i)) sink_.record_operation_milestone(*milestone);
  reporter.mark_complete();
  ProgressStep finished;
  finished.index = i;
  finished.total = total;
  finished.title = title;
  finished.state = StepState::Done;
  finished.detail = *outcome;
  finished.fraction = 1.0;
  // Gets the weight before this step together with a fraction of 1.0, so the sum must be raised
  // only afterwards or the step would count twice.
  finished.overall_fraction = overall_fraction(completed_weight_, weights_[i], total_weight_, 1.0);
  finished.completed_steps = i + 1;
  sink_.emit_progress_step(std::move(finished));
  completed_weight_ = add_weight(completed_weight_, weights_[i]);

  // While the step at index 2 runs, the journal shows current step 2 and 2 completed; now it shows
  // 3. A crash between the two writes thus leaves the step looking unfinished.
  journal_.completed_steps = i + 1;
  touch();
  VD_CHECK(write_journal());
  context_.log("step_completed", {{"index", i}, {"title", title}, {"duration_ms", elapsed_ms()}});
  return {};
}

Status Run::close() {
  // Comes before the journal is marked complete: if the access cannot be removed, the run ends in
  // an error and is not recorded as a success.
  if (closes_with_key_removal(plan_.kind)) {
    Status removed = device_.remove_temporary_reboot_access();
    if (!removed) {
      return std::move(removed).error().context("could not remove one-time recovery access");
    }
  }
  journal_.status = core::JournalStatus::Complete;
  journal_.current_step.reset();
  journal_.current_title.reset();
  touch();
  VD_CHECK(write_journal());
  if (closes_with_key_removal(plan_.kind)) {
    // Older journals of this device are settled only once this run's own completion is on disk.
    // Its session id goes along to tell it from them.
    VD_CHECK(resolve_journals_by_restore(paths_.transactions_dir, device_id_, session_id_));
  }
  context_.log("plan_completed",
               {{"plan_kind", std::string(core::operation_kind_name(plan_.kind))}});
  milestones_.complete();
  return {};
}

}  // namespace

Status check_host_storage(const fs::path& downloads_folder, const fs::path& backup_folder,
                          const std::vector<core::Step>& steps, const core::DeviceFacts& facts,
                          const std::optional<DiagnosticLogger>& logger) {
  std::vector<core::PlannedDownload> downloads;
  // Keeps just the size of each download and whether it has a local path, which is all the space
  // check takes from the plan.
  for (const auto& step : steps) {
    if (const auto* d = step.as<core::steps::Download>()) {
      downloads.push_back({d->size_bytes, d->local_path.has_value()});
    }
  }
  return validate_host_storage(downloads_folder, backup_folder, downloads, facts, logger);
}

std::string session_run_id(const std::optional<std::string>& session_id) {
  // An empty id is treated like a missing one, and the process id stands in for both.
  if (session_id && !session_id->empty()) return *session_id;
  return std::to_string(static_cast<long long>(::getpid()));
}

std::optional<fs::path> first_backup_set(const std::vector<core::Step>& steps) {
  for (const auto& step : steps) {
    if (const auto* check = step.as<core::steps::VerifyRestoreBackup>()) return check->primary_set;
  }
  return std::nullopt;
}

bool step_writes_device(const core::StepTransport& transport) {
  return core::is_device_write(transport);
}

std::optional<ProgressStep> waiting_notice(const StepProgressReporter::Snapshot& last,
                                           std::chrono::steady_clock::time_point now) {
  // Rounds down to whole seconds: 1.9 s of silence counts as 1 and gives no notice, while 2.7 s
  // gives "waiting 2s".
  const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - last.at);
  if (silent < std::chrono::seconds(2)) return std::nullopt;
  // Works on a copy, so each notice adds its suffix to the step's original detail and the waiting
  // texts do not pile up.
  ProgressStep notice = last.step;
  notice.detail += " \u00b7 waiting " + std::to_string(silent.count()) + "s";
  // A rate that is no longer being measured is dropped; a paused download's 0 stays.
  if (notice.bytes_per_second && *notice.bytes_per_second != 0) notice.bytes_per_second.reset();
  return notice;
}

Status execute_plan(const ExecutionContext& context, ProgressSink& sink,
                    std::string_view confirmation, std::string_view write_acknowledgement,
                    TabletDevice& device, const core::OperationPlan& plan,
                    const core::DeviceFacts& facts, const PlanRunnerSeams& seams) {
  // The run object ends with this call, and the lock and the milestone guard go with it on every
  // way out.
  Run run(context, sink, confirmation, write_acknowledgement, device, plan, facts, seams);
  return run.run();
}

}  // namespace vd::runtime
