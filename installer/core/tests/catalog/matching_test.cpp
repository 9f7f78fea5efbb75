/*
 * Tests how a tablet's facts are matched against a catalog of releases, and the helpers around
 * that decision. pinned and tablet share their default kernel and library digest, so a test that
 * leaves these alone lets the family and the OS version decide. The main table covers each kind of
 * outcome, and smaller tests fix the JSON text, the version parser and the space calculation. The
 * last test starts from full device facts and follows them through release_match_facts into
 * match_release.
 */
#include <gtest/gtest.h>

#include "catalog/catalog_test_support.hpp"
#include "catalog/matching.hpp"
#include "catalog/release_index.hpp"
#include "facts/fact_samples.hpp"

namespace vd::core {
namespace {

using namespace testing;
using Kind = ReleaseMatch::Kind;

// Starts from sample_release and replaces the three pins that are compared with the tablet. quill
// is one character repeated to the length of a digest, so 'a' against 'b' is enough for a
// mismatch.
Release pinned(std::string id, std::string device, std::string os,
               std::string kernel = "6.1.55-imx", char quill = 'a') {
  Release r = sample_release(std::move(id), std::move(device));
  r.requires_base_os = std::move(os);
  r.requires_kernel_release = std::move(kernel);
  r.requires_quill_sha256 = std::string(64, quill);
  return r;
}

// An empty family stands for a model that was not recognised. The last two values say that the
// tablet has no Android data to reuse.
ReleaseMatchFacts tablet(std::optional<std::string> family, std::string os,
                         std::string kernel = "6.1.55-imx", char quill = 'a') {
  return {std::move(family), std::move(os), std::move(kernel), std::string(64, quill), "", 0};
}

TEST(ReleaseMatching, EveryOutcome) {
  // The order of the entries matters. f-old-kernel comes first with the right OS and a wrong
  // kernel, so an exact match has to pass over it, while an ABI mismatch reports it. The three
  // 3.29 entries are equal as numbers, and the last of them is the one chosen for an update.
  const std::vector<Release> catalog = {
      pinned("f-old-kernel", "ferrari", "3.28.0.172", "6.1.0-other"),
      pinned("f-3.28-a", "ferrari", "3.28.0.172"),
      pinned("f-3.28-b", "ferrari", "3.28.0.172"),
      pinned("f-3.29-first", "ferrari", "3.29.1.0"),
      pinned("f-3.29-last", "ferrari", "3.29.01.0"),
      pinned("f-3.10", "ferrari", "3.10.0.1"),
      pinned("f-odd", "ferrari", "3.28.0.172-beta"),
      pinned("f-3.29-again", "ferrari", "3.29.1.0"),
      pinned("c-3.28", "chiappa", "3.28.0.172"),
  };
  const std::vector<Release> leading_zero = {pinned("first", "ferrari", "3.29.1.0"),
                                             pinned("written-with-zero", "ferrari", "3.29.01.0")};
  const std::vector<Release> chiappa_only = {pinned("c-3.30", "chiappa", "3.30.0.1")};
  struct Case {
    const char* what;
    const std::vector<Release>* releases;
    ReleaseMatchFacts facts;
    ReleaseMatch expected;
  } cases[] = {
      {"two exact fits: the first in catalog order",
       &catalog,
       tablet("ferrari", "3.28.0.172"),
       {Kind::Ready, "f-3.28-a", "", "", {}}},
      {"the other family's release with the same pins",
       &catalog,
       tablet("chiappa", "3.28.0.172"),
       {Kind::Ready, "c-3.28", "", "", {}}},
      {"same OS, other display library: the first such release",
       &catalog,
       tablet("ferrari", "3.28.0.172", "6.1.55-imx", 'b'),
       {Kind::IncompatibleAbi, "f-old-kernel", "3.28.0.172", "", {}}},
      {"older OS: the newest release, the later of a tie, needed_os as written",
       &catalog,
       tablet("ferrari", "3.27.9.9"),
       {Kind::UpdateStockFirst, "f-3.29-again", "3.27.9.9", "3.29.1.0", {}}},
      {"older OS by a smaller release than every other",
       &catalog,
       tablet("ferrari", "3.9.0.0"),
       {Kind::UpdateStockFirst, "f-3.29-again", "3.9.0.0", "3.29.1.0", {}}},
      {"3.29.01.0 counts as 3.29.1.0 and is repeated as written",
       &leading_zero,
       tablet("ferrari", "3.28.0.172"),
       {Kind::UpdateStockFirst, "written-with-zero", "3.28.0.172", "3.29.01.0", {}}},
      {"newer OS than every family release",
       &catalog,
       tablet("ferrari", "3.30.0.0"),
       {Kind::UnsupportedStock,
        "",
        "3.30.0.0",
        "",
        {"3.10.0.1", "3.28.0.172", "3.28.0.172-beta", "3.29.01.0", "3.29.1.0"}}},
      {"an OS version of three parts is never update_stock_first",
       &catalog,
       tablet("ferrari", "3.20.0"),
       {Kind::UnsupportedStock,
        "",
        "3.20.0",
        "",
        {"3.10.0.1", "3.28.0.172", "3.28.0.172-beta", "3.29.01.0", "3.29.1.0"}}},
      {"an empty OS version",
       &chiappa_only,
       tablet("chiappa", ""),
       {Kind::UnsupportedStock, "", "", "", {"3.30.0.1"}}},
      {"an unknown model",
       &catalog,
       tablet(std::nullopt, "3.28.0.172"),
       {Kind::NoRelease, "", "3.28.0.172", "", {}}},
      {"a family without releases",
       &chiappa_only,
       tablet("ferrari", "3.28.0.172"),
       {Kind::NoRelease, "", "3.28.0.172", "", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReleaseMatch got = match_release(*c.releases, c.facts);
    // The table leaves device_os empty for Ready, so the field is blanked here and this loop makes
    // no statement about it.
    if (c.expected.kind == Kind::Ready) got.device_os.clear();
    EXPECT_EQ(json::compact(release_match_to_json(got)),
              json::compact(release_match_to_json(c.expected)));
    // Compares the structures as well, since a field that is missing from the JSON text could
    // differ unnoticed.
    EXPECT_EQ(got, c.expected);
  }
}

// kind comes first and release_id, where there is one, comes last. Fields left empty in these
// inputs do not appear in the text.
TEST(ReleaseMatching, JsonForms) {
  EXPECT_EQ(json::compact(release_match_to_json({Kind::Ready, "r", "", "", {}})),
            R"({"kind":"ready","release_id":"r"})");
  EXPECT_EQ(json::compact(release_match_to_json({Kind::UpdateStockFirst, "r", "1", "2", {}})),
            R"({"kind":"update_stock_first","device_os":"1","needed_os":"2","release_id":"r"})");
  EXPECT_EQ(json::compact(release_match_to_json({Kind::UnsupportedStock, "", "1", "", {"a", "b"}})),
            R"({"kind":"unsupported_stock","device_os":"1","available_os":["a","b"]})");
  EXPECT_EQ(json::compact(release_match_to_json({Kind::IncompatibleAbi, "r", "1", "", {}})),
            R"({"kind":"incompatible_abi","device_os":"1","release_id":"r"})");
  EXPECT_EQ(json::compact(release_match_to_json({Kind::NoRelease, "", "1", "", {}})),
            R"({"kind":"no_release","device_os":"1"})");
}

TEST(ReleaseMatching, DottedVersions) {
  using V = std::array<std::uint32_t, 4>;
  EXPECT_EQ(parse_dotted_version("3.29.01.0"), (V{3, 29, 1, 0}));
  // 4294967295 is the largest value a part can hold; the list below has the same version one
  // higher, which is refused instead of wrapping round to 0.
  EXPECT_EQ(parse_dotted_version("4294967295.0.0.0"), (V{4294967295u, 0, 0, 0}));
  for (const char* bad : {"", "3.28.0", "3.28.0.172.1", "3.28.0.x", "3.28..1", "+3.28.0.1",
                          "3.28.0.-1", " 3.28.0.1", "4294967296.0.0.0", "3.28.0.1."}) {
    EXPECT_FALSE(parse_dotted_version(bad)) << bad;
  }
}

TEST(ReleaseMatching, RequiredHomeBytes) {
  const Release r = sample_release();  // images of 562,724,864 and 4,096 bytes, 8 GiB of data
  ReleaseMatchFacts facts = tablet("ferrari", "3.28.0.172");
  // The two images, the data and 3 GiB on top: 562724864 + 4096 + 8589934592 + 3221225472 =
  // 12373889024. The archives, such as the 1000 bytes of host_payload, do not count.
  EXPECT_EQ(required_home_bytes(r, facts), 12373889024ull);
  // With the same channel and enough bytes the existing data is reused and its 8 GiB drop out:
  // 12373889024 - 8589934592 = 3783954432.
  facts.reusable_android_data_channel = r.runtime_channel;
  facts.reusable_android_data_bytes = 8589934592ull;
  EXPECT_EQ(required_home_bytes(r, facts), 3783954432ull);
  // One byte less than data_bytes and nothing is reused; the full amount is needed again, not the
  // difference.
  facts.reusable_android_data_bytes = 8589934591ull;
  EXPECT_EQ(required_home_bytes(r, facts), 12373889024ull);
  Release huge = r;
  // Adding the 4096 bytes of the overlay would already pass the end of 64 bits, so the sum has to
  // stop at the maximum. A wrapped sum would look like a very small need.
  huge.runtime_rootfs.size_bytes = ~std::uint64_t{0} - 10;
  facts.reusable_android_data_bytes = 0;
  EXPECT_EQ(required_home_bytes(huge, facts), ~std::uint64_t{0});
}

TEST(ReleaseMatching, FactsOfATabletFeedTheMatch) {
  const DeviceFacts ferrari = samples::ferrari_facts();
  const ReleaseMatchFacts from_ferrari = release_match_facts(ferrari);
  EXPECT_EQ(from_ferrari.device_family, "ferrari");
  EXPECT_EQ(from_ferrari.os_version, ferrari.os_version);
  EXPECT_EQ(from_ferrari.kernel_release, ferrari.kernel_release);
  EXPECT_EQ(from_ferrari.quill_library_sha256, ferrari.quill_library_sha256);
  EXPECT_EQ(from_ferrari.reusable_android_data_channel, "");
  EXPECT_EQ(from_ferrari.reusable_android_data_bytes, 0u);

  const ReleaseMatchFacts from_chiappa = release_match_facts(samples::chiappa_with_android_facts());
  EXPECT_EQ(from_chiappa.device_family, "chiappa");
  EXPECT_EQ(from_chiappa.reusable_android_data_channel, "stable");
  EXPECT_EQ(from_chiappa.reusable_android_data_bytes, 4294967296u);

  DeviceFacts unknown = ferrari;
  // The family name is followed directly by more letters, so it must not be recognised by its
  // beginning.
  unknown.compatible = "remarkable,ferrarifsl,imx93";
  EXPECT_EQ(release_match_facts(unknown).device_family, std::nullopt);

  // The release pinned to this tablet's stock is the one matched, the other family's never.
  Release fits = sample_release("fits", "ferrari");
  fits.requires_base_os = ferrari.os_version;
  fits.requires_kernel_release = ferrari.kernel_release;
  fits.requires_quill_sha256 = ferrari.quill_library_sha256;
  // Has the same pins as fits and stands first in the catalog, so the family alone keeps it from
  // being chosen.
  Release other_family = fits;
  other_family.id = "other-family";
  other_family.device = "chiappa";
  const std::vector<Release> catalog = {other_family, fits};
  // Here the whole result is compared, so a Ready match must leave device_os empty.
  EXPECT_EQ(match_release(catalog, from_ferrari), (ReleaseMatch{Kind::Ready, "fits", "", "", {}}));
  EXPECT_EQ(match_release(catalog, release_match_facts(unknown)).kind, Kind::NoRelease);
}

}  // namespace
}  // namespace vd::core
