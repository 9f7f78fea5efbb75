// The published catalog reaches the program through its build-configuration seam: the page's
// load_releases answers the boot-profile releases with the bench's addresses.

#include "catalog_bench.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "plans/boot_profiles.hpp"
#include "running_app.hpp"
#include "test_boot_profiles.hpp"

namespace vd::catalog_bench {
namespace {

TEST(CatalogBench, LoadReleasesReadsThePublishedCatalogThroughTheProgramsConfiguration) {
  auto releases = boot_profile_releases();
  ASSERT_TRUE(releases.ok()) << releases.error().joined();
  ASSERT_EQ(releases->size(), 2u);
  // A negative descriptor keeps the server in the test's own network namespace, so this test needs
  // no tablet bench.
  auto bench = CatalogBench::start(-1);
  ASSERT_TRUE(bench.ok()) << bench.error().joined();
  auto catalog = (*bench)->publish(*releases);
  ASSERT_TRUE(catalog.ok()) << catalog.error().joined();

  // `app` is declared after `catalog` and so is destroyed first; its state holds a pointer to
  // catalog->config.
  app::RunningApp app;
  apply_catalog(*app.state(), *catalog);
  auto answer = app.call("load_releases");
  ASSERT_TRUE(answer.ok) << answer.text;
  auto index = core::parse_release_index(answer.text);
  ASSERT_TRUE(index.ok()) << answer.text;
  // Whole releases can be compared because publish stores them after it has rewritten the
  // addresses and cleared the local paths. The releases passed in would not match, as they still
  // have their local paths.
  EXPECT_EQ(index->releases, (*bench)->published());
  for (const auto& release : index->releases) {
    // Searching backwards from position 0 can match at the start alone, so a result of 0 means the
    // address begins with this prefix.
    EXPECT_EQ(release.host_payload.url.rfind("https://releases.example.org/offline-boot/", 0), 0u)
        << release.host_payload.url;
    EXPECT_FALSE(release.host_payload.local_path.has_value());
  }
  // The program reads the catalog's configuration, not the compiled one.
  EXPECT_EQ(app.state()->build_config, &catalog->config);
  // The endpoint is there because CatalogOptions turns usage on by default.
  EXPECT_EQ(app.state()->build.usage_endpoint, "https://releases.example.org/verdane/usage");
  const auto requests = (*bench)->server().requests();
  // An assertion rather than an expectation, since front() on an empty vector is undefined.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().target, kIndexPath);
}

// A test build maps each release to its "-test" sibling folder and probes its boot writers there.
TEST(CatalogBench, ATestCatalogServesTheTestSiblingsThatTheProbeAndTheDownloadsUse) {
  auto release = boot_profile_release("ferrari");
  ASSERT_TRUE(release.ok()) << release.error().joined();
  auto bench = CatalogBench::start(-1);
  ASSERT_TRUE(bench.ok()) << bench.error().joined();
  // Test mode routes each artifact twice, in its plain folder and in the "-test" sibling, though
  // the signed index names just the plain one.
  auto catalog = (*bench)->publish({*release}, {.mode = core::DistributionMode::Test});
  ASSERT_TRUE(catalog.ok()) << catalog.error().joined();

  app::RunningApp app;
  apply_catalog(*app.state(), *catalog);
  EXPECT_EQ(app.state()->build.distribution_mode, "test");
  auto answer = app.call("load_releases");
  ASSERT_TRUE(answer.ok) << answer.text;
  auto index = core::parse_release_index(answer.text);
  ASSERT_TRUE(index.ok()) << answer.text;
  ASSERT_EQ(index->releases.size(), 1u);
  // The path is taken from the program's answer and not from published(), because the program has
  // rewritten the addresses there and published() keeps the plain ones.
  const std::string writers = served_path(index->releases.front().boot_writers);
  EXPECT_NE(writers.find("-test/"), std::string::npos) << writers;
  EXPECT_TRUE((*bench)->served_files().count(writers));
  bool probed = false;
  for (const auto& request : (*bench)->server().requests()) {
    // The query is cut off before comparing, so "/a/b?x=1" counts as "/a/b". Without a "?" find
    // gives npos and the whole target is compared. One match among the requests is enough.
    probed |= request.target.substr(0, request.target.find('?')) == writers;
  }
  EXPECT_TRUE(probed);
}

TEST(CatalogBench, ServesEachArtifactFromItsKitFile) {
  auto release = boot_profile_release("ferrari");
  ASSERT_TRUE(release.ok()) << release.error().joined();
  auto bench = CatalogBench::start(-1);
  ASSERT_TRUE(bench.ok()) << bench.error().joined();
  ASSERT_TRUE((*bench)->publish({*release}).ok());
  // This refers to an element inside the bench, so a further publish would invalidate it.
  const core::Release& published = (*bench)->published().front();
  const auto& files = (*bench)->served_files();
  // The assertion comes first because at() throws on a path that is not in the map.
  ASSERT_TRUE(files.count(served_path(published.host_payload)));
  // The release passed in still has its local path, since publish cleared it on a copy.
  EXPECT_EQ(files.at(served_path(published.host_payload)), *release->host_payload.local_path);
  // Production mode serves each artifact at one path; in test mode the same release would give
  // twelve.
  EXPECT_EQ(files.size(), 6u);  // five installation artifacts and the corresponding source
}

// An install of a published release must be one the program's offline boot profiles know: the
// same release in every field the boot plan verifies, only the addresses differ.
TEST(CatalogBench, PublishedReleasesAreThoseOfTheEmbeddedBootProfiles) {
  auto releases = boot_profile_releases();
  ASSERT_TRUE(releases.ok()) << releases.error().joined();
  auto bench = CatalogBench::start(-1);
  ASSERT_TRUE(bench.ok()) << bench.error().joined();
  ASSERT_TRUE((*bench)->publish(*releases).ok());
  auto profiles = core::load_boot_profiles(vd::testing::test_boot_profiles_json());
  ASSERT_TRUE(profiles.ok()) << profiles.error().joined();
  // Equal counts, together with a match for each published release below, keep an extra profile
  // from going unnoticed. The order of the two lists does not matter.
  ASSERT_EQ(profiles->size(), (*bench)->published().size());
  for (const core::Release& published : (*bench)->published()) {
    auto profile = std::find_if(profiles->begin(), profiles->end(), [&](const auto& p) {
      return p.release.id == published.id && p.release.device == published.device;
    });
    ASSERT_NE(profile, profiles->end()) << published.id;
    // A copy, so that its addresses can be overwritten without changing the loaded profile.
    core::Release expected = profile->release;
    for (auto [from, to] : {std::pair{&published.host_payload, &expected.host_payload},
                            {&published.boot_writers, &expected.boot_writers},
                            {&published.runtime_rootfs, &expected.runtime_rootfs},
                            {&published.runtime_overlay, &expected.runtime_overlay},
                            {&published.slotctl, &expected.slotctl}}) {
      // The digests are compared on their own first, so a mismatch shows up as two digests and not
      // just as two unequal releases.
      EXPECT_EQ(from->sha256, to->sha256);
      // Taking over the published address removes the one artifact field that may differ, so the
      // comparison of whole releases below still covers the rest.
      to->url = from->url;
    }
    // The corresponding source is copied over whole and so takes no part in the comparison.
    expected.corresponding_source = published.corresponding_source;
    EXPECT_EQ(published, expected);
  }
}

}  // namespace
}  // namespace vd::catalog_bench
