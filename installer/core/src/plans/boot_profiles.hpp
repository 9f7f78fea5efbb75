#pragma once

// The offline boot profiles compiled into the program, and the boot plan built from them: an
// Android installed by an earlier run is verified file by file and booted with no network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "catalog/release_index.hpp"
#include "facts/device_facts.hpp"
#include "plans/operation_plan.hpp"

namespace vd::core {

inline constexpr std::uint32_t kBootProfilesSchema = 1;
// The payload path the release's slot tool must appear under in a profile's file manifest.
inline constexpr std::string_view kSlotToolManifestPath = "usr/sbin/vd-slotctl";

inline constexpr std::string_view kUnsupportedBootProfileSchemaText =
    "unsupported offline boot profile schema";
inline constexpr std::string_view kIncompleteBootProfileText =
    "incomplete offline boot verification data";
inline constexpr std::string_view kNoBootProfileText =
    "This installer has no offline verification data for the installed Android release. Use an "
    "installer that supports that release; no download or reinstallation was started.";

struct BootProfile {
  Release release;
  std::string payload_manifest;     // "{sha256}  {path}" lines, sorted, line-feed terminated
  std::string payload_permissions;  // "{mode} {f|d} {path}" lines, sorted, line-feed terminated
  std::string source_catalog_sha256;
  bool operator==(const BootProfile&) const = default;
};

struct BootProfiles {
  std::uint32_t schema = 0;
  std::vector<BootProfile> profiles;
  bool operator==(const BootProfiles&) const = default;
};

// Reads a profile document and applies every rule to it: its schema, the release rules over all
// its releases, and each profile's verification data. The error is one text for the page.
Result<std::vector<BootProfile>> load_boot_profiles(std::string_view document);

// The profile of the release the facts name on the inactive slot for this tablet's family.
const BootProfile* find_boot_profile(const std::vector<BootProfile>& profiles,
                                     const DeviceFacts& facts);

// The first reason the tablet may not switch to the release's Android now; nothing when it may.
std::optional<std::string> boot_readiness_gates(const DeviceFacts& facts, const Release& release);

// Verifies the installed Android, prepares the stock guards when needed, boots it and waits for
// it to report healthy: 4 steps, or 6 with stock preparation.
OperationPlan compose_boot_plan(const DeviceFacts& facts, const BootProfile& profile);

// The document's form: two-space indentation, keys in record order.
std::string write_boot_profiles(const BootProfiles& document);

}  // namespace vd::core
