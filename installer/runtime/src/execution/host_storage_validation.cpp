/*
 * Turns the two host folders into space requirements, gathers those that share a volume and
 * compares the groups with the space available. The public function puts log events around that
 * work and marks a failure from any of its stages as a host storage failure, so callers handle one
 * kind of error.
 */
#include "execution/host_storage_validation.hpp"

#include "platform/durable_files.hpp"
#include "platform/files.hpp"
#include "platform/volumes.hpp"
#include "platform/workspace.hpp"

namespace vd::runtime {

namespace {

Status check_host_storage(const std::filesystem::path& downloads_folder,
                          const std::filesystem::path& backup_folder,
                          const std::vector<core::PlannedDownload>& downloads,
                          const core::DeviceFacts& facts) {
  // The folders must exist before they can be resolved and matched to a volume, so this comes
  // ahead of the sizing. When the second one fails, the first has already been created.
  VD_TRY(std::filesystem::path downloads_resolved,
         platform::create_and_resolve_directory(downloads_folder));
  VD_TRY(std::filesystem::path backup_resolved,
         platform::create_and_resolve_directory(backup_folder));
  VD_TRY(std::uint64_t downloads_bytes, core::downloads_bytes_needed(downloads));
  const std::vector<core::HostStorageRequirement> requirements = {
      {downloads_resolved, downloads_bytes, "downloads"},
      {backup_resolved, core::backup_bytes_needed(facts), "inactive-root backup"},
  };
  // Folders with the same volume key draw on the same free space, so they are judged together:
  // checked singly, needs of 3 GB and 2 GB would both pass against 4 GB free.
  VD_TRY(auto groups,
         core::group_by_volume(
             requirements, [](const std::filesystem::path& folder) -> Result<core::FolderVolume> {
               VD_TRY(std::filesystem::path canonical, platform::canonical_path(folder));
               VD_TRY(std::string key, platform::volume_key(canonical));
               return core::FolderVolume{std::move(canonical), std::move(key)};
             }));
  return core::check_volume_groups(groups, platform::available_space_bytes);
}

}  // namespace

Status validate_host_storage(const std::filesystem::path& downloads_folder,
                             const std::filesystem::path& backup_folder,
                             const std::vector<core::PlannedDownload>& downloads,
                             const core::DeviceFacts& facts,
                             const std::optional<DiagnosticLogger>& logger) {
  if (logger) {
    logger->log_event("host_storage_validation_started", Fields{{"backup_folder_selected", true}});
  }
  Status checked = check_host_storage(downloads_folder, backup_folder, downloads, facts);
  if (!checked.ok()) checked = platform::host_storage_failure(std::move(checked).error());
  if (logger) {
    if (checked.ok()) {
      logger->log_event("host_storage_validation_passed", Fields::object());
    } else {
      logger->log_error_event("host_storage_validation_failed", checked.error());
    }
  }
  return checked;
}

}  // namespace vd::runtime
