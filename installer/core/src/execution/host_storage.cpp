/*
 * Works out how many bytes a run needs on the host and checks them against the free space of each
 * volume. The download and backup sums become requirements tied to folders, which are merged when
 * their folders share a volume key, so that two needs on one disk are not each compared with the
 * same free space. Sums that add headroom stop at the 64-bit maximum; the others fail on overflow.
 */
#include "execution/host_storage.hpp"

#include <cstdio>
#include <limits>
#include <map>

namespace vd::core {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kMax - a ? kMax : a + b;
}

// One decimal is for reading only: 1073741824 and 1073741823 bytes both print as "1.0", so a
// shortage of a few bytes can show two equal figures.
std::string gib_text(std::uint64_t bytes) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f",
                static_cast<double>(bytes) / static_cast<double>(kGiBBytes));
  return buffer;
}

std::string folder_text(const std::filesystem::path& folder) {
  const std::u8string text = folder.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

Result<std::uint64_t> downloads_bytes_needed(const std::vector<PlannedDownload>& downloads) {
  std::uint64_t sum = 0;
  for (const PlannedDownload& download : downloads) {
    if (download.has_local_path) continue;
    // Compares with the room left before adding, so the sum cannot wrap. An empty list still needs
    // the headroom.
    if (download.size_bytes > kMax - sum) return Error("download size overflow");
    sum += download.size_bytes;
  }
  return saturating_add(sum, kDownloadHeadroomBytes);
}

std::uint64_t backup_bytes_needed(const DeviceFacts& facts) {
  const std::uint64_t inactive =
      facts.running_slot == Slot::A ? facts.root_b_bytes : facts.root_a_bytes;
  return saturating_add(inactive, kBackupHeadroomBytes);
}

Result<std::vector<VolumeGroup>> group_by_volume(
    const std::vector<HostStorageRequirement>& requirements, const VolumeOf& volume_of) {
  std::map<std::string, VolumeGroup> groups;
  for (const HostStorageRequirement& requirement : requirements) {
    VD_TRY(FolderVolume volume, volume_of(requirement.folder));
    // The first requirement of a volume creates its group and fixes the folder used later for the
    // space query and the message; further ones only add bytes and a label. Needs of 268435456 and
    // 536870912 on one key become 805306368.
    auto [at, fresh] = groups.try_emplace(volume.key);
    VolumeGroup& group = at->second;
    if (fresh) {
      group.key = volume.key;
      group.folder = volume.folder;
    }
    if (requirement.required_bytes > kMax - group.required_bytes) {
      return Error("host storage requirement overflow");
    }
    group.required_bytes += requirement.required_bytes;
    group.labels.push_back(requirement.label);
  }
  std::vector<VolumeGroup> ordered;
  // Walking the map gives the ascending key order, and moving the groups leaves the map's own keys
  // intact.
  for (auto& [key, group] : groups) ordered.push_back(std::move(group));
  return ordered;
}

std::string not_enough_host_space_message(const VolumeGroup& group, std::uint64_t available) {
  std::string labels;
  for (const std::string& label : group.labels) {
    if (!labels.empty()) labels += " + ";
    labels += label;
  }
  return "not enough host space on " + folder_text(group.folder) + " for " + labels + ": " +
         gib_text(available) + " GiB available, " + gib_text(group.required_bytes) +
         " GiB required including safety headroom";
}

Status check_volume_groups(const std::vector<VolumeGroup>& groups,
                           const AvailableBytes& available) {
  for (const VolumeGroup& group : groups) {
    VD_TRY(std::uint64_t bytes, available(group.folder));
    // Free space exactly equal to the need is enough.
    if (bytes < group.required_bytes) return Error(not_enough_host_space_message(group, bytes));
  }
  return ok_status();
}

}  // namespace vd::core
