/*
 * Builds a backup set in a fixed order: device facts, then the image, then its checksum.
 * run_backup_slot() returns at the first failure and leaves earlier files in place. The checksum
 * is written only after the image read has succeeded, so its presence marks a finished set. Both
 * text files go through a synced partial file and a rename that does not replace.
 */
#include "execution/backup_slot.hpp"

#include <system_error>

#include "execution/backup_set.hpp"
#include "host/local_files.hpp"
#include "platform/durable_files.hpp"
#include "platform/files.hpp"

namespace vd::runtime {

namespace fs = std::filesystem;

namespace {

Error file_system_error(const std::error_code& ec) {
  return platform::host_storage_failure(Error::from_errno(ec.value()));
}

// Creates the partial exclusively, writes it, flushes it to disk and renames it into place; a
// failure leaves the partial for the next attempt to delete.
Status write_through_partial(const fs::path& partial, const fs::path& final_path,
                             std::string_view bytes) {
  {
    // The inner block closes the handle before the rename, and the sync comes first so that the
    // final name does not appear before its contents are on disk.
    VD_TRY(platform::FileHandle file, platform::create_new_file(partial));
    VD_CHECK(file.write_all(bytes.data(), bytes.size()));
    VD_CHECK(file.sync());
  }
  return platform::rename_no_replace(partial, final_path);
}

// Ties the folder to one tablet before any image is read, so a mismatch costs no long transfer.
Status bind_inventory(const fs::path& folder, const core::DeviceFacts& facts) {
  const fs::path inventory = folder / core::kInventoryFileName;
  if (!anything_at(inventory)) {
    const fs::path partial = folder / (std::string(core::kInventoryFileName) + ".partial");
    // The partial is created exclusively, so one left by an interrupted attempt would make the
    // creation fail.
    VD_CHECK(remove_if_present(partial));
    return write_through_partial(partial, inventory, core::inventory_file_text(facts));
  }
  VD_TRY(std::string text, platform::read_state_file(inventory, platform::kStateFileMaxBytes));
  VD_TRY(core::DeviceFacts saved, core::device_facts_from_json(text));
  if (!core::same_backup_binding(saved, facts)) {
    return Error(platform::path_text(folder) +
                 " contains a backup bound to different device facts");
  }
  return ok_status();
}

Status write_sidecar(const fs::path& folder, const fs::path& image, const std::string& sha256) {
  const std::string name = platform::path_text(image.filename());
  if (name.empty()) return Error("backup image has no basename");
  const fs::path sidecar = folder / core::checksum_sidecar_file_name(name);
  // Tested before the partial is touched; the no-replace rename still covers a sidecar that
  // appears later.
  if (anything_at(sidecar)) {
    return Error("refusing to overwrite existing checksum " + platform::path_text(sidecar));
  }
  const fs::path partial = folder / (core::checksum_sidecar_file_name(name) + ".partial");
  VD_CHECK(remove_if_present(partial));
  return write_through_partial(partial, sidecar, core::checksum_sidecar_line(sha256, name));
}

}  // namespace

Result<fs::path> run_backup_slot(TabletDevice& device, const fs::path& backup_folder,
                                 const core::DeviceFacts& facts, const BackupSlotStep& step,
                                 const ByteProgress& progress, std::string* image_sha256) {
  VD_TRY(fs::path folder, platform::create_and_resolve_directory(backup_folder));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return file_system_error(ec);

  VD_CHECK(bind_inventory(folder, facts));
  const fs::path image = folder / core::backup_image_file_name(step.slot);
  VD_TRY(std::string sha256,
         device.read_block_device(step.partition, step.size_bytes, image, progress));
  VD_CHECK(write_sidecar(folder, image, sha256));
  // Set only once the sidecar is written, so on failure the caller's string is unchanged.
  if (image_sha256) *image_sha256 = sha256;
  return folder;
}

}  // namespace vd::runtime
