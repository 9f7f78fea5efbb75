#pragma once

// The backup set's names, formats and binding: `inventory.json` with the facts the set belongs
// to, `root_<slot>.img` and its checksum sidecar `root_<slot>.img.sha256`. Each file is written
// under its name with ".partial" appended and renamed into place.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "facts/device_facts.hpp"

namespace vd::core {

inline constexpr std::string_view kInventoryFileName = "inventory.json";
inline constexpr std::string_view kPartialSuffix = ".partial";

// "root_a.img" or "root_b.img".
std::string backup_image_file_name(Slot slot);
// "<image>.sha256".
std::string checksum_sidecar_file_name(std::string_view image_file_name);
// The sidecar's one line: the digest, two spaces, the image's file name and a newline.
std::string checksum_sidecar_line(std::string_view sha256, std::string_view image_file_name);
// The pretty JSON of the facts followed by one newline.
std::string inventory_file_text(const DeviceFacts& facts);

// True when a saved inventory and the current facts describe the same tablet, running stock slot
// and stock baseline: the set stays bound to the first tablet it was written for, while battery,
// free space, mount and update states may differ.
bool same_backup_binding(const DeviceFacts& saved, const DeviceFacts& current);

// A failed read of a sidecar gets the context "checksum sidecar {} is missing"; a successful one
// passes through.
Result<std::string> checksum_sidecar_context(Result<std::string> read,
                                             std::string_view sidecar_path);

// The restore's check of a chosen set, in the parts that need no file: the stock state the plan
// was built for, the set's inventory against it, and the digest its sidecar records.
inline constexpr std::string_view kRestoreCheckProgress = "checking the bound inactive-root backup";
inline constexpr std::string_view kRestoreCheckDone = "the selected backup matches this tablet";

// Stock runs from the selected slot with its root read-only, and the other root is not mounted.
Status check_restore_stock_state(const DeviceFacts& expected);
// The inventory binds the same backup as the expected facts, and the plan's size is the bound
// root size of the target slot.
Status check_restore_inventory(const DeviceFacts& inventory, const DeviceFacts& expected,
                               std::uint64_t size_bytes, Slot slot);
// The digest of a sidecar that is exactly two words: 64 lower-case hex digits and the image's
// file name. Anything else is "checksum sidecar {} is malformed" with the sidecar's path.
Result<std::string> checksum_sidecar_digest(std::string_view text, std::string_view image_file_name,
                                            std::string_view sidecar_path);

// The backup step's progress text, in decimal megabytes rounded down.
std::string backup_progress_detail(std::uint64_t received, std::uint64_t expected);
std::string backup_done_detail(std::string_view backup_folder);

}  // namespace vd::core
