#pragma once

// What an install run needs of the computer's disks: the downloads still to fetch and the backup
// of the inactive root, each with its headroom, summed per volume and compared with the space the
// volume grants the user. The volume and its free space come from the caller (the platform layer).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "facts/device_facts.hpp"

namespace vd::core {

inline constexpr std::uint64_t kDownloadHeadroomBytes = 268435456;
inline constexpr std::uint64_t kBackupHeadroomBytes = 536870912;
inline constexpr std::uint64_t kGiBBytes = 1073741824;

// One download step of the plan: its size, and whether it names a local file instead.
struct PlannedDownload {
  std::uint64_t size_bytes = 0;
  bool has_local_path = false;
};

struct HostStorageRequirement {
  std::filesystem::path folder;
  std::uint64_t required_bytes = 0;
  std::string label;
};

struct VolumeGroup {
  std::string key;
  std::filesystem::path folder;  // of the group's first requirement
  std::uint64_t required_bytes = 0;
  std::vector<std::string> labels;
};

// The downloads that still need fetching plus the download headroom (saturating); fails with
// "download size overflow" when the sizes alone overflow.
Result<std::uint64_t> downloads_bytes_needed(const std::vector<PlannedDownload>& downloads);
// The inactive root's size plus the backup headroom (saturating).
std::uint64_t backup_bytes_needed(const DeviceFacts& facts);

// The canonical form of a folder and the key of the volume that holds it.
struct FolderVolume {
  std::filesystem::path folder;
  std::string key;
};
using VolumeOf = std::function<Result<FolderVolume>(const std::filesystem::path& folder)>;
using AvailableBytes = std::function<Result<std::uint64_t>(const std::filesystem::path& folder)>;

// Groups the requirements by volume, in ascending key order.
Result<std::vector<VolumeGroup>> group_by_volume(
    const std::vector<HostStorageRequirement>& requirements, const VolumeOf& volume_of);

std::string not_enough_host_space_message(const VolumeGroup& group, std::uint64_t available);

// Checks the groups in order; the first short one fails, later ones are not looked at.
Status check_volume_groups(const std::vector<VolumeGroup>& groups, const AvailableBytes& available);

}  // namespace vd::core
