#pragma once

// The build configuration: one JSON document compiled into the program that fixes the distribution
// mode, the release-index and usage addresses, the project pages, the release-signing keys and the
// lowest catalog sequence this build accepts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/url.hpp"
#include "catalog/release_index.hpp"
#include "catalog/release_rules.hpp"

namespace vd::core {

struct UsageConfig {
  std::string endpoint;
};

struct ProjectLinks {
  std::string github;
  std::string website;
};

struct InstallerBuildConfig {
  std::uint32_t schema = 0;
  DistributionMode distribution_mode = DistributionMode::Production;
  std::uint64_t minimum_catalog_sequence = 0;
  std::string release_index_url;
  std::optional<UsageConfig> usage;
  ProjectLinks project_links;
  TrustedReleaseKeys trusted_release_keys;
};

// Reads and validates a build-configuration document; the error is one text.
Result<InstallerBuildConfig> parse_build_config(std::string_view document);

// The address rule of the configuration's fields.
Result<Url> check_config_url(std::string_view field, std::string_view text,
                             bool trailing_slash_check);

// The document compiled into this build.
std::string_view compiled_build_config_json();

Result<InstallerBuildConfig> load_compiled_build_config();

// Validates a document or stops the program with "compiled installer build configuration failed
// validation" and the error text; there is no fallback configuration.
InstallerBuildConfig build_config_or_stop(std::string_view document);

// Loaded once, on first use; a document that fails validation stops the program.
const InstallerBuildConfig& compiled_build_config();

}  // namespace vd::core
