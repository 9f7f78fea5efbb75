// The try-out's catalog file carries everything the test build needs to reach the bench's
// catalog, and a damaged file is refused rather than half read.

#include "published_catalog_file.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vd::tryout {
namespace {

// Takes a real publication through write and read and compares the fields one by one. A field
// added to the configuration needs a line here and in `config_document`, or its loss would go
// unnoticed.
TEST(PublishedCatalogFile, ARealPublicationReadsBackWhole) {
  auto releases = catalog_bench::boot_profile_releases();
  ASSERT_TRUE(releases.ok()) << releases.error().joined();
  auto bench = catalog_bench::CatalogBench::start(-1);
  ASSERT_TRUE(bench.ok()) << bench.error().joined();
  catalog_bench::CatalogOptions options;
  options.mode = core::DistributionMode::Test;
  auto published = (*bench)->publish(*releases, options);
  ASSERT_TRUE(published.ok()) << published.error().joined();

  vd::testing::TempDir dir;
  const auto path = dir.path() / "catalog.json";
  ASSERT_TRUE(write_published_catalog(path, *published).ok());
  auto read = read_published_catalog(path);
  ASSERT_TRUE(read.ok()) << read.error().joined();
  const core::InstallerBuildConfig& a = published->config;
  const core::InstallerBuildConfig& b = read->config;
  EXPECT_EQ(b.schema, a.schema);
  // Compared with the mode asked for in the options, so this also covers the step from options to
  // publication.
  EXPECT_EQ(b.distribution_mode, core::DistributionMode::Test);
  EXPECT_EQ(b.minimum_catalog_sequence, a.minimum_catalog_sequence);
  EXPECT_EQ(b.release_index_url, a.release_index_url);
  // Both must hold a value before the endpoints are compared through `->`, hence the assertions.
  // They also make sure that the optional `usage` branch of the writer was taken.
  ASSERT_TRUE(a.usage.has_value());
  ASSERT_TRUE(b.usage.has_value());
  EXPECT_EQ(b.usage->endpoint, a.usage->endpoint);
  EXPECT_EQ(b.project_links.github, a.project_links.github);
  EXPECT_EQ(b.project_links.website, a.project_links.website);
  EXPECT_EQ(b.trusted_release_keys, a.trusted_release_keys);
  EXPECT_EQ(read->root_certificates_pem, published->root_certificates_pem);
  EXPECT_EQ(read->connect_to, published->connect_to);
}

TEST(PublishedCatalogFile, DamagedFilesAreRefused) {
  vd::testing::TempDir dir;
  const auto path = dir.path() / "catalog.json";
  // The texts fail at different depths: the first is not JSON, the second lacks `build_config`,
  // and the third has the right outer shape but an empty configuration, which the core parser
  // refuses.
  for (const char* text : {
           "{",
           R"({"root_certificates_pem":"x","connect_to":[]})",
           R"({"build_config":{},"root_certificates_pem":"x","connect_to":[]})",
           R"({"build_config":{},"root_certificates_pem":"x","connect_to":[1]})",
       }) {
    vd::testing::write_file(path, text);
    EXPECT_FALSE(read_published_catalog(path).ok()) << text;
  }
  // Here the file can't even be opened, which must give an error and not an empty catalog.
  EXPECT_FALSE(read_published_catalog(dir.path() / "missing.json").ok());
}

}  // namespace
}  // namespace vd::tryout
