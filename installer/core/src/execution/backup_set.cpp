/*
 * Defines how a stock backup is named and recorded, and decides whether a saved one may be
 * restored. The writing side produces the image name, the checksum sidecar and the inventory text;
 * the restore side parses that sidecar back and compares the saved inventory with the current
 * facts. The functions work on values passed in and touch no files, so reading, hashing and
 * renaming are up to the caller.
 */
#include "execution/backup_set.hpp"

#include <utility>
#include <vector>

#include "base/text.hpp"

namespace vd::core {

std::string backup_image_file_name(Slot slot) {
  return "root_" + std::string(slot_text(slot)) + ".img";
}

std::string checksum_sidecar_file_name(std::string_view image_file_name) {
  return std::string(image_file_name) + ".sha256";
}

// Uses the line format of sha256sum, and checksum_sidecar_digest must keep accepting what this
// writes.
std::string checksum_sidecar_line(std::string_view sha256, std::string_view image_file_name) {
  return std::string(sha256) + "  " + std::string(image_file_name) + "\n";
}

std::string inventory_file_text(const DeviceFacts& facts) {
  return device_facts_to_pretty_json(facts) + "\n";
}

// Each comparison is exact, so an OS update or a switch of the running slot unbinds an existing
// backup.
bool same_backup_binding(const DeviceFacts& saved, const DeviceFacts& current) {
  return saved.serial_hash == current.serial_hash && saved.model == current.model &&
         saved.compatible == current.compatible && saved.os_version == current.os_version &&
         saved.kernel_release == current.kernel_release &&
         saved.quill_library_sha256 == current.quill_library_sha256 &&
         saved.mmc_device == current.mmc_device && saved.root_source == current.root_source &&
         saved.running_slot == current.running_slot && saved.root_a_bytes == current.root_a_bytes &&
         saved.root_b_bytes == current.root_b_bytes;
}

Result<std::string> checksum_sidecar_context(Result<std::string> read,
                                             std::string_view sidecar_path) {
  return std::move(read).context("checksum sidecar " + std::string(sidecar_path) + " is missing");
}

Status check_restore_stock_state(const DeviceFacts& expected) {
  // Picks the root that is not selected. As the selected slot must also be the running one, this
  // is the inactive root.
  const bool other_mounted =
      expected.selected_slot == Slot::A ? expected.root_b_mounted : expected.root_a_mounted;
  if (expected.android_running || !expected.root_read_only ||
      expected.selected_slot != expected.running_slot || other_mounted) {
    return Error("restore requires a clean stock boot with the inactive root unmounted");
  }
  return ok_status();
}

Status check_restore_inventory(const DeviceFacts& inventory, const DeviceFacts& expected,
                               std::uint64_t size_bytes, Slot slot) {
  if (!same_backup_binding(inventory, expected)) {
    return Error(
        "the selected backup does not belong to this exact tablet, running stock slot, and "
        "OS/kernel/Quill baseline");
  }
  // Reading the size from expected is enough, because the binding check above has already shown
  // that both root sizes equal those in the inventory.
  if (root_bytes(expected, slot) != size_bytes) {
    return Error("restore plan target size does not match the bound inventory");
  }
  return ok_status();
}

Result<std::string> checksum_sidecar_digest(std::string_view text, std::string_view image_file_name,
                                            std::string_view sidecar_path) {
  // Splitting on white space ignores the number of spaces and the final newline, but a "*" before
  // the file name makes the second word differ and is refused. The digest is only returned here;
  // comparing it with the image is left to the caller.
  const std::vector<std::string_view> words = split_white_space(text);
  if (words.size() != 2 || words[1] != image_file_name || !is_lower_hex_sha256(words[0])) {
    return Error("checksum sidecar " + std::string(sidecar_path) + " is malformed");
  }
  return std::string(words[0]);
}

std::string backup_progress_detail(std::uint64_t received, std::uint64_t expected) {
  // Integer division cuts off the remainder, so 2,999,999 bytes show as 2 and the full figure
  // appears only once it is reached.
  return "reading stock from the tablet: " + std::to_string(received / 1000000) + " of " +
         std::to_string(expected / 1000000) + " MB";
}

std::string backup_done_detail(std::string_view backup_folder) {
  return "backup verified in " + std::string(backup_folder);
}

}  // namespace vd::core
