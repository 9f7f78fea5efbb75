#pragma once

// Before an install run touches the tablet: the computer must hold the downloads still to fetch
// and the backup of the inactive root, each with its headroom, on whichever volumes their folders
// lie.

#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "execution/host_storage.hpp"
#include "facts/device_facts.hpp"
#include "host/diagnostics.hpp"

namespace vd::runtime {

// Creates both folders when missing (they stay, whatever the outcome); `downloads` are the plan's
// download steps.
Status validate_host_storage(const std::filesystem::path& downloads_folder,
                             const std::filesystem::path& backup_folder,
                             const std::vector<core::PlannedDownload>& downloads,
                             const core::DeviceFacts& facts,
                             const std::optional<DiagnosticLogger>& logger);

}  // namespace vd::runtime
