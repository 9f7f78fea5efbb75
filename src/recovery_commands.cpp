#include "recovery_commands.hpp"

#include <filesystem>
#include <system_error>

#include "execution/transaction_journal.hpp"

namespace vd::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScanFailed =
    "Could not read the saved recovery information. Open the active log for technical details.";

std::string path_text(const fs::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

CommandResult pending_recovery(shell::App&, const std::shared_ptr<AppState>& state,
                               const json::Ordered&) {
  auto locked = state->lock_work_state();
  WorkState& work = locked.state;
  // Without facts there is no tablet to filter by: any tablet's unfinished write is reported.
  std::optional<std::string> device_id;
  if (work.facts) device_id = core::journal_device_id(*work.facts);

  auto found = [&]() -> Result<std::optional<core::UnfinishedInstall>> {
    VD_TRY(auto paths, runtime::prepare_transaction_paths(state->state_dir));
    return runtime::find_unfinished_install(paths.transactions_dir, device_id);
  }();
  if (!found) {
    state->logger.log_event("recovery_state_scan_failed", {{"error", found.error().joined()}});
    return Error(kScanFailed);
  }
  if (!*found) return json::Ordered(nullptr);

  const core::UnfinishedInstall& journal = **found;
  work.restore_set.reset();
  if (journal.primary_backup_set) {
    const fs::path& folder = *journal.primary_backup_set;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
      state->logger.add_path_redaction(folder, "<restore-set>");
      work.restore_set = folder;
      state->logger.log_event("recorded_recovery_backup_selected",
                              {{"source", "transaction_journal"}});
    } else {
      state->logger.log_event("recorded_recovery_backup_unavailable",
                              {{"manual_selection_required", true}});
    }
  }
  return pending_recovery_json(journal);
}

}  // namespace

json::Ordered pending_recovery_json(const core::UnfinishedInstall& found) {
  json::Ordered out = json::Ordered::object();
  out["sessionId"] = found.session_id;
  out["deviceId"] = found.device_id;
  out["baseOs"] = found.base_os;
  out["targetSlot"] = std::string(core::slot_text(found.target_slot));
  out["primaryBackupSet"] =
      found.primary_backup_set ? json::Ordered(path_text(*found.primary_backup_set)) : nullptr;
  out["currentTitle"] = found.current_title ? json::Ordered(*found.current_title) : nullptr;
  out["status"] = std::string(core::journal_status_name(found.status));
  out["updatedUnixMs"] = found.updated_unix_ms;
  return out;
}

void add_recovery_commands(CommandTable& table) {
  table["pending_recovery"] = {RunsOn::Task, true, pending_recovery};
}

}  // namespace vd::app
