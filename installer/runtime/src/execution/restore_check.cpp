/*
 * Checks a chosen backup set against the tablet and the plan, going from the cheap tests to the
 * costly one. The stock state comes first, then the set's inventory, the image's kind and size,
 * its sidecar, and last a hash of the whole image. The first failure ends the check, so the image
 * is hashed only when the rest agrees.
 */
#include "execution/restore_check.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "execution/backup_set.hpp"
#include "execution/local_hashing.hpp"
#include "platform/files.hpp"

namespace vd::runtime {

namespace fs = std::filesystem;

Result<VerifiedArtifact> check_restore_backup(const fs::path& primary_set,
                                              const core::DeviceFacts& expected,
                                              std::uint64_t size_bytes, core::Slot slot) {
  VD_CHECK(core::check_restore_stock_state(expected));

  std::error_code ec;
  // Resolving needs the folder to exist and follows links, so the later paths and error texts name
  // the real folder.
  const fs::path folder = fs::canonical(primary_set, ec);
  if (ec) {
    return platform::error_from_code(ec).context("cannot resolve backup set " +
                                                 platform::path_text(primary_set));
  }
  const std::string folder_text = platform::path_text(folder);

  auto inventory_text =
      platform::read_state_file(folder / core::kInventoryFileName, platform::kStateFileMaxBytes);
  if (!inventory_text) {
    return std::move(inventory_text)
        .error()
        .context("cannot read backup inventory in " + folder_text);
  }
  auto inventory = core::device_facts_from_json(*inventory_text);
  if (!inventory) return Error("backup inventory in " + folder_text + " is malformed");
  VD_CHECK(core::check_restore_inventory(*inventory, expected, size_bytes, slot));

  const fs::path image = folder / core::backup_image_file_name(slot);
  const std::string image_text = platform::path_text(image);
  // A link in the image's place is seen as a link, not as its target, and the test for a regular
  // file below refuses it.
  auto info = platform::inspect_without_following(image);
  if (!info) return std::move(info).error().context("backup image " + image_text + " is missing");
  if (info->kind != platform::ObjectKind::Regular || info->size != size_bytes) {
    return Error("backup image " + image_text + " is not exactly " + std::to_string(size_bytes) +
                 " bytes");
  }

  const std::string name = platform::path_text(image.filename());
  if (name.empty()) return Error("backup image has no basename");
  const fs::path sidecar = folder / core::checksum_sidecar_file_name(name);
  const std::string sidecar_text = platform::path_text(sidecar);
  VD_TRY(std::string line,
         core::checksum_sidecar_context(
             platform::read_state_file(sidecar, platform::kStateFileMaxBytes), sidecar_text));
  VD_TRY(std::string recorded, core::checksum_sidecar_digest(line, name, sidecar_text));

  VD_TRY(std::string digest, hash_local_file(image, LocalHashProgress::None, nullptr));
  // The digest returned is the one computed here, which by this point equals the recorded one.
  if (digest != recorded) return Error("backup image " + image_text + " failed its checksum");
  return VerifiedArtifact{image, std::move(digest)};
}

}  // namespace vd::runtime
