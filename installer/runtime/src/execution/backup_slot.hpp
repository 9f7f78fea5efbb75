#pragma once

// The backup step of an install: the backup set of the inactive root written into the run's backup
// folder. `inventory.json` first (or the binding of the one already there), then the image through
// the tablet's read-back, then its checksum sidecar. Images and sidecars are never overwritten or
// deleted; only ".partial" files left by an interrupted attempt are.
//
// What an interrupted attempt leaves, and what the next one does with it:
//   empty or missing folder          -> all three files are written;
//   inventory only (stale partials)  -> the inventory is kept if its binding matches, stale partial
//                                       image and sidecar are deleted, image and sidecar written;
//   inventory and image, no sidecar  -> "refusing to overwrite existing backup {}";
//   complete set                     -> "refusing to overwrite existing backup {}";
//   inventory of another tablet      -> "{} contains a backup bound to different device facts".

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "device/tablet_session.hpp"
#include "facts/device_facts.hpp"

namespace vd::runtime {

struct BackupSlotStep {
  core::Slot slot = core::Slot::A;
  std::string partition;
  std::uint64_t size_bytes = 0;
};

// Writes the set for the facts the run holds now; answers the backup folder as resolved, the one
// every file name and message uses. Progress is (bytes received, bytes expected). The image's
// digest goes to `image_sha256` when given.
Result<std::filesystem::path> run_backup_slot(TabletDevice& device,
                                              const std::filesystem::path& backup_folder,
                                              const core::DeviceFacts& facts,
                                              const BackupSlotStep& step,
                                              const ByteProgress& progress,
                                              std::string* image_sha256 = nullptr);

}  // namespace vd::runtime
