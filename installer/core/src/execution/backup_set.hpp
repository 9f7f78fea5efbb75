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

// The backup step's progress text, in decimal megabytes rounded down.
std::string backup_progress_detail(std::uint64_t received, std::uint64_t expected);
std::string backup_done_detail(std::string_view backup_folder);

}  // namespace vd::core
