#pragma once

// The computer's anti-rollback memory for the signed release index: `catalog-trust.json` in the
// state folder holds the highest sequence ever accepted, and only ever grows.

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace vd::runtime {

struct CatalogTrustState {
  std::uint32_t schema = 1;
  std::uint64_t highest_sequence = 0;
};

// The larger of `floor` and the file's sequence; `floor` alone when there is no file.
Result<std::uint64_t> load_catalog_trust(const std::filesystem::path& path, std::uint64_t floor);

// Records a sequence that was just verified and accepted, under `catalog-trust.lock` beside the
// file.
Status record_catalog_sequence(const std::filesystem::path& path, std::uint64_t sequence);

}  // namespace vd::runtime
