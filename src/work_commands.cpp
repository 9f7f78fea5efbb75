/*
 * Carries out commands that load releases, ask for folders, export the log, open a source link and
 * manage the tablet's trust and facts, then enters them in the command table. A command that needs
 * the user posts a dialog to the UI thread and blocks on a one-shot slot until an answer or a
 * dropped callback ends the wait. Results go into the shared work state, which is reached through
 * lock_work_state(). That lock is taken after any dialog has closed, and only refresh_facts and
 * forget_tablet_host_key hold it during slower work. A cancelled folder or save dialog is answered
 * with JSON null, a failure with an Error.
 */
#include "work_commands.hpp"

#include <future>
#include <mutex>
#include <system_error>

#include "catalog/build_config.hpp"
#include "catalog/load_releases.hpp"
#include "device/host_trust.hpp"
#include "device/read_facts.hpp"
#include "host/explainers.hpp"
#include "host/workspace.hpp"
#include "platform/files.hpp"

namespace vd::app {
namespace {

// The sending end of a one-shot slot. Every copy shares one slot; the first value sent is kept,
// and when the last copy goes away without sending, the slot holds nothing.
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<std::promise<std::optional<T>>> slot)
      : state_(std::make_shared<State>(std::move(slot))) {}
  // Const so that a non-mutable lambda holding a copy can call it; the change happens in the
  // shared State.
  void send(T value) const { state_->deliver(std::optional<T>(std::move(value))); }

 private:
  struct State {
    explicit State(std::shared_ptr<std::promise<std::optional<T>>> s) : slot(std::move(s)) {}
    // Ends the wait when a callback is dropped unanswered. wait_for_dialog keeps its own reference
    // to the promise, so without this the waiting thread would block forever instead of getting a
    // broken-promise error.
    ~State() { deliver(std::nullopt); }
    void deliver(std::optional<T> value) {
      // Copies may send from different threads, so testing the flag and filling the promise must
      // be one step.
      std::lock_guard lock(mutex);
      // Setting a promise twice throws. This also makes the destructor's empty delivery a no-op
      // once a real answer has gone out.
      if (sent) return;
      sent = true;
      slot->set_value(std::move(value));
    }
    std::mutex mutex;
    bool sent = false;
    std::shared_ptr<std::promise<std::optional<T>>> slot;
  };
  std::shared_ptr<State> state_;
};

// Shows a dialog on the UI thread and waits for its answer on the calling thread, which must hold
// no lock meanwhile. Nothing when the dialog went away without answering.
template <class T>
std::optional<T> wait_for_dialog(shell::App& app,
                                 std::function<void(shell::Dialogs&, OneShotSender<T>)> show) {
  auto slot = std::make_shared<std::promise<std::optional<T>>>();
  auto answered = slot->get_future();
  {
    // The inner scope destroys this local copy before the wait. If it lived on, a callback dropped
    // on the UI side would not be the last copy, and get() would never return.
    OneShotSender<T> sender(slot);
    // The app is captured by reference and must outlive the posted work. If that work is destroyed
    // without running, its sender goes with it and the wait ends empty.
    app.backend().post([&app, show = std::move(show), sender] { show(app.dialogs(), sender); });
  }
  // There is no timeout. Called on the UI thread this would deadlock, because the dialog it waits
  // for is queued to that same thread.
  return answered.get();
}

using PickedPath = Result<std::optional<std::filesystem::path>>;

// Nothing in the outer optional when the dialog gave no answer; an empty path when cancelled.
std::optional<std::optional<std::filesystem::path>> pick_folder(shell::App& app,
                                                                const std::string& title) {
  // The answer has three layers: the outer optional says whether the dialog answered, the Result
  // whether it worked, and the inner optional whether a folder was chosen.
  auto answer = wait_for_dialog<PickedPath>(app, [title](shell::Dialogs& dialogs, auto sender) {
    dialogs.pick_folder(title, [sender](PickedPath picked) { sender.send(std::move(picked)); });
  });
  // A dialog that reported an error is treated like one that vanished, and its error text is
  // dropped.
  if (!answer || !*answer) return std::nullopt;
  return **answer;
}

// The path as UTF-8 text, every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string path_answer_text(const std::filesystem::path& path) {
  const std::string bytes = path.string();
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    unsigned char lead = byte(i);
    // Length of the sequence the lead byte announces. Zero marks bytes that cannot start one:
    // continuation bytes 0x80 to 0xBF, 0xC0 and 0xC1, which would only give overlong forms, and
    // 0xF5 upwards, which lie beyond U+10FFFF.
    std::size_t length = lead < 0x80                    ? 1
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    // A sequence cut off by the end of the string is invalid; this test also keeps the reads of
    // later bytes in range.
    bool valid = length != 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) valid = (byte(i + k) & 0xC0) == 0x80;
    if (valid && length == 3) {
      unsigned char second = byte(i + 1);
      // Rejects overlong forms after 0xE0 and UTF-16 surrogates after 0xED. For example, ED A0 80
      // would decode to U+D800, so it comes out as three replacement characters.
      valid = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second >= 0xA0);
    }
    if (valid && length == 4) {
      unsigned char second = byte(i + 1);
      // Rejects overlong forms after 0xF0 and values above U+10FFFF after 0xF4.
      valid = !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second >= 0x90);
    }
    if (!valid) {
      out += "\uFFFD";
      // Skips one byte only, so a valid character right after a broken one survives: 61 E2 82 62
      // becomes "a", two replacement characters and "b".
      ++i;
      continue;
    }
    out.append(bytes, i, length);
    i += length;
  }
  return out;
}

constexpr const char* kFolderChooserClosed = "the folder chooser closed unexpectedly";
constexpr const char* kFolderUnusable =
    "The installer could not prepare the selected folder. Choose another writable folder and try "
    "again.";

// A failed load returns before the store, so the releases already held stay in place.
CommandResult load_releases(shell::App&, const std::shared_ptr<AppState>& state,
                            const json::Ordered&) {
  runtime::LoadReleasesRequest request;
  request.config = state->build_config;
  request.state_folder = state->state_dir;
  request.logger = state->logger;
  request.seams = state->https_seams;
  // Fetching and verifying take no lock; only the store waits for a running plan to answer.
  auto index = runtime::load_releases(request);
  if (!index) return Error(index.error().message());
  // Built before the index is moved into the state below, and outside the lock.
  auto answer = json::Ordered::parse(core::serialize_release_index(*index));
  auto locked = state->lock_work_state();
  locked.state.store_releases(std::move(index).value());
  return answer;
}

// The state's folders change only after both the workspace and the log relocation have succeeded,
// so a failure keeps the earlier selection.
CommandResult pick_backup_dir(shell::App& app, const std::shared_ptr<AppState>& state,
                              const json::Ordered&) {
  auto picked = pick_folder(app, "Choose a folder for the backup and installation files");
  if (!picked) return Error(kFolderChooserClosed);
  if (!*picked) return json::Ordered(nullptr);
  const std::filesystem::path& folder = **picked;
  const auto& log = state->logger;
  // Registered first, so that the failure events below already show the placeholder.
  log.add_path_redaction(folder, "<backup-directory>");
  auto workspace = runtime::prepare_installation_workspace(folder, log.current_session_id());
  if (!workspace) {
    log.log_event("installation_workspace_creation_failed",
                  {{"error", workspace.error().message()}});
    return Error(kFolderUnusable);
  }
  auto moved = runtime::relocate_diagnostic_log(log, workspace->logs_dir);
  if (!moved) {
    log.log_event("diagnostic_log_relocation_failed", {{"error", moved.error().joined()}});
    return Error(kFolderUnusable);
  }
  {
    // Both folders are set under one lock, so another holder of the lock cannot see a new one
    // paired with an old one.
    auto locked = state->lock_work_state();
    locked.state.downloads_dir = workspace->downloads_dir;
    locked.state.backup_dir = workspace->backup_dir;
  }
  log.log_event("backup_destination_selected", {{"downloads_in_selected_folder", true},
                                                {"diagnostics_in_selected_folder", true},
                                                {"unique_run_folder", true}});
  return json::Ordered(path_answer_text(folder));
}

// Only records the choice; the folder's contents are not examined here.
CommandResult pick_restore_set(shell::App& app, const std::shared_ptr<AppState>& state,
                               const json::Ordered&) {
  auto picked = pick_folder(app, "Choose the stock-backup folder");
  if (!picked) return Error(kFolderChooserClosed);
  if (!*picked) return json::Ordered(nullptr);
  const std::filesystem::path& folder = **picked;
  state->logger.add_path_redaction(folder, "<restore-set>");
  {
    auto locked = state->lock_work_state();
    locked.state.restore_set = folder;
    // Read under the same lock that stores the folder, so the choice stays paired with the
    // recovery record shown at that moment.
    locked.state.restore_set_picked_under = locked.state.shown_recovery_record;
  }
  state->logger.log_event("restore_backup_set_selected", runtime::Fields::object());
  // The text may contain replacement characters, so the exact path is the one kept in the state.
  return json::Ordered(path_answer_text(folder));
}

// The same file, or a path that resolves to it; two paths that cannot be resolved count as equal.
bool is_active_log(const std::filesystem::path& chosen, const std::filesystem::path& log) {
  if (chosen == log) return true;
  std::error_code ec;
  // The link itself is tested, not its target, so a dangling link goes on to the comparison below.
  // A name that does not exist yet cannot be the active log.
  if (!std::filesystem::exists(std::filesystem::symlink_status(chosen, ec))) return false;
  auto canonical = [](const std::filesystem::path& path) -> std::optional<std::filesystem::path> {
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    return resolved;
  };
  // Resolving both sides catches different spellings of one file, such as a symbolic link that
  // points at the log.
  return canonical(chosen) == canonical(log);
}

CommandResult export_diagnostic_log(shell::App& app, const std::shared_ptr<AppState>& state,
                                    const json::Ordered&) {
  shell::SaveDialog dialog{"Save the redacted installer diagnostic log",
                           "verdane-installer-diagnostics.jsonl",
                           "JSON Lines",
                           {"jsonl"}};
  auto answer = wait_for_dialog<PickedPath>(app, [dialog](shell::Dialogs& dialogs, auto sender) {
    dialogs.save_file(dialog, [sender](PickedPath chosen) { sender.send(std::move(chosen)); });
  });
  if (!answer || !*answer) return Error("the save dialog closed unexpectedly");
  if (!**answer) return json::Ordered(nullptr);
  const std::filesystem::path chosen = ***answer;
  const auto& log = state->logger;
  // Read once, so that the check and the copy concern the same file even if pick_backup_dir
  // relocates the log in between.
  const std::filesystem::path active = log.current_log_path();
  // Must come before the copy, which overwrites whatever file is at the chosen path.
  if (is_active_log(chosen, active)) return Error("Choose a different location for the saved log.");

  // Lines are redacted as they are written, so a byte copy of the file is the redacted log.
  auto copy = std::async(std::launch::async, [active, chosen]() -> Status {
    std::error_code ec;
    std::filesystem::copy_file(active, chosen, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (ec) return Error(ec.message());
    return {};
  });
  // get() rethrows anything thrown in the copying thread. Turning that into a Status sends it
  // through the same logging and user message as an ordinary copy error.
  Status copied = [&]() -> Status {
    try {
      return copy.get();
    } catch (...) {
      return Error("background task failed");
    }
  }();
  if (!copied) {
    log.log_event("diagnostic_log_export_failed", {{"error", copied.error().joined()}});
    return Error(
        "Could not save the diagnostic log in that location. Choose another location and try "
        "again.");
  }
  log.log_event("diagnostic_log_exported", runtime::Fields::object());
  return json::Ordered(path_answer_text(chosen));
}

CommandResult open_corresponding_source(shell::App& app, const std::shared_ptr<AppState>& state,
                                        const json::Ordered& args) {
  VD_TRY(auto release_id, string_argument(args, "open_corresponding_source", "releaseId"));
  // The address is copied out because the release found points into the state's list, which
  // load_releases can replace once the lock is released. The browser is then opened without the
  // lock.
  std::string url;
  {
    auto locked = state->lock_work_state();
    if (!locked.state.releases) return Error(std::string(kNoPackageList));
    const core::Release* found = release_by_id(*locked.state.releases, release_id);
    if (!found) return Error(std::string(kPackageUnavailable));
    if (!found->corresponding_source)
      return Error("Source code is not available for this package.");
    url = found->corresponding_source->url;
  }
  Status opened = app.opener().open_url(url);
  if (!opened) {
    state->logger.log_event("corresponding_source_open_failed",
                            {{"error", opened.error().joined()}, {"release_id", release_id}});
    return Error("Could not open the source download in your browser. Please try again.");
  }
  state->logger.log_event("corresponding_source_opened", {{"release_id", release_id}});
  return json::Ordered(nullptr);
}

constexpr const char* kTrustLocked =
    "The tablet identity cannot be changed during an active operation.";

// Deletes the trust file under its lock; true when there was one.
Result<bool> remove_host_trust(const std::filesystem::path& trust_path) {
  const std::filesystem::path folder = trust_path.parent_path();
  // A bare file name has no parent folder, and the lock file has to sit beside the trust file.
  if (folder.empty()) return Error("host-trust path has no parent");
  VD_TRY(auto lock, platform::lock_security_state(folder / runtime::kHostTrustLockName));
  std::error_code ec;
  // A missing file is not an error: remove then returns false with the error code clear, which
  // callers see as success with nothing removed.
  bool removed = std::filesystem::remove(trust_path, ec);
  if (ec) {
    return Error::from_errno(ec.value())
        .context("cannot remove " + platform::path_text(trust_path));
  }
  return removed;
}

CommandResult forget_tablet_host_key(shell::App& app, const std::shared_ptr<AppState>& state,
                                     const json::Ordered&) {
  // An early refusal that spares the user a pointless dialog; the check is repeated under the
  // lock.
  if (state->operation_active->load()) return Error(kTrustLocked);
  shell::MessageDialog dialog{
      "Forget the trusted tablet identity?",
      "Only continue if this tablet was factory-reset or you connected a different tablet. "
      "Forget the previously trusted SSH identity?",
      "Forget identity", "Keep identity", true};
  auto confirmed = wait_for_dialog<bool>(app, [dialog](shell::Dialogs& dialogs, auto sender) {
    dialogs.show_message(dialog, [sender](std::optional<bool> answer) {
      // An empty answer sends nothing. The sender is then released with the callback, and the wait
      // ends as unconfirmed rather than as a refusal.
      if (answer) sender.send(*answer);
    });
  });
  if (!confirmed) {
    return Error("Confirmation could not be completed. The tablet identity was not changed.");
  }
  if (!*confirmed) return json::Ordered(false);

  auto locked = state->lock_work_state();
  // An operation may have started while the dialog was open, so the first check no longer counts.
  if (state->operation_active->load()) return Error(kTrustLocked);
  auto& work = locked.state;
  // The session has to be closed before the reset below discards it.
  if (work.tablet_session) runtime::close_tablet_session(*work.tablet_session);
  // Returns the whole work state to its defaults, including chosen folders, loaded releases and
  // facts. It precedes the file removal, so these are gone even if that removal fails.
  work = WorkState{};
  auto removed = remove_host_trust(state->host_trust_path);
  if (!removed) {
    state->logger.log_error_event("tablet_host_trust_reset_failed", removed.error());
    return Error("The saved tablet identity could not be reset. Open the active log for details.");
  }
  state->logger.log_event("tablet_host_trust_reset", {{"previous_identity_removed", *removed}});
  // True means the reset went through, even when no trust file existed; only the log event tells
  // the two apart.
  return json::Ordered(true);
}

CommandResult refresh_facts(shell::App&, const std::shared_ptr<AppState>& state,
                            const json::Ordered&) {
  // Held for the whole remote command, so no other work-state command runs meanwhile.
  auto locked = state->lock_work_state();
  auto& work = locked.state;
  if (!work.tablet_session) {
    return Error(std::string(kTabletNotConnected));
  }
  auto facts = runtime::read_device_facts(*work.tablet_session);
  // On failure the facts from the last successful read stay in the state.
  if (!facts) {
    state->logger.log_event("inventory_refresh_failed", {{"error", facts.error().joined()}});
    return Error(runtime::facts_unreadable_message());
  }
  // Logged before the facts are moved into the state, since these fields are read from the local
  // result.
  state->logger.log_event("inventory_refreshed",
                          {{"running_slot", core::slot_json(facts->running_slot)},
                           {"selected_slot", core::slot_json(facts->selected_slot)},
                           {"battery_percent", facts->battery_percent},
                           {"home_free_bytes", facts->home_free_bytes}});
  work.facts = std::move(facts).value();
  return json::Ordered::parse(core::device_facts_answer(*work.facts));
}

}  // namespace

// Registered to run as tasks because the dialog commands block until the UI thread answers, and
// would hang if run on that thread.
void add_task_commands(CommandTable& table) {
  table["load_releases"] = {RunsOn::Task, true, load_releases};
  table["pick_backup_dir"] = {RunsOn::Task, true, pick_backup_dir};
  table["pick_restore_set"] = {RunsOn::Task, true, pick_restore_set};
  table["export_diagnostic_log"] = {RunsOn::Task, true, export_diagnostic_log};
  table["open_corresponding_source"] = {RunsOn::Task, true, open_corresponding_source};
  table["forget_tablet_host_key"] = {RunsOn::Task, true, forget_tablet_host_key};
  table["refresh_facts"] = {RunsOn::Task, true, refresh_facts};
}

}  // namespace vd::app
