#pragma once

// The operation behind the page's `load_releases`: fetch, verify, read, filter, record and (in test
// builds) probe the signed release index. The shell stores the answer in the work state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "catalog/build_config.hpp"
#include "catalog/https_client.hpp"
#include "catalog/release_index.hpp"
#include "catalog/release_rules.hpp"
#include "host/diagnostics.hpp"

namespace vd::runtime {

struct LoadReleasesRequest {
  const core::InstallerBuildConfig* config = nullptr;
  std::filesystem::path state_folder;  // holds catalog-trust.json
  DiagnosticLogger logger;
  HttpsClientSeams seams;
  // Whole seconds since the Unix epoch; none when the clock reads before it.
  std::function<std::optional<std::uint64_t>()> clock_seconds;
};

// The verified index, or an error whose message is the sentence the page shows.
Result<core::ReleaseIndex> load_releases(const LoadReleasesRequest& request);

std::string package_availability_message(core::ManifestError::Kind kind, core::DistributionMode mode);

std::optional<std::uint64_t> system_clock_seconds();

}  // namespace vd::runtime
