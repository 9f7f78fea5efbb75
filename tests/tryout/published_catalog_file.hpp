// The try-out's hand-over of a published catalog from the bench that serves it to the test build
// of the installer: one JSON file holding the build configuration document, the root certificate
// and the connect-to lines.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "catalog_bench.hpp"

namespace vd::tryout {

// Written through a temporary file and renamed, readable by its owner only.
Status write_published_catalog(const std::filesystem::path& path,
                               const catalog_bench::PublishedCatalog& catalog);

// The configuration is checked as the compiled one is.
Result<catalog_bench::PublishedCatalog> read_published_catalog(const std::filesystem::path& path);

}  // namespace vd::tryout
