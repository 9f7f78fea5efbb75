#pragma once

// The release rules, the distribution filter and the value forms the rules share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/release_index.hpp"

namespace vd::core {

enum class DistributionMode { Production, Test };
std::string_view distribution_mode_name(DistributionMode mode);

ManifestResult<ReleaseIndex> parse_release_index(std::string_view text);

// Applies the release rules to one release; `seen_ids` spans the catalog.
ManifestStatus check_release(const Release& release, std::vector<std::string>& seen_ids);

struct ArtifactDirectory {
  std::string key;   // origin and the path before its last "/"
  std::string name;  // the last segment of that directory path
  bool operator==(const ArtifactDirectory&) const = default;
};
std::optional<ArtifactDirectory> artifact_directory(std::string_view url);

enum class ArtifactDirectoryKind { Ordinary, Test, Unusable };
ArtifactDirectoryKind artifact_directory_kind(const Release& release);

ManifestResult<ReleaseIndex> apply_distribution_mode(const ReleaseIndex& index,
                                                     DistributionMode mode);

// Value forms the rules share with other parts of the installer.
bool is_lowercase_sha256_hex(std::string_view text);
bool is_safe_basename(std::string_view text);
std::optional<std::uint32_t> parse_ipv4_address(std::string_view text);
struct Ipv4Network {
  std::uint32_t address = 0;
  std::uint32_t prefix = 0;
};
std::optional<Ipv4Network> parse_ipv4_cidr(std::string_view text);

}  // namespace vd::core
